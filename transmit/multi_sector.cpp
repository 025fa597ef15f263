// The base type-4 exchange: the command frame of 256-byte stream pieces, and
// the answer's piece format for the shared assembly.
#include "multi_sector.h"

#include "briq.h"
#include "channel/command.h"
#include "channel/sector_io.h"
#include "frame/frame.h"
#include "transmit/command_stream.h"
#include "transmit/pieces.h"
#include "transmit/single_sector.h"

namespace {

constexpr uint32_t kPieceSize = 256;
constexpr uint32_t kPieceOffset = 256;  // in the sector; slot offset 240
// Frame slots begin behind the sector's marker, so offsets within a slot are smaller than sector
// offsets by the marker's size.
constexpr uint32_t kSlotPayload = kPieceOffset - MARKER_SIZE;
// One poll can bring 16 pieces, which is 16 * 256 - 3 = 4093 answer bytes. An answer of 4094 to
// 4096 bytes has a 17th piece, which has to come from a later poll.
constexpr uint32_t kReadSectors = 16;
constexpr uint32_t kStreamHead = 3;  // 0x9F and the length

}  // namespace

// The answer is a stream like the command's: its mark and length lead the
// first piece.
const PieceFormat kMultiSectorPieces = {kPieceOffset, kPieceOffset, kPieceSize, kStreamHead,
                                        MAX_RESPONSE_MULTI_SECTOR};

// *length is output only: the capacity passed on is fixed at 4096, so a smaller buffer would be
// overrun.
int ReadMultiSectorResponse(HANDLE handle, int accessMode, uint32_t ioOffset, uint32_t timeoutMs,
                            int sequence, uint8_t* buffer, uint32_t* length) {
    if (buffer == nullptr || length == nullptr) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    return ReadPieces(handle, accessMode, ioOffset, timeoutMs, sequence, &kMultiSectorPieces,
                      kReadSectors * SECTOR_SIZE, NormalSleepMs(), buffer,
                      MAX_RESPONSE_MULTI_SECTOR, length);
}

int SendMultiSector(HANDLE handle, int accessMode, uint32_t ioOffset, uint32_t ioType,
                    const uint8_t* command, uint32_t commandLength, int longCommand,
                    uint8_t* response, uint32_t* responseLength) {
    if (IsBadHandle(handle) || command == nullptr || commandLength > MAX_APDU_MULTI_SECTOR ||
        responseLength == nullptr || ioType != 4) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    uint32_t timeoutMs = longCommand == 1 ? LONG_APDU_TIMEOUT_MS : APDU_TIMEOUT_MS;
    uint32_t n = commandLength;
    // The four extra bytes are the mark, the two length bytes and the closing zero. The longest
    // command, 4092 bytes, thus makes exactly 16 pieces.
    uint32_t streamLength = n + 4;
    uint32_t pieces = (streamLength + kPieceSize - 1) / kPieceSize;
    // The frame has at least two slots. A command of up to 252 bytes fits one piece, and its
    // second slot carries just a header with a count of 0; 253 bytes make two real pieces.
    uint32_t slots = pieces == 1 ? 2 : pieces;
    uint8_t* frame = static_cast<uint8_t*>(AllocZeroed(slots * SECTOR_SIZE));
    uint8_t* answer =
        frame != nullptr ? static_cast<uint8_t*>(AllocZeroed(MAX_RESPONSE_MULTI_SECTOR)) : nullptr;
    if (answer == nullptr) {
        FreeBlock(frame);
        return BRIQ_ERR_NO_MEMORY;
    }
    uint16_t sequence = NextSequence();
    for (uint32_t k = 0; k < slots; ++k) {
        uint8_t* slot = frame + k * SECTOR_SIZE;
        uint32_t start = k * kPieceSize;
        uint32_t count = 0;
        // Keeps the unsigned subtraction from wrapping in the empty second slot, where start is
        // 256 and the stream may be shorter.
        if (start < streamLength) {
            count = streamLength - start < kPieceSize ? streamLength - start : kPieceSize;
        }
        // Every slot repeats the same sequence but has its own byte count: 300 command bytes make
        // a 304-byte stream with counts 256 and 48.
        BuildCommandHeader(slot, 1, 0xC0, 0, static_cast<uint16_t>(count), sequence);
        for (uint32_t i = 0; i < count; ++i) {
            slot[kSlotPayload + i] = CommandStreamByte(command, n, start + i);
        }
    }
    // The frame starts behind the first sector's 16-byte marker, so the write is that much shorter
    // than the slots.
    int result = WriteIoArea(handle, accessMode, ioOffset, 1, frame, slots * SECTOR_SIZE - 16);
    uint32_t total = 0;
    if (result == BRIQ_OK) {
        result = ReadMultiSectorResponse(handle, accessMode, ioOffset, timeoutMs, sequence, answer,
                                         &total);
    }
    // Only a complete answer is delivered; after an error, busy included, the caller's buffer and
    // length are left alone for another attempt.
    if (result == BRIQ_OK) {
        result = DeliverSized(answer, total, response, responseLength);
    }
    FreeBlock(frame);
    FreeBlock(answer);
    return result;
}
