// SPDX-License-Identifier: BSD-3-Clause
// Simulated memory card: the storage a host sees (a raw FAT volume and a root directory of files)
// with a card controller behind its mailboxes and an ISO 7816-4 smart card behind the controller.
//
// All functions are thread-safe; one medium may be shared by any number of threads. No function
// throws; results are Result values returned as int.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace briqsim {

enum Result : int {
    kOk = 0,
    kNotFound = 1,        // no such file, or no SMART_IO.CRD on the volume
    kExists = 2,          // create of a file that already exists
    kWriteProtected = 3,  // the medium is write-protected
    kIoError = 4,         // the medium was removed, or memory ran out
    kInvalid = 5,         // bad argument (null pointer, bad name, stale file id)
};

constexpr size_t kSectorSize = 512;
constexpr char kWriteMarker[] = "IO*WRITE*HEADER*";  // 16 bytes, no terminator on the wire
constexpr char kResponseMarker[] = "RESPONSE*FROM*IO";
constexpr char kFileMailboxName[] = "KOLV_IO.CRD";     // in the root directory, any case
constexpr char kVolumeMailboxName[] = "SMART_IO.CRD";  // in the FAT root directory

// Command codes (byte 3 of the command header). What the controller does with them:
//   0xFD  reply data = firmware bytes (on variant 0x10/0x20 cards at least 20 bytes, with the I/O
//         file name at data bytes 8-19 = sector bytes 40-51); bytes 29-30 = priming indicator.
//         With byte 12 = 'B' it is a priming write; CardConfig::primingWrites of them prime the
//         card, and that reply already shows the primed indicator.
//   0xFE  reply data = flash id.   0xFF  status = controllerResetStatus; long-command mode off.
//   0xEC (selector 0) / 0xEE (selector 1), payload FF FF FF = long-command mode on,
//         00 40 00 = off.
//   0x01  status = coldResetStatus; only when that is 0 is the card reset (state byte per
//         stateAfterReset, selection back to the MF), and the reply data is the ATR.
//   0x40 (payload 0x41) resets the card like 0x01 without ATR; 0x41 (payload 0x27) only
//         acknowledges.
//   0x08, 0x45/0x46, 0x48  APDU frames of IO types 1, 2, 3; refused with kStatusWrongFamily
//         unless the card's raw type code maps to that IO type. On an inactive card the APDU is
//         not run and the reply (status 0, no response bytes) has bit 7 of the state byte clear.
//         A type-2 'E' frame of declared length 7 reaches the card as a 4-byte APDU.
//   0x00 with frame kind 0xC0 (selector 1)  APDU frames of IO type 4, read in the layout of the
//         card's variant: the base stream of 256-byte pieces (APDUs up to 4092 bytes, answers
//         up to 4096), the 0x10 stream of aligned 480-byte chunks (4092 / 4320), or the 0x20
//         word-reversed block with the marker in its first sector only (8704 / 8671). A longer
//         APDU is refused with kStatusBadHeader (0x20 block length) or kStatusBadFrame (stream
//         length) and never reaches the card; a longer answer is refused whole with
//         kStatusAnswerTooLong, as in the frames of types 1 to 3 (never cut: the host would take
//         its last data bytes for the status word). Base and 0x10
//         answers are pieces, one per sector, offered to successive polls (see CardKnobs); a 0x20
//         answer is one block shown from the first sector on every poll. A type-4 frame sent to
//         a card of another IO type is refused with kStatusWrongFamily.
//         The one-byte APDU kRecoveryApdu in any type-4 frame is not run: the controller sends
//         again the answer of the last APDU the card ran in a type-4 frame (with the recovery
//         command's sequence number and process id, refused as above when too long), as often as it
//         is asked. While a card back end still works on a type-4 APDU, the recovery command
//         waits for that APDU's answer and is answered with it. Without such an answer (none
//         yet, or a reset since) the byte goes to the card, which refuses it with 67 00. An
//         inactive card answers it like any APDU.
// A command is answered once all of its sectors are written. They may come in one write or in
// several writes that continue each other sector by sector; until the last arrives, polls are
// busy, and a write anywhere else ends the frame with kStatusBadFrame. Reads of the mailbox's
// first sector are polls: they show the busy reply or the answer, which stays until the next
// command or until ordinary data is written over the first sector. Sectors of other data are
// not commands and are neither answered nor logged.
enum CommandCode : uint8_t {
    kCmdColdReset = 0x01,
    kCmdApduType1 = 0x08,
    kCmdWarmReset1 = 0x40,
    kCmdWarmReset2 = 0x41,
    kCmdApduType2E = 0x45,  // no response data expected
    kCmdApduType2F = 0x46,  // response data expected
    kCmdApduType3 = 0x48,
    kCmdLongModeType1 = 0xEC,
    kCmdLongMode = 0xEE,
    kCmdFirmware = 0xFD,  // also the probe; byte 12 = 'B' makes it a priming write
    kCmdFlashId = 0xFE,
    kCmdControllerReset = 0xFF,
};

