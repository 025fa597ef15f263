// The memory card's controller: watches mailbox writes for command sectors, works out the
// answer at once, and lays it (or a busy reply) over the mailbox's first sector on reads.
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
    for (size_t i = 1; i < atr.size(); ++i)
        tck ^= atr[i];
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
    if (b[0] != selector || b[1] != 0 || b[2] != 0 || Be16(b + 4) != payload)
        return kStatusBadHeader;
    if (!AllZero(b + 12, 4))
        return kStatusBadHeader;
    if (!AllZero(b + 16 + payload, kBlockSize - 16 - payload))
        return kStatusBadFrame;
    return kStatusDone;
}

void ApplyReset(Controller* ctl) {
    ctl->state = ctl->knobs.stateAfterReset >= 0 ? static_cast<uint8_t>(ctl->knobs.stateAfterReset)
                                                 : static_cast<uint8_t>(ctl->state | 0x80);
    ResetCardModel(&ctl->card);
}

// 0xFD: firmware data, priming indicator at 29-30, and on variant cards the I/O file name at
// 40-51 (data bytes 8-19, inside the firmware data).
std::vector<uint8_t> ProbeReply(Controller* ctl, ResponseFields f, bool priming) {
    if (priming && ++ctl->primingSeen >= ctl->config.primingWrites)
        ctl->primed = true;
    std::vector<uint8_t> data = ctl->config.firmware;
    const uint8_t variant = ctl->state & 0x70;
    if (variant == 0x10 || variant == 0x20) {
        if (data.size() < 20)
            data.resize(20, 0);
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

std::vector<uint8_t> ApduReply(Controller* ctl, const FrameCodec& codec, const uint8_t* sectors,
                               size_t count, size_t* consumed, ResponseFields f) {
    std::vector<uint8_t> apdu, response, out;
    *consumed = 1;
    if (codec.family != FamilyOfState(ctl->state)) {
        f.status = kStatusWrongFamily;
    } else {
        f.status = codec.decode(sectors, count, consumed, &apdu);
        // An inactive card never sees the APDU; the answer says so by bit 7 alone.
        if (f.status == kStatusDone && (ctl->state & 0x80))
            response = ProcessApdu(&ctl->card, apdu.data(), apdu.size(), codec.maxResponse);
    }
    f.state = ctl->state;
    codec.encode(f, response, &out);
    return out;
}

// Works out the answer to the command starting at sectors[0]; returns the response sectors.
std::vector<uint8_t> Answer(Controller* ctl, const uint8_t* sectors, size_t count,
                            size_t* consumed) {
    const uint8_t* b = sectors + 16;
    ResponseFields f;
    f.sequence = Be16(b + 6);
    f.pid = Le32(b + 8);
    *consumed = 1;

    if (const FrameCodec* codec = FindFrameCodec(b))
        return ApduReply(ctl, *codec, sectors, count, consumed, f);

    std::vector<uint8_t> data;
    const uint8_t* payload = b + 16;
    if (b[1] != 0 || b[2] != 0) {
        f.status = b[1] == 0 ? kStatusBadHeader : kStatusUnknownCommand;
    } else {
        switch (b[3]) {
            case kCmdFirmware: {
                const bool priming = b[12] == kPrimingParameter;
                if (b[0] != 0 || Be16(b + 4) != 0 || (b[12] != 0 && !priming) ||
                    !AllZero(b + 13, 3))
                    f.status = kStatusBadHeader;
                else if (!AllZero(b + 16, kBlockSize - 16))
                    f.status = kStatusBadFrame;
                else
                    return ProbeReply(ctl, f, priming);
                break;
            }
            case kCmdFlashId:
                f.status = CheckControlBlock(b, 0, 0);
                if (f.status == kStatusDone)
                    data = ctl->config.flashId;
                break;
            case kCmdControllerReset:
                f.status = CheckControlBlock(b, 0, 0);
                if (f.status == kStatusDone) {
                    ctl->longMode = false;
                    f.status = ctl->knobs.controllerResetStatus;
                }
                break;
            case kCmdLongModeType1:
            case kCmdLongMode:
                f.status = CheckControlBlock(b, b[3] == kCmdLongMode ? 1 : 0, 3);
                if (f.status != kStatusDone)
                    break;
                if (payload[0] == 0xFF && payload[1] == 0xFF && payload[2] == 0xFF)
                    ctl->longMode = true;
                else if (payload[0] == 0x00 && payload[1] == 0x40 && payload[2] == 0x00)
                    ctl->longMode = false;
                else
                    f.status = kStatusBadParameter;
                break;
            case kCmdColdReset:
                f.status = CheckControlBlock(b, 0, 0);
                if (f.status != kStatusDone)
                    break;
                f.status = ctl->knobs.coldResetStatus;
                if (f.status == kStatusDone) {
                    ApplyReset(ctl);
                    ++ctl->coldResets;
                    data = ctl->config.atr;
                }
                break;
            case kCmdWarmReset1:
            case kCmdWarmReset2: {
                const bool first = b[3] == kCmdWarmReset1;
                f.status = CheckControlBlock(b, 1, 1);
                if (f.status != kStatusDone)
                    break;
                if (payload[0] != (first ? 0x41 : 0x27)) {
                    f.status = kStatusBadParameter;
                } else if (first) {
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
    return SimpleReply(f, data);
}

void HandleCommands(Controller* ctl, const Clock& clock, MailboxKind mailbox, uint64_t offset,
                    const uint8_t* sectors, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        CommandRecord rec;
        rec.mailbox = mailbox;
        rec.offset = offset + i * kSectorSize;
        std::memcpy(rec.sector.data(), sectors + i * kSectorSize, kSectorSize);
        ctl->log.push_back(rec);
    }
    size_t i = 0;
    while (i < count) {
        size_t consumed = 1;
        const uint8_t* first = sectors + i * kSectorSize;
        ctl->answer = Answer(ctl, first, count - i, &consumed);
        i += std::max<size_t>(consumed, 1);

        const uint8_t* b = first + 16;
        ctl->pending.sequence = Be16(b + 6);
        ctl->pending.pid = Le32(b + 8);
        // The knobs shape what the host sees, not what the card did.
        for (size_t s = 0; s + kSectorSize <= ctl->answer.size(); s += kSectorSize) {
            uint8_t* r = ctl->answer.data() + s;
            if (ctl->knobs.forcedStatus >= 0)
                r[19] = static_cast<uint8_t>(ctl->knobs.forcedStatus);
            if (ctl->knobs.answerSequence)
                PutBe16(r + 22, *ctl->knobs.answerSequence);
            if (ctl->knobs.answerPid)
                PutLe32(r + 24, *ctl->knobs.answerPid);
        }
        ctl->phase = Controller::Phase::kPending;
        ctl->busyLeft = ctl->knobs.busyReplies;
        ctl->readyAtUs = clock.Now() + ctl->knobs.answerDelayUs;
    }
}

}  // namespace

void InitController(Controller* ctl, const CardConfig& config, const CardKnobs& knobs) {
    *ctl = Controller{};
    ctl->config = config;
    if (ctl->config.atr.empty())
        ctl->config.atr = DefaultAtr();
    if (ctl->config.firmware.empty())
        ctl->config.firmware = {'S', 'I', 'M', ' ', '1', '.', '0', '0'};
    if (ctl->config.flashId.empty())
        ctl->config.flashId = {0x4B, 0x53, 0x10, 0x00, 0x20, 0x01};
    ctl->knobs = knobs;
    ctl->state = config.stateByte;
    ctl->primed = config.primed;
    InitCardModel(&ctl->card, config);
}

void ControllerOnWrite(Controller* ctl, const Clock& clock, MailboxKind mailbox, uint64_t offset,
                       const uint8_t* data, size_t length) {
    if (length == 0)
        return;
    const uint64_t end = offset + length;
    const uint64_t firstFull = (offset + kSectorSize - 1) / kSectorSize;
    const uint64_t endFull = end / kSectorSize;

    // Ordinary data over the first sector replaces whatever answer was showing there.
    if (offset < kSectorSize) {
        bool command = firstFull == 0 && endFull >= 1 && IsCommandSector(data);
        if (!command) {
            ctl->phase = Controller::Phase::kIdle;
            ctl->answer.clear();
        }
    }

    // Runs of whole command sectors, each run handed over together.
    uint64_t s = firstFull;
    while (s < endFull) {
        const uint8_t* p = data + (s * kSectorSize - offset);
        if (!IsCommandSector(p)) {
            ++s;
            continue;
        }
        uint64_t runEnd = s + 1;
        while (runEnd < endFull && IsCommandSector(data + (runEnd * kSectorSize - offset)))
            ++runEnd;
        HandleCommands(ctl, clock, mailbox, s * kSectorSize, p, runEnd - s);
        s = runEnd;
    }
}

void ControllerOnRead(Controller* ctl, const Clock& clock, uint64_t offset, uint8_t* buffer,
                      size_t length) {
    if (length == 0 || ctl->phase == Controller::Phase::kIdle)
        return;
    std::vector<uint8_t> busy;
    const std::vector<uint8_t>* overlay = &ctl->answer;
    if (offset < kSectorSize) {  // a read of the first sector is a poll
        if (ctl->knobs.neverAnswer)
            return;
        if (ctl->phase == Controller::Phase::kPending) {
            bool ready = !ctl->knobs.alwaysBusy && clock.Now() >= ctl->readyAtUs;
            if (ready && ctl->busyLeft > 0) {
                --ctl->busyLeft;
                ready = false;
            }
            if (ready) {
                ctl->phase = Controller::Phase::kAnswered;
            } else {
                ResponseFields f = ctl->pending;
                f.state = ctl->state;
                f.status = kStatusBusy;
                busy = SimpleReply(f, {});
                overlay = &busy;
            }
        }
    } else if (ctl->phase != Controller::Phase::kAnswered || ctl->knobs.neverAnswer) {
        return;
    }
    const uint64_t end = std::min<uint64_t>(offset + length, overlay->size());
    if (offset < end)
        std::memcpy(buffer, overlay->data() + offset, end - offset);
}

}  // namespace briqsim::internal
