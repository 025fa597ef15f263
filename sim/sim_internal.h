// SPDX-License-Identifier: BSD-3-Clause
// Internal pieces of the simulated card, shared by the simulator's sources only.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "briq_sim.h"

namespace briqsim::internal {

using Sector = std::array<uint8_t, kSectorSize>;

inline uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline void PutBe16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline uint32_t Le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void PutLe16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
    PutLe16(p, v);
    PutLe16(p + 2, v >> 16);
}
inline bool AllZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

struct Clock {
    uint64_t (*nowUs)(void* ctx) = nullptr;
    void* ctx = nullptr;
    uint64_t Now() const;
};

// ---- FAT volume image ------------------------------------------------------------------------

struct VolumeImage {
    std::map<uint64_t, Sector> sectors;  // absent sectors read as zeros
    uint64_t totalSectors = 0;           // whole device, partition table included
    bool hasIoFile = false;
    uint64_t ioOffset = 0;  // byte offset of SMART_IO.CRD's data
    uint64_t ioSize = 0;
};

bool BuildFatImage(const VolumeConfig& config, VolumeImage* image);
void ReadSectors(const VolumeImage& image, uint64_t offset, uint8_t* out, size_t length);
void WriteSectors(VolumeImage* image, uint64_t offset, const uint8_t* data, size_t length);

// ---- Smart card (ISO 7816-4) -----------------------------------------------------------------

struct CardFile {
    uint16_t fid = 0;
    int parent = -1;  // index into CardModel::files; -1 for the MF
    bool dedicated = false;
    std::vector<uint8_t> aid;   // DFs selectable by name
    std::vector<uint8_t> data;  // transparent EFs
};

struct CardModel {
    std::vector<CardFile> files;  // [0] is the MF
    int currentDf = 0;
    int currentEf = -1;
    uint64_t prngState = 0;
    uint64_t prngWord = 0;
    int prngBytesLeft = 0;
};

void InitCardModel(CardModel* card, const CardConfig& config);
void ResetCardModel(CardModel* card);  // selection back to the MF; file contents kept
// Runs one command APDU; returns response data followed by SW1 SW2, never longer than
// maxResponse (which is at least 2).
std::vector<uint8_t> ProcessApdu(CardModel* card, const uint8_t* apdu, size_t length,
                                 size_t maxResponse);

// ---- APDU frames per IO type -----------------------------------------------------------------

struct ResponseFields {
    uint8_t state = 0;
    uint8_t status = 0;
    uint16_t sequence = 0;
    uint32_t pid = 0;
};

// Marker and ResponseHeader; the rest of the sector is left as it is.
void FillResponseHeader(uint8_t* sector, const ResponseFields& fields, uint16_t dataLength);

// One family of APDU frames. decode reads the frame that starts at sectors[0] (count whole
// sectors as written from there, the first with its write marker), sets *consumed to the sectors
// the frame occupies and yields the APDU, or returns a nonzero controller status. A consumed
// larger than count means the frame is not complete yet; the result is then meaningless. encode
// turns a raw response (possibly empty, for refusals) into response sectors: one sector, the
// pieces in order (streamed), or one block.
struct FrameCodec {
    uint8_t family;      // IO type whose cards speak this frame
    size_t maxResponse;  // raw response bytes a response can carry
    bool streamed;       // the answer's sectors are pieces offered one by one
    uint8_t (*decode)(const uint8_t* sectors, size_t count, size_t* consumed,
                      std::vector<uint8_t>* apdu);
    void (*encode)(const ResponseFields& fields, const std::vector<uint8_t>& response,
                   std::vector<uint8_t>* sectors);
};

// Codec for the command header at block (the 16 bytes behind the marker) sent to a card with
// this CardStateByte, or null. Type-4 frames are read in the layout of the card's variant.
const FrameCodec* FindFrameCodec(const uint8_t* block, uint8_t stateByte);

// IO type a card with this CardStateByte exchanges APDUs in.
uint8_t FamilyOfState(uint8_t stateByte);

// ---- Card controller -------------------------------------------------------------------------

// The card's part of a command when a back end stands behind the controller: made under the
// medium's lock, run without it (so that the medium stays usable and polls see busy), and turned
// into the answer under the lock again, unless a later command took the mailbox meanwhile.
struct CardJob {
    enum class Kind { kColdReset, kWarmReset, kApdu };
    Kind kind = Kind::kApdu;
    const CardBackEnd* backEnd = nullptr;
    const FrameCodec* codec = nullptr;  // kApdu: the frame family of the answer
    std::vector<uint8_t> apdu;
    uint64_t serial = 0;
    bool ok = false;            // result: the back end did it
    std::vector<uint8_t> data;  // result: ATR or response
};

struct Controller {
    CardConfig config;
    CardKnobs knobs;
    CardModel card;
    uint8_t state = 0;
    bool primed = false;
    uint32_t primingSeen = 0;
    bool longMode = false;
    uint32_t coldResets = 0;
    uint32_t warmResets = 0;
    uint32_t recoveries = 0;
    uint32_t resetCommands = 0;

    // Card jobs made by the last write and not yet taken; the answer waits for the one with
    // jobSerial while awaitingCard, and echoes awaitedFields: those of its command, or of a
    // recovery command that came while the card worked on a type-4 APDU.
    std::vector<CardJob> jobs;
    uint64_t jobSerial = 0;
    bool awaitingCard = false;
    bool awaitingType4Apdu = false;
    ResponseFields awaitedFields;

    // kReceiving: a frame came in part; kPending: busy until the answer is ready.
    enum class Phase { kIdle, kReceiving, kPending, kAnswered };
    Phase phase = Phase::kIdle;
    ResponseFields pending;  // echo fields of the command being answered

    // The frame received so far, while kReceiving.
    std::vector<uint8_t> partial;
    size_t partialNeed = 0;  // sectors
    MailboxKind partialMailbox = MailboxKind::kFile;
    uint64_t partialOffset = 0;

    // The answer: entries offered in turn, each a whole number of sectors. Streamed answers
    // have one sector per entry and a poll shows as many entries as it reads.
    std::vector<std::vector<uint8_t>> offers;
    bool streamed = false;
    size_t cursor = 0;          // first entry of the view
    size_t shown = 0;           // sectors of the view read since the last poll
    std::vector<uint8_t> view;  // what the mailbox shows from its first sector on
    uint32_t busyLeft = 0;
    uint64_t readyAtUs = 0;

    // Raw response of the last APDU run in a type-4 frame, for kRecoveryApdu.
    bool hasLastResponse = false;
    std::vector<uint8_t> lastResponse;

    std::vector<CommandRecord> log;
};

void InitController(Controller* ctl, const CardConfig& config, const CardKnobs& knobs);
// Called after data was stored at mailbox offset (the bytes are passed again).
void ControllerOnWrite(Controller* ctl, const Clock& clock, MailboxKind mailbox, uint64_t offset,
                       const uint8_t* data, size_t length);
// After a write: takes the next card job (false: none), runs it (without the medium's lock),
// and makes the answer of its command from the result.
bool TakeCardJob(Controller* ctl, CardJob* job);
void RunCardJob(CardJob* job);
void FinishCardJob(Controller* ctl, const Clock& clock, CardJob* job);
// Called with buffer already holding the stored bytes; lays the controller's view over them.
void ControllerOnRead(Controller* ctl, const Clock& clock, uint64_t offset, uint8_t* buffer,
                      size_t length);

}  // namespace briqsim::internal