// Status byte (response byte 19). 0x00, 0x60 and 0xE0 are what hosts interpret; the 0x8x values
// are this controller's own refusals.
enum ControllerStatus : uint8_t {
    kStatusDone = 0x00,
    kStatusBusy = 0x60,
    kStatusColdResetPending = 0xE0,  // cold reset not completed: the host follows with 0x40
    kStatusUnknownCommand = 0x81,    // code unknown, or a frame family not modelled yet
    kStatusBadHeader = 0x82,         // selector, frame kind, reserved, parameter or length field
    kStatusBadFrame = 0x83,          // payload layout wrong, or bytes behind it not zero
    kStatusWrongFamily = 0x84,       // APDU frame of another IO type than the card's
    kStatusBadParameter = 0x85,      // payload value not understood (long mode, warm reset)
    kStatusCardFailed = 0x86,        // the card back end failed a reset (no answer-to-reset)
    kStatusAnswerTooLong = 0x87,     // the card's answer is longer than the APDU frame carries
};

// An answer-to-reset has TS (3B direct, 3F inverse convention), T0 and at most 31 more bytes.
constexpr size_t kMaxAtrLength = 33;
bool IsPlausibleAtr(const uint8_t* atr, size_t length);

// CardStateByte: bit 7 active, bits 4-6 variant (0x10, 0x20), bits 0-3 raw type code
// (0 or 2: IO type 1, 1: type 2, 3: type 3, 6: type 4).
constexpr uint8_t MakeCardState(bool active, uint8_t variant, uint8_t rawType) {
    return static_cast<uint8_t>((active ? 0x80 : 0) | (variant & 0x70) | (rawType & 0x0F));
}

// The smart card's echo instruction: answers its command data unchanged, then 90 00.
constexpr uint8_t kEchoCla = 0x80;
constexpr uint8_t kEchoIns = 0x10;

// One-byte APDU with which a host asks a type-4 card for its last answer again.
constexpr uint8_t kRecoveryApdu = 0x37;

// File tree of the smart card: MF 3F00 holding EF 2F00 (32 bytes, kCardMfEfText padded with
// zeros) and the application DF 7F10 (AID below), which holds the transparent EF 0101 of
// CardConfig::efSize bytes whose byte i is initially (i * 31 + 7) & 0xFF.
constexpr uint16_t kMfFid = 0x3F00;
constexpr uint16_t kMfEfFid = 0x2F00;
constexpr uint16_t kAppDfFid = 0x7F10;
constexpr uint16_t kAppEfFid = 0x0101;
constexpr char kCardMfEfText[] = "KOLV SIMULATED CARD";
constexpr uint8_t kDefaultAid[] = {0xF0, 'K', 'O', 'L', 'V', 'S', 'I', 'M'};

enum class FatKind { kFat16, kFat32 };

struct VolumeConfig {
    FatKind fat = FatKind::kFat32;
    bool partitioned = false;        // MBR in front; the first partition starts at sector 8192
    uint32_t fsSectors = 0;          // file-system size; 0 = 64 MiB (FAT32) or 16 MiB (FAT16)
    uint8_t sectorsPerCluster = 0;   // 0 = 1 (FAT32) or 4 (FAT16)
    bool withIoFile = true;          // false: the root directory has no SMART_IO.CRD
    uint32_t ioFileSize = 0x7F000;   // at least 64 KiB is sensible; clusters are contiguous
    bool ioFileLongName = false;     // long-name entry "SMART_IO.CRD" + short alias "SMART_~1CRD"
    uint32_t rootFillerEntries = 0;  // deleted entries in front of the file's entry
    // FAT16 root-directory entries; 0 = 512. Any count: the directory takes whole sectors.
    uint16_t rootEntryCount = 0;
};

// A card application behind the controller in place of the built-in ISO card. The controller
// frames, refuses and shapes exactly as it does for the built-in card; only the card's own work
// goes here. The calls are made by the thread whose write completed the command, without the
// medium's lock: meanwhile the medium stays usable and polls of the mailbox are answered busy.
// Each call must end (fail) within its own time limit rather than wait for ever; a command
// written meanwhile replaces the one the card works on, whose result is then dropped.
struct CardBackEnd {
    void* ctx = nullptr;
    // Cold reset (0x01): power the card up again and give its answer-to-reset. false: the card
    // is missing or failed, and so is an answer-to-reset IsPlausibleAtr refuses; the controller
    // then answers with kStatusCardFailed.
    bool (*coldReset)(void* ctx, std::vector<uint8_t>* atr) = nullptr;
    // Warm reset (0x40). false: as for a cold reset.
    bool (*warmReset)(void* ctx) = nullptr;
    // One command APDU, passed unchanged; *response gets the card's answer (data and SW1 SW2)
    // unchanged. false: the card failed or went away; the APDU is answered with 6F 00. An answer
    // longer than the command's frame carries is refused with kStatusAnswerTooLong.
    bool (*transmit)(void* ctx, const uint8_t* apdu, size_t length,
                     std::vector<uint8_t>* response) = nullptr;
};

