// SPDX-License-Identifier: BSD-3-Clause
// The smart card behind the controller: a small ISO 7816-4 file system card. It sees APDUs
// only; which frame carried them is the controller's business.
#include <algorithm>

#include "sim_internal.h"

namespace briqsim::internal {
namespace {

// Answers APDUs from a file table held in memory. ProcessApdu picks the operation from class and
// instruction, splits the bytes with ParseApdu and passes the result to one handler, whose answer
// ends in a two-byte status word. The handlers share the selection in CardModel: Select sets
// currentDf and currentEf, which are indexes into files, and ReadBinary and UpdateBinary work on
// currentEf, where -1 means none. InitCardModel has to run first, since it builds the table that
// those indexes point into.
constexpr uint16_t kSwOk = 0x9000;
constexpr uint16_t kSwEndOfFile = 0x6282;
constexpr uint16_t kSwWrongLength = 0x6700;
constexpr uint16_t kSwNoCurrentEf = 0x6986;
constexpr uint16_t kSwFileNotFound = 0x6A82;
constexpr uint16_t kSwNoSpaceInFile = 0x6A84;
constexpr uint16_t kSwWrongP1P2 = 0x6A86;
constexpr uint16_t kSwWrongOffset = 0x6B00;
constexpr uint16_t kSwUnknownIns = 0x6D00;
constexpr uint16_t kSwUnknownClass = 0x6E00;

// data points into the caller's APDU bytes and owns nothing, so an Apdu must not outlive that
// buffer.
struct Apdu {
    uint8_t cla, ins, p1, p2;
    const uint8_t* data = nullptr;
    size_t nc = 0;
    size_t ne = 0;            // 0: no Le field
    bool leWildcard = false;  // Le of 00 (short) or 0000 (extended): as much as there is
};

// Cases 1 to 4, short and extended. False when the bytes fit none of them.
bool ParseApdu(const uint8_t* a, size_t len, Apdu* out) {
    *out = Apdu{a[0], a[1], a[2], a[3]};
    if (len == 4) {
        return true;
    }
    const uint8_t* body = a + 4;
    size_t rest = len - 4;
    if (rest == 1) {  // case 2 short
        out->ne = body[0] ? body[0] : 256;
        out->leWildcard = body[0] == 0;
        return true;
    }
    if (body[0] != 0) {  // short with Lc
        size_t lc = body[0];
        if (rest != 1 + lc && rest != 2 + lc) {
            return false;
        }
        out->data = body + 1;
        out->nc = lc;
        if (rest == 2 + lc) {
            uint8_t le = body[1 + lc];
            out->ne = le ? le : 256;
            out->leWildcard = le == 0;
        }
        return true;
    }
    if (rest == 3) {  // case 2 extended
        size_t le = Be16(body + 1);
        out->ne = le ? le : 65536;
        out->leWildcard = le == 0;
        return true;
    }
    if (rest < 3) {
        return false;
    }
    size_t lc = Be16(body + 1);
    if (lc == 0 || (rest != 3 + lc && rest != 5 + lc)) {
        return false;
    }
    out->data = body + 3;
    out->nc = lc;
    if (rest == 5 + lc) {
        size_t le = Be16(body + 3 + lc);
        out->ne = le ? le : 65536;
        out->leWildcard = le == 0;
    }
    return true;
}

std::vector<uint8_t> Sw(uint16_t sw) {
    return {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)};
}

std::vector<uint8_t> DataSw(std::vector<uint8_t> data, uint16_t sw) {
    data.push_back(static_cast<uint8_t>(sw >> 8));
    data.push_back(static_cast<uint8_t>(sw));
    return data;
}

std::vector<uint8_t> Truncated(std::vector<uint8_t> data, size_t n) {
    if (data.size() > n) {
        data.resize(n);
    }
    return data;
}

int FindChild(const CardModel& card, int parent, uint16_t fid) {
    for (size_t i = 1; i < card.files.size(); ++i) {
        if (card.files[i].parent == parent && card.files[i].fid == fid) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// FCP template: file descriptor, FID and, for EFs, the size.
std::vector<uint8_t> Fcp(const CardFile& f) {
    std::vector<uint8_t> body = {0x82,
                                 0x01,
                                 static_cast<uint8_t>(f.dedicated ? 0x38 : 0x01),
                                 0x83,
                                 0x02,
                                 static_cast<uint8_t>(f.fid >> 8),
                                 static_cast<uint8_t>(f.fid)};
    if (!f.dedicated) {
        body.insert(body.end(), {0x80, 0x02, static_cast<uint8_t>(f.data.size() >> 8),
                                 static_cast<uint8_t>(f.data.size())});
    }
    // The length byte is computed before the insertion, so it counts only the body: 7 for a DF, 11
    // for an EF.
    body.insert(body.begin(), {0x62, static_cast<uint8_t>(body.size())});
    return body;
}

std::vector<uint8_t> Select(CardModel* card, const Apdu& c, size_t cap) {
    if (c.p2 != 0x00 && c.p2 != 0x0C) {
        return Sw(kSwWrongP1P2);
    }
    int found = -1;
    if (c.p1 == 0x04) {
        if (c.nc < 1 || c.nc > 16) {
            return Sw(kSwWrongLength);
        }
        for (size_t i = 0; i < card->files.size(); ++i) {
            const CardFile& f = card->files[i];
            if (f.dedicated && f.aid.size() == c.nc &&
                std::equal(f.aid.begin(), f.aid.end(), c.data)) {
                found = static_cast<int>(i);
            }
        }
    } else if (c.p1 == 0x00) {
        if (c.nc != 0 && c.nc != 2) {
            return Sw(kSwWrongLength);
        }
        uint16_t fid = c.nc == 0 ? kMfFid : Be16(c.data);
        if (fid == kMfFid) {
            found = 0;
        } else {
            found = FindChild(*card, card->currentDf, fid);
            if (found < 0) {
                found = FindChild(*card, 0, fid);
            }
        }
    } else {
        return Sw(kSwWrongP1P2);
    }
    if (found < 0) {
        return Sw(kSwFileNotFound);
    }

    const CardFile& f = card->files[found];
    if (f.dedicated) {
        card->currentDf = found;
        card->currentEf = -1;
    } else {
        card->currentDf = f.parent;
        card->currentEf = found;
    }
    if (c.p2 == 0x0C || c.ne == 0) {
        return Sw(kSwOk);
    }
    std::vector<uint8_t> info;
    if (c.p1 == 0x04) {  // FCI with the DF name
        info = {0x6F, static_cast<uint8_t>(2 + f.aid.size()), 0x84,
                static_cast<uint8_t>(f.aid.size())};
        info.insert(info.end(), f.aid.begin(), f.aid.end());
    } else {
        info = Fcp(f);
    }
    return DataSw(Truncated(info, std::min(c.ne, cap)), kSwOk);
}

std::vector<uint8_t> ReadBinary(CardModel* card, const Apdu& c, size_t cap) {
    if (c.p1 & 0x80) {
        return Sw(kSwWrongP1P2);  // short EF identifiers are not supported
    }
    if (card->currentEf < 0) {
        return Sw(kSwNoCurrentEf);
    }
    if (c.nc != 0 || c.ne == 0) {
        return Sw(kSwWrongLength);
    }
    const std::vector<uint8_t>& data = card->files[card->currentEf].data;
    size_t offset = size_t{c.p1} << 8 | c.p2;
    if (offset >= data.size()) {
        return Sw(kSwWrongOffset);
    }
    size_t avail = data.size() - offset;
    size_t n = std::min({c.ne, avail, cap});
    std::vector<uint8_t> out(data.begin() + offset, data.begin() + offset + n);
    return DataSw(std::move(out), !c.leWildcard && avail < c.ne ? kSwEndOfFile : kSwOk);
}

std::vector<uint8_t> UpdateBinary(CardModel* card, const Apdu& c) {
    if (c.p1 & 0x80) {
        return Sw(kSwWrongP1P2);
    }
    if (card->currentEf < 0) {
        return Sw(kSwNoCurrentEf);
    }
    if (c.nc == 0 || c.ne != 0) {
        return Sw(kSwWrongLength);
    }
    std::vector<uint8_t>& data = card->files[card->currentEf].data;
    size_t offset = size_t{c.p1} << 8 | c.p2;
    if (offset >= data.size()) {
        return Sw(kSwWrongOffset);
    }
    if (c.nc > data.size() - offset) {
        return Sw(kSwNoSpaceInFile);
    }
    std::copy(c.data, c.data + c.nc, data.begin() + offset);
    return Sw(kSwOk);
}

// Hands out each 64-bit word low byte first and keeps the unused bytes for the next call. Two
// 4-byte challenges thus give the same bytes as one of 8.
uint8_t NextChallengeByte(CardModel* card) {
    if (card->prngBytesLeft == 0) {  // splitmix64
        uint64_t z = (card->prngState += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        card->prngWord = z ^ (z >> 31);
        card->prngBytesLeft = 8;
    }
    uint8_t b = static_cast<uint8_t>(card->prngWord);
    card->prngWord >>= 8;
    --card->prngBytesLeft;
    return b;
}

std::vector<uint8_t> GetChallenge(CardModel* card, const Apdu& c, size_t cap) {
    if (c.p1 != 0 || c.p2 != 0) {
        return Sw(kSwWrongP1P2);
    }
    if (c.nc != 0 || c.ne == 0) {
        return Sw(kSwWrongLength);
    }
    std::vector<uint8_t> out(std::min(c.ne, cap));
    for (uint8_t& b : out) {
        b = NextChallengeByte(card);
    }
    return DataSw(std::move(out), kSwOk);
}

}  // namespace

void InitCardModel(CardModel* card, const CardConfig& config) {
    card->files.clear();
    card->files.push_back(CardFile{kMfFid, -1, true, {}, {}});

    CardFile mfEf{kMfEfFid, 0, false, {}, std::vector<uint8_t>(32)};
    std::memcpy(mfEf.data.data(), kCardMfEfText, sizeof kCardMfEfText - 1);
    card->files.push_back(std::move(mfEf));

    CardFile app{kAppDfFid, 0, true, config.aid, {}};
    if (app.aid.empty()) {
        app.aid.assign(std::begin(kDefaultAid), std::end(kDefaultAid));
    }
    card->files.push_back(std::move(app));

    CardFile ef{kAppEfFid, 2, false, {}, std::vector<uint8_t>(config.efSize)};
    for (size_t i = 0; i < ef.data.size(); ++i) {
        ef.data[i] = static_cast<uint8_t>(i * 31 + 7);
    }
    card->files.push_back(std::move(ef));

    card->prngState = config.challengeSeed;
    card->prngBytesLeft = 0;
    ResetCardModel(card);
}

// Drops the selection only. File contents and the generator's position survive a reset, so updates
// persist and challenges don't repeat from the seed.
void ResetCardModel(CardModel* card) {
    card->currentDf = 0;
    card->currentEf = -1;
}

std::vector<uint8_t> ProcessApdu(CardModel* card, const uint8_t* apdu, size_t length,
                                 size_t maxResponse) {
    if (length < 4) {
        return Sw(kSwWrongLength);
    }
    const uint8_t cla = apdu[0], ins = apdu[1];
    const size_t cap = maxResponse - 2;  // room for data in front of SW1 SW2

    enum class Op { kSelect, kRead, kUpdate, kChallenge, kEcho } op;
    if ((cla & 0xFC) == 0x00) {  // interindustry, any basic logical channel
        switch (ins) {
            case 0xA4:
                op = Op::kSelect;
                break;
            case 0xB0:
                op = Op::kRead;
                break;
            case 0xD6:
                op = Op::kUpdate;
                break;
            case 0x84:
                op = Op::kChallenge;
                break;
            default:
                return Sw(kSwUnknownIns);
        }
    } else if (cla == kEchoCla) {
        if (ins != kEchoIns) {
            return Sw(kSwUnknownIns);
        }
        op = Op::kEcho;
    } else {
        return Sw(kSwUnknownClass);
    }

    Apdu c;
    if (!ParseApdu(apdu, length, &c)) {
        return Sw(kSwWrongLength);
    }
    switch (op) {
        case Op::kSelect:
            return Select(card, c, cap);
        case Op::kRead:
            return ReadBinary(card, c, cap);
        case Op::kUpdate:
            return UpdateBinary(card, c);
        case Op::kChallenge:
            return GetChallenge(card, c, cap);
        case Op::kEcho:
            if (c.nc > cap) {
                return Sw(kSwWrongLength);
            }
            return DataSw(std::vector<uint8_t>(c.data, c.data + c.nc), kSwOk);
    }
    return Sw(kSwUnknownIns);
}

}  // namespace briqsim::internal
