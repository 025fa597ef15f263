// SPDX-License-Identifier: BSD-3-Clause
// The memory card's controller: watches mailbox writes for commands (one sector, or a frame of
// several that may come in several writes), works out the answer as soon as a command is
// complete, and lays the answer (or a busy reply) over the mailbox on reads.
#include <algorithm>

#include "sim_internal.h"

namespace briqsim::internal {
namespace {

constexpr size_t kBlockSize = kSectorSize - 16;
constexpr uint8_t kPrimingParameter = 0x42;  // 'B'

bool IsCommandSector(const uint8_t* sector) {
    return std::memcmp(sector, kWriteMarker, 16) == 0;
}

std::vector<uint8_t> DefaultAtr() {
    // Direct convention, T=1 offered, nine historical bytes, check byte.
    std::vector<uint8_t> atr = {0x3B, 0x89, 0x80, 0x01, 'K', 'O', 'L',
                                'V',  'S',  'I',  'M',  '0', '1'};
    uint8_t tck = 0;
    for (size_t i = 1; i < atr.size(); ++i) {
        tck ^= atr[i];
    }
    atr.push_back(tck);
    return atr;
}

std::vector<uint8_t> SimpleReply(const ResponseFields& f, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> s(kSectorSize, 0);
    size_t n = std::min(data.size(), kSectorSize - 32);
    FillResponseHeader(s.data(), f, static_cast<uint16_t>(n));
    std::copy_n(data.begin(), n, s.begin() + 32);
    return s;
}

// Fixed layout of a controller command: selector, payload length, parameters zero, nothing
// behind the payload.
uint8_t CheckControlBlock(const uint8_t* b, uint8_t selector, uint16_t payload) {
    if (b[0] != selector || b[1] != 0 || b[2] != 0 || Be16(b + 4) != payload) {
        return kStatusBadHeader;
    }
    if (!AllZero(b + 12, 4)) {
        return kStatusBadHeader;
    }
    if (!AllZero(b + 16 + payload, kBlockSize - 16 - payload)) {
        return kStatusBadFrame;
    }
    return kStatusDone;
}

size_t CeilDiv(uint64_t a, size_t b) {
    return static_cast<size_t>((a + b - 1) / b);
}

// A reset card has nothing left to send again.
void ForgetLastResponse(Controller* ctl) {
    ctl->hasLastResponse = false;
    ctl->lastResponse.clear();
}

// The ISO answer of a card that failed or went away: no precise diagnosis.
constexpr uint8_t kCardFailedSw[] = {0x6F, 0x00};

void ApplyReset(Controller* ctl) {
    ctl->state = ctl->knobs.stateAfterReset >= 0 ? static_cast<uint8_t>(ctl->knobs.stateAfterReset)
                                                 : static_cast<uint8_t>(ctl->state | 0x80);
    ForgetLastResponse(ctl);
}

// 0xFD: firmware data, priming indicator at 29-30, and on variant cards the I/O file name at
// 40-51 (data bytes 8-19, inside the firmware data).
std::vector<uint8_t> ProbeReply(Controller* ctl, ResponseFields f, bool priming) {
    if (priming && ++ctl->primingSeen >= ctl->config.primingWrites) {
        ctl->primed = true;
    }
    std::vector<uint8_t> data = ctl->config.firmware;
    const uint8_t variant = ctl->state & 0x70;
    if (variant == 0x10 || variant == 0x20) {
        if (data.size() < 20) {
            data.resize(20, 0);
        }
        std::string name = ctl->config.ioFileName;
        name.resize(12, '\0');
        std::memcpy(data.data() + 8, name.data(), 12);
    }
    f.state = ctl->state;
    std::vector<uint8_t> s = SimpleReply(f, data);
    const auto& indicator =
        ctl->primed ? ctl->config.primedIndicator : ctl->config.unprimedIndicator;
    s[29] = indicator[0];
    s[30] = indicator[1];
    return s;
}

// Response sectors of one command, and the frame family they are in.
struct Reply {
    std::vector<uint8_t> sectors;
    const FrameCodec* codec = nullptr;  // null: a controller command's single sector
    bool deferred = false;              // the card back end works on it (see CardJob)
};

// Hands the card's part of a command to the back end: the medium runs it without its lock and
// the answer is made by FinishCardJob.
Reply Defer(Controller* ctl, CardJob::Kind kind, const FrameCodec* codec, ResponseFields f,
            std::vector<uint8_t> apdu = {}) {
    CardJob job;
    job.kind = kind;
    job.backEnd = ctl->config.backEnd;
    job.codec = codec;
    job.apdu = std::move(apdu);
    job.serial = ++ctl->jobSerial;
    ctl->jobs.push_back(std::move(job));
    ctl->awaitedFields = f;
    ctl->awaitingType4Apdu = codec && codec->family == 4;
    if (ctl->awaitingType4Apdu) {
        ForgetLastResponse(ctl);  // the answer on record is no longer the last APDU's
    }
    Reply reply;
    reply.codec = codec;
    reply.deferred = true;
    return reply;
}

bool IsRecovery(const Controller* ctl, const FrameCodec& codec, const std::vector<uint8_t>& apdu) {
    return codec.family == 4 && ctl->hasLastResponse && apdu.size() == 1 &&
           apdu[0] == kRecoveryApdu;
}

// The recovery byte while the card still works on a type-4 APDU: the host asks again because that
// answer is slow to come, so the recovery command waits for it and is answered with it. It never
// reaches the card (a back end would take it for an APDU, or cannot carry one byte at all).
bool AwaitsForRecovery(Controller* ctl, const FrameCodec& codec, const std::vector<uint8_t>& apdu,
                       const ResponseFields& f) {
    if (codec.family != 4 || apdu.size() != 1 || apdu[0] != kRecoveryApdu || !ctl->awaitingCard ||
        !ctl->awaitingType4Apdu) {
        return false;
    }
    ctl->awaitedFields = f;
    ++ctl->recoveries;
    return true;
}

// A type-4 answer is kept for the recovery byte.
void KeepResponse(Controller* ctl, const FrameCodec& codec, const std::vector<uint8_t>& response) {
    if (codec.family == 4) {
        ctl->hasLastResponse = true;
        ctl->lastResponse = response;
    }
}

// The card runs the APDU, except that the recovery byte on a type-4 frame fetches the last answer
// again instead of reaching the card.
std::vector<uint8_t> RunApdu(Controller* ctl, const FrameCodec& codec,
                             const std::vector<uint8_t>& apdu) {
    if (IsRecovery(ctl, codec, apdu)) {
        ++ctl->recoveries;
        return ctl->lastResponse;
    }
    std::vector<uint8_t> response =
        ProcessApdu(&ctl->card, apdu.data(), apdu.size(), codec.maxResponse);
    KeepResponse(ctl, codec, response);
    return response;
}

// Lays out an APDU's answer in its frame. One the frame cannot carry is refused whole: a cut
// answer would lose its status word, and the host would take two data bytes for it.
void EncodeAnswer(const FrameCodec& codec, ResponseFields f, const std::vector<uint8_t>& response,
                  std::vector<uint8_t>* sectors) {
    if (response.size() > codec.maxResponse) {
        f.status = kStatusAnswerTooLong;
        codec.encode(f, {}, sectors);
        return;
    }
    codec.encode(f, response, sectors);
}

Reply ApduReply(Controller* ctl, const FrameCodec& codec, const uint8_t* sectors, size_t count,
                size_t* consumed, ResponseFields f) {
    Reply reply;
    reply.codec = &codec;
    std::vector<uint8_t> apdu, response;
    // Decoded even for another family, to learn how many sectors the frame takes.
    f.status = codec.decode(sectors, count, consumed, &apdu);
    if (*consumed > count) {
        return reply;
    }
    // An inactive card never sees the APDU; the answer says so by bit 7 alone.
    if (codec.family != FamilyOfState(ctl->state)) {
        f.status = kStatusWrongFamily;
    } else if (f.status == kStatusDone && (ctl->state & 0x80) &&
               AwaitsForRecovery(ctl, codec, apdu, f)) {
        reply.deferred = true;
        return reply;
    } else if (f.status == kStatusDone && (ctl->state & 0x80) && ctl->config.backEnd &&
               !IsRecovery(ctl, codec, apdu)) {
        return Defer(ctl, CardJob::Kind::kApdu, &codec, f, std::move(apdu));
    } else if (f.status == kStatusDone && (ctl->state & 0x80)) {
        response = RunApdu(ctl, codec, apdu);
    }
    f.state = ctl->state;
    EncodeAnswer(codec, f, response, &reply.sectors);
    return reply;
}

// Works out the answer to the command starting at sectors[0]. *consumed receives the sectors
// the command takes; more than count means it is not complete yet (and nothing was done).
Reply Answer(Controller* ctl, const uint8_t* sectors, size_t count, size_t* consumed) {
    const uint8_t* b = sectors + 16;
    ResponseFields f;
    f.sequence = Be16(b + 6);
    f.pid = Le32(b + 8);
    *consumed = 1;

    if (const FrameCodec* codec = FindFrameCodec(b, ctl->state)) {
        return ApduReply(ctl, *codec, sectors, count, consumed, f);
    }

    std::vector<uint8_t> data;
    const uint8_t* payload = b + 16;
    if (b[1] != 0 || b[2] != 0) {
        f.status = b[1] == 0 ? kStatusBadHeader : kStatusUnknownCommand;
    } else {
        switch (b[3]) {
            case kCmdFirmware: {
                const bool priming = b[12] == kPrimingParameter;
                if (b[0] != 0 || Be16(b + 4) != 0 || (b[12] != 0 && !priming) ||
                    !AllZero(b + 13, 3)) {
                    f.status = kStatusBadHeader;
                } else if (!AllZero(b + 16, kBlockSize - 16)) {
                    f.status = kStatusBadFrame;
                } else {
                    return {ProbeReply(ctl, f, priming), nullptr};
                }
                break;
            }
            case kCmdFlashId:
                f.status = CheckControlBlock(b, 0, 0);
                if (f.status == kStatusDone) {
                    data = ctl->config.flashId;
                }
                break;
            case kCmdControllerReset:
                f.status = CheckControlBlock(b, 0, 0);
                if (f.status == kStatusDone) {
                    ctl->longMode = false;
                    ForgetLastResponse(ctl);
                    f.status = ctl->knobs.controllerResetStatus;
                }
                break;
            case kCmdLongModeType1:
            case kCmdLongMode:
                f.status = CheckControlBlock(b, b[3] == kCmdLongMode ? 1 : 0, 3);
                if (f.status != kStatusDone) {
                    break;
                }
                if (payload[0] == 0xFF && payload[1] == 0xFF && payload[2] == 0xFF) {
                    ctl->longMode = true;
                } else if (payload[0] == 0x00 && payload[1] == 0x40 && payload[2] == 0x00) {
                    ctl->longMode = false;
                } else {
                    f.status = kStatusBadParameter;
                }
                break;
            case kCmdColdReset:
                f.status = CheckControlBlock(b, 0, 0);
                if (f.status != kStatusDone) {
                    break;
                }
                ++ctl->resetCommands;
                f.status = ctl->knobs.coldResetStatus;
                if (f.status == kStatusDone && ctl->config.backEnd) {
                    return Defer(ctl, CardJob::Kind::kColdReset, nullptr, f);
                }
                if (f.status == kStatusDone) {
                    ResetCardModel(&ctl->card);
                    ApplyReset(ctl);
                    ++ctl->coldResets;
                    data = ctl->config.atr;
                }
                break;
            case kCmdWarmReset1:
            case kCmdWarmReset2: {
                const bool first = b[3] == kCmdWarmReset1;
                f.status = CheckControlBlock(b, 1, 1);
                if (f.status != kStatusDone) {
                    break;
                }
                if (first) {
                    ++ctl->resetCommands;
                }
                if (payload[0] != (first ? 0x41 : 0x27)) {
                    f.status = kStatusBadParameter;
                } else if (first && ctl->config.backEnd) {
                    return Defer(ctl, CardJob::Kind::kWarmReset, nullptr, f);
                } else if (first) {
                    ResetCardModel(&ctl->card);
                    ApplyReset(ctl);
                    ++ctl->warmResets;
                }
                break;
            }
            default:
                f.status = kStatusUnknownCommand;
                break;
        }
    }
    f.state = ctl->state;
    return {SimpleReply(f, data), nullptr};
}

void ShapeIds(const CardKnobs& k, uint8_t* sector) {
    if (k.answerLength) {
        PutBe16(sector + 20, *k.answerLength);
    }
    if (k.answerSequence) {
        PutBe16(sector + 22, *k.answerSequence);
    }
    if (k.answerPid) {
        PutLe32(sector + 24, *k.answerPid);
    }
}

// A sector with the response header alone, for the command being answered.
std::vector<uint8_t> StatusSector(const Controller* ctl, uint8_t status, bool shaped) {
    ResponseFields f = ctl->pending;
    f.state = ctl->state;
    f.status = status;
    std::vector<uint8_t> s = SimpleReply(f, {});
    if (shaped) {
        ShapeIds(ctl->knobs, s.data());
    }
    return s;
}

// Lays out what the polls will show of the reply. The knobs shape what the host sees, not what
// the card did.
void StartAnswer(Controller* ctl, const Clock& clock, Reply reply) {
    CardKnobs& k = ctl->knobs;
    ctl->awaitingCard = reply.deferred;
    if (reply.deferred) {  // busy until FinishCardJob
        ctl->offers.clear();
        ctl->view.clear();
        ctl->phase = Controller::Phase::kPending;
        return;
    }
    const bool type4 = reply.codec && reply.codec->family == 4;
    ctl->streamed = type4 && reply.codec->streamed;
    std::vector<uint8_t>& all = reply.sectors;
    // Entries: each piece of a streamed answer, else the whole reply (one header).
    const size_t entry = ctl->streamed ? kSectorSize : all.size();
    std::vector<std::vector<uint8_t>> natural;
    for (size_t at = 0; at < all.size(); at += entry) {
        uint8_t* r = all.data() + at;
        if (k.forcedStatus >= 0) {
            r[19] = static_cast<uint8_t>(k.forcedStatus);
        }
        ShapeIds(k, r);
        natural.emplace_back(r, r + entry);
    }

    ctl->offers.clear();
    if (type4 && k.shapedAnswers != 0 && (k.stayIdle || !k.offering.empty())) {
        if (k.shapedAnswers > 0) {
            --k.shapedAnswers;
        }
        if (!k.stayIdle) {
            for (const OfferedSector& o : k.offering) {
                if (o.piece == 0) {
                    ctl->offers.push_back(StatusSector(ctl, o.status, true));
                } else if (o.piece <= natural.size()) {
                    ctl->offers.push_back(natural[o.piece - 1]);
                }
            }
        }
        // Nothing to offer: a reader of pieces sees no progress, a block reader waits.
        if (ctl->offers.empty()) {
            ctl->offers.push_back(
                StatusSector(ctl, ctl->streamed ? kStatusDone : kStatusBusy, true));
        }
    } else {
        ctl->offers = std::move(natural);
    }
    ctl->phase = Controller::Phase::kPending;
    ctl->busyLeft = k.busyReplies;
    ctl->readyAtUs = clock.Now() + k.answerDelayUs;
    ctl->cursor = 0;
    ctl->shown = 0;
    ctl->view.clear();
}

void Forget(Controller* ctl) {
    ctl->awaitingCard = false;
    ctl->phase = Controller::Phase::kIdle;
    ctl->offers.clear();
    ctl->view.clear();
    ctl->partial.clear();
}

void LogSectors(Controller* ctl, MailboxKind mailbox, uint64_t offset, const uint8_t* sectors,
                size_t count, bool longMode) {
    for (size_t i = 0; i < count; ++i) {
        CommandRecord rec;
        rec.mailbox = mailbox;
        rec.offset = offset + i * kSectorSize;
        std::memcpy(rec.sector.data(), sectors + i * kSectorSize, kSectorSize);
        rec.longCommandMode = longMode;
        ctl->log.push_back(rec);
    }
}

// Hands the command at sectors[0] (count whole sectors written from there) to the controller;
// returns the sectors it took, all of them when it waits for the rest of a frame.
size_t HandleCommand(Controller* ctl, const Clock& clock, MailboxKind mailbox, uint64_t offset,
                     const uint8_t* sectors, size_t count) {
    const uint8_t* b = sectors + 16;
    ctl->pending.sequence = Be16(b + 6);
    ctl->pending.pid = Le32(b + 8);
    const bool longMode = ctl->longMode;  // as the sectors arrived, before they change it
    size_t consumed = 1;
    Reply reply = Answer(ctl, sectors, count, &consumed);
    if (consumed > count) {
        LogSectors(ctl, mailbox, offset, sectors, count, longMode);
        Forget(ctl);
        ctl->phase = Controller::Phase::kReceiving;
        ctl->partial.assign(sectors, sectors + count * kSectorSize);
        ctl->partialNeed = consumed;
        ctl->partialMailbox = mailbox;
        ctl->partialOffset = offset;
        return count;
    }
    consumed = std::max<size_t>(consumed, 1);
    LogSectors(ctl, mailbox, offset, sectors, consumed, longMode);
    StartAnswer(ctl, clock, std::move(reply));
    return consumed;
}

// Adds sectors written right behind a frame received in part; returns how many it took.
size_t ContinueFrame(Controller* ctl, const Clock& clock, const uint8_t* sectors, size_t count) {
    const size_t have = ctl->partial.size() / kSectorSize;
    const size_t take = std::min(count, ctl->partialNeed - have);
    LogSectors(ctl, ctl->partialMailbox, ctl->partialOffset + have * kSectorSize, sectors, take,
               ctl->longMode);
    ctl->partial.insert(ctl->partial.end(), sectors, sectors + take * kSectorSize);
    if (have + take == ctl->partialNeed) {
        std::vector<uint8_t> frame = std::move(ctl->partial);
        Forget(ctl);
        size_t consumed = 0;  // the whole frame: its first sector fixed how long it is
        StartAnswer(ctl, clock, Answer(ctl, frame.data(), frame.size() / kSectorSize, &consumed));
    }
    return take;
}

// A frame whose rest never came is refused in its own family's layout.
void AbandonFrame(Controller* ctl, const Clock& clock) {
    Reply reply;
    reply.codec = FindFrameCodec(ctl->partial.data() + 16, ctl->state);
    ResponseFields f = ctl->pending;
    f.state = ctl->state;
    f.status = kStatusBadFrame;
    reply.codec->encode(f, {}, &reply.sectors);
    Forget(ctl);
    StartAnswer(ctl, clock, std::move(reply));
}

// Moves the view on to what this poll shows: streamed answers go on behind the sectors read
// since the last poll, others show their next entry.
void NextView(Controller* ctl) {
    if (ctl->shown > 0) {
        ctl->cursor += ctl->streamed ? ctl->shown : 1;
        if (ctl->cursor >= ctl->offers.size()) {
            ctl->cursor = 0;
        }
    }
    const size_t last = ctl->streamed ? ctl->offers.size() : ctl->cursor + 1;
    ctl->view.clear();
    for (size_t i = ctl->cursor; i < last; ++i) {
        ctl->view.insert(ctl->view.end(), ctl->offers[i].begin(), ctl->offers[i].end());
    }
}

}  // namespace

void InitController(Controller* ctl, const CardConfig& config, const CardKnobs& knobs) {
    *ctl = Controller{};
    ctl->config = config;
    if (ctl->config.atr.empty()) {
        ctl->config.atr = DefaultAtr();
    }
    if (ctl->config.firmware.empty()) {
        ctl->config.firmware = {'S', 'I', 'M', ' ', '1', '.', '0', '0'};
    }
    if (ctl->config.flashId.empty()) {
        ctl->config.flashId = {0x4B, 0x53, 0x10, 0x00, 0x20, 0x01};
    }
    ctl->knobs = knobs;
    ctl->state = config.stateByte;
    ctl->primed = config.primed;
    InitCardModel(&ctl->card, config);
}

void ControllerOnWrite(Controller* ctl, const Clock& clock, MailboxKind mailbox, uint64_t offset,
                       const uint8_t* data, size_t length) {
    if (length == 0) {
        return;
    }
    if (ctl->knobs.noController) {
        Forget(ctl);
        return;
    }
    const uint64_t end = offset + length;
    const uint64_t firstFull = (offset + kSectorSize - 1) / kSectorSize;
    const uint64_t endFull = end / kSectorSize;
    uint64_t s = firstFull;

    if (ctl->phase == Controller::Phase::kReceiving) {
        const uint64_t expected = ctl->partialOffset + ctl->partial.size();
        if (mailbox == ctl->partialMailbox && offset == expected && endFull > firstFull) {
            s += ContinueFrame(ctl, clock, data, endFull - firstFull);
        } else {
            AbandonFrame(ctl, clock);
        }
    }

    // Ordinary data over the first sector replaces whatever answer was showing there.
    if (offset < kSectorSize) {
        bool command = firstFull == 0 && endFull >= 1 && IsCommandSector(data);
        if (!command) {
            Forget(ctl);
        }
    }

    while (s < endFull) {
        const uint8_t* p = data + (s * kSectorSize - offset);
        if (!IsCommandSector(p)) {
            ++s;
            continue;
        }
        s += HandleCommand(ctl, clock, mailbox, s * kSectorSize, p, endFull - s);
    }
}

bool TakeCardJob(Controller* ctl, CardJob* job) {
    if (ctl->jobs.empty()) {
        return false;
    }
    *job = std::move(ctl->jobs.front());
    ctl->jobs.erase(ctl->jobs.begin());
    return true;
}

void RunCardJob(CardJob* job) {
    const CardBackEnd* b = job->backEnd;
    job->data.clear();
    switch (job->kind) {
        case CardJob::Kind::kColdReset:
            job->ok = b->coldReset(b->ctx, &job->data);
            break;
        case CardJob::Kind::kWarmReset:
            job->ok = b->warmReset(b->ctx);
            break;
        case CardJob::Kind::kApdu:
            job->ok = b->transmit(b->ctx, job->apdu.data(), job->apdu.size(), &job->data);
            break;
    }
}

void FinishCardJob(Controller* ctl, const Clock& clock, CardJob* job) {
    // A later command, or data over the mailbox, took the mailbox meanwhile.
    if (!ctl->awaitingCard || job->serial != ctl->jobSerial) {
        return;
    }
    ResponseFields f = ctl->awaitedFields;
    Reply reply;
    if (job->kind == CardJob::Kind::kApdu) {
        std::vector<uint8_t>& response = job->data;
        if (!job->ok || response.size() < 2) {
            response.assign(std::begin(kCardFailedSw), std::end(kCardFailedSw));
        }
        KeepResponse(ctl, *job->codec, response);
        f.state = ctl->state;
        reply.codec = job->codec;
        EncodeAnswer(*job->codec, f, response, &reply.sectors);
    } else {
        const bool refused = job->kind == CardJob::Kind::kColdReset &&
                             !IsPlausibleAtr(job->data.data(), job->data.size());
        if (!job->ok || refused) {
            f.status = kStatusCardFailed;
            job->data.clear();
        } else {
            ApplyReset(ctl);
            if (job->kind == CardJob::Kind::kColdReset) {
                ++ctl->coldResets;
            } else {
                ++ctl->warmResets;
            }
        }
        if (job->kind == CardJob::Kind::kWarmReset) {
            job->data.clear();  // a warm reset answers with no data
        }
        f.state = ctl->state;
        reply.sectors = SimpleReply(f, job->data);
    }
    StartAnswer(ctl, clock, std::move(reply));
}

void ControllerOnRead(Controller* ctl, const Clock& clock, uint64_t offset, uint8_t* buffer,
                      size_t length) {
    using Phase = Controller::Phase;
    if (length == 0 || ctl->knobs.noController || ctl->knobs.neverAnswer ||
        ctl->phase == Phase::kIdle) {
        return;
    }
    const uint64_t end = offset + length;
    if (offset < kSectorSize) {  // a read of the first sector is a poll
        if (ctl->phase == Phase::kPending) {
            bool ready =
                !ctl->awaitingCard && !ctl->knobs.alwaysBusy && clock.Now() >= ctl->readyAtUs;
            if (ready && ctl->busyLeft > 0) {
                --ctl->busyLeft;
                ready = false;
            }
            if (ready) {
                ctl->phase = Phase::kAnswered;
            }
        }
        if (ctl->phase == Phase::kAnswered) {
            NextView(ctl);
            ctl->shown = std::min(CeilDiv(end, kSectorSize), ctl->view.size() / kSectorSize);
        } else {
            ctl->view = StatusSector(ctl, kStatusBusy, false);
        }
    } else {
        if (ctl->phase != Phase::kAnswered) {
            return;
        }
        if (offset < ctl->view.size()) {
            ctl->shown = std::max(
                ctl->shown, std::min(CeilDiv(end, kSectorSize), ctl->view.size() / kSectorSize));
        }
    }
    const uint64_t stop = std::min<uint64_t>(end, ctl->view.size());
    if (offset < stop) {
        std::memcpy(buffer, ctl->view.data() + offset, stop - offset);
    }
}

}  // namespace briqsim::internal

namespace briqsim {

bool IsPlausibleAtr(const uint8_t* atr, size_t length) {
    return atr && length >= 2 && length <= kMaxAtrLength && (atr[0] == 0x3B || atr[0] == 0x3F);
}

}  // namespace briqsim