struct CardConfig {
    uint8_t stateByte = MakeCardState(true, 0, 0);  // CardStateByte at power-up
    std::vector<uint8_t> atr;       // empty = a 14-byte default; sent as given (up to 480 bytes)
    std::vector<uint8_t> firmware;  // 0xFD data; empty = "SIM 1.00"
    std::vector<uint8_t> flashId;   // 0xFE data; empty = 6 default bytes
    std::string ioFileName = kVolumeMailboxName;        // probe reply bytes 40-51 on variant cards
    std::array<uint8_t, 2> unprimedIndicator = {0, 0};  // probe reply bytes 29-30 before priming
    std::array<uint8_t, 2> primedIndicator = {0x50, 0x01};  // and after it
    bool primed = false;
    uint32_t primingWrites = 11;  // priming writes that complete the run
    uint64_t challengeSeed = 1;   // GET CHALLENGE: splitmix64 stream, each output little-endian
    std::vector<uint8_t> aid;     // empty = kDefaultAid
    uint32_t efSize = 300;        // EF 0101
    // Null: the built-in ISO card. Otherwise the card application behind the controller, which
    // must outlive the medium; the cold-reset ATR then comes from it (atr above is not used).
    const CardBackEnd* backEnd = nullptr;
};

// One sector of a type-4 answer as offered to polls; see CardKnobs::offering.
struct OfferedSector {
    uint32_t piece = 0;  // 1 = first piece of the answer; 0 = a sector without a piece
    uint8_t status = 0;  // status byte of a sector without a piece (kStatusBusy, an error, 0)
};
constexpr OfferedSector OfferPiece(uint32_t piece) {
    return {piece, 0};
}
constexpr OfferedSector OfferStatus(uint8_t status) {
    return {0, status};
}

// Behaviour that tests flip between commands. The knobs up to noController apply to every IO
// type (on type-4 answers: forcedStatus and the ids go into every piece, or the block's header;
// busy replies and the delay come before the first piece); those behind it to type-4 answers.
//
// How type-4 answers are served: an answer is a list of offered sectors (by default its pieces
// in order; a 0x20 answer is one entry, the block). On base and 0x10 cards a poll that reads k
// sectors shows k entries from a cursor on, and the next poll goes on behind the last sector
// read since the previous poll (reads of further sectors without the first count too); when the
// list is used up, polls start over from its first entry, so pieces a host skipped are offered
// again. Sectors behind the end of the list read as stored. On 0x20 cards each poll shows one
// entry from the first sector on (a piece entry: the block), then the next, also in turn.
struct CardKnobs {
    uint32_t busyReplies = 0;    // busy reads of the first sector before each answer
    uint64_t answerDelayUs = 0;  // virtual time before each answer is ready (reads give busy)
    int forcedStatus = -1;       // >= 0: status byte of every answer
    std::optional<uint32_t> answerPid;       // process id put into answers instead of the echo
    std::optional<uint16_t> answerSequence;  // sequence number put into answers instead
    std::optional<uint16_t> answerLength;    // data length put into answer headers instead
    bool neverAnswer = false;                // the mailbox keeps showing what was written
    bool alwaysBusy = false;                 // every read of the first sector is busy
    uint8_t coldResetStatus = 0;             // e.g. kStatusColdResetPending; nonzero: no reset done
    uint8_t controllerResetStatus = 0;       // status of 0xFF
    int stateAfterReset = -1;  // CardStateByte after a reset; -1 = current byte with bit 7 set
    // No controller behind the mailboxes: writes are stored as data (no command is seen or
    // logged, any answer is forgotten) and reads return what is stored.
    bool noController = false;

    // Non-empty: the entries a type-4 answer offers, in this order, instead of its pieces in
    // order. A piece may be listed twice (repeated) or not at all (dropped, so the answer never
    // completes); pieces the answer does not have are left out; status entries are sectors with
    // the response marker, that status and no piece (on a 0x20 card a status-0 entry reads as
    // an empty answer). An answer left with no entry is idle.
    std::vector<OfferedSector> offering;
    // The answer never completes. Base and 0x10 cards offer one sector with status 0 and no
    // piece, which gives a reader no progress; a 0x20 card, which has no pieces, stays busy.
    bool stayIdle = false;
    // How many more type-4 answers offering and stayIdle shape: -1 = all; n > 0 counts down
    // with each answer they shape (recovery answers included), so 1 spoils the next one only.
    int shapedAnswers = -1;
};

struct MediumConfig {
    VolumeConfig volume;
    CardConfig card;
    CardKnobs knobs;
    bool writeProtected = false;
    // Virtual clock in microseconds; null = steady clock. Called with the medium's lock held,
    // so it must not call into the medium.
    uint64_t (*nowUs)(void* ctx) = nullptr;
    void* clockCtx = nullptr;
};

struct Medium;

// Builds the volume image and the card. Null when the FAT geometry is impossible (cluster count
// outside the FAT type's range, file larger than the volume).
Medium* CreateMedium(const MediumConfig& config);
void DestroyMedium(Medium* medium);

// --- Raw volume -----------------------------------------------------------------------------
// Byte-addressed; any offset and length. done (may be null) receives the bytes moved, which
// stop at the end of the volume.
uint64_t VolumeSize(Medium* medium);
int VolumeRead(Medium* medium, uint64_t offset, void* buffer, size_t length, size_t* done);
int VolumeWrite(Medium* medium, uint64_t offset, const void* data, size_t length, size_t* done);
// Byte offset and size of SMART_IO.CRD's data in the raw volume; kNotFound without the file.
int MailboxOffsetInVolume(Medium* medium, uint64_t* offset, uint64_t* size);

// --- Root directory view --------------------------------------------------------------------
// Names are plain root-directory names compared ignoring case; one leading '\' or '/' is
// dropped. Attributes: 0x1 read-only, 0x2 hidden, 0x4 system, 0x20 archive (others ignored;
// read-only is stored, not enforced). A file id stays valid until its file is deleted.
using FileId = uint32_t;
constexpr uint32_t kAttrReadOnly = 0x1;
constexpr uint32_t kAttrHidden = 0x2;
constexpr uint32_t kAttrSystem = 0x4;
constexpr uint32_t kAttrArchive = 0x20;

struct FileInfo {
    std::string name;
    uint64_t size = 0;
    uint32_t attributes = 0;
};

// create: make a new empty file (kExists if there is one), attributes | archive; otherwise open
// an existing one (kNotFound).
int FileOpen(Medium* medium, const char* name, bool create, uint32_t attributes, FileId* id);
int FileRead(Medium* medium, FileId id, uint64_t offset, void* buffer, size_t length, size_t* done);
// Writes past the end grow the file (the gap reads as zeros).
int FileWrite(Medium* medium, FileId id, uint64_t offset, const void* data, size_t length,
              size_t* done);
int FileSize(Medium* medium, FileId id, uint64_t* size);
int FileSetSize(Medium* medium, FileId id, uint64_t size);
int FileGetAttributes(Medium* medium, const char* name, uint32_t* attributes);
int FileSetAttributes(Medium* medium, const char* name, uint32_t attributes);
int FileDelete(Medium* medium, const char* name);
int FileList(Medium* medium, std::vector<FileInfo>* files);  // in creation order

// --- Medium knobs ---------------------------------------------------------------------------
// Write protection: create, write, set size, set attributes, delete and volume writes fail
// with kWriteProtected, except writes that lie wholly in a mailbox (an existing KOLV_IO.CRD, or
// SMART_IO.CRD's data on the volume): the controller still takes those. A removed medium fails
// every file and volume call with kIoError.
int SetWriteProtected(Medium* medium, bool on);
int SetMediumRemoved(Medium* medium, bool removed);

// --- Card -----------------------------------------------------------------------------------
enum class MailboxKind { kFile, kVolume };

struct CommandRecord {
    MailboxKind mailbox = MailboxKind::kFile;
    uint64_t offset = 0;  // within the mailbox
    std::array<uint8_t, kSectorSize> sector{};
    bool longCommandMode = false;  // the mode in force when the sector arrived
};

struct CardStatus {
    uint8_t stateByte = 0;
    bool primed = false;
    uint32_t primingWritesSeen = 0;
    bool longCommandMode = false;
    uint32_t coldResets = 0;     // completed ones
    uint32_t warmResets = 0;     // 0x40 commands answered
    uint32_t recoveries = 0;     // answers sent again for kRecoveryApdu
    uint32_t resetCommands = 0;  // 0x01 and 0x40 commands received, whether they reset or not
};

int SetCardKnobs(Medium* medium, const CardKnobs& knobs);
int GetCardKnobs(Medium* medium, CardKnobs* knobs);
int SetCardStateByte(Medium* medium, uint8_t stateByte);  // e.g. make the card inactive
int GetCardStatus(Medium* medium, CardStatus* status);
// Every sector of every command received (the unmarked sectors of a 0x20 block included), in
// order of arrival.
int GetCommandLog(Medium* medium, std::vector<CommandRecord>* log);
int ClearCommandLog(Medium* medium);

}  // namespace briqsim
