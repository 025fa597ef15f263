// SPDX-License-Identifier: BSD-3-Clause
// The base type-4 exchange: the command frame of 256-byte stream pieces, and
// the answer's piece format for the shared assembly.
#include "multi_sector.h"

#include "briq.h"
#include "channel/command.h"
#include "channel/sector_io.h"
#include "frame/frame.h"
#include "transmit/command_stream.h"
#include "transmit/pieces.h"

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
const PieceFormat kMultiSectorPieces = {
    kPieceOffset, kPieceOffset, kPieceSize, kStreamHead, MAX_RESPONSE_MULTI_SECTOR, NormalSleepMs};

int ReadMultiSectorResponse(const ExchangeContext* x, uint32_t timeoutMs, int sequence,
                            uint8_t* buffer, uint32_t* length) {
    if (x == nullptr || buffer == nullptr || length == nullptr) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    return ReadPieces(x, timeoutMs, sequence, &kMultiSectorPieces, kReadSectors * SECTOR_SIZE,
                      buffer, MAX_RESPONSE_MULTI_SECTOR, length);
}

int SendMultiSector(const ExchangeContext* x, const uint8_t* command, uint32_t commandLength,
                    uint8_t* response, uint32_t* responseLength) {
    if (!CanExchange(x, command, commandLength, 0, MAX_APDU_MULTI_SECTOR, responseLength) ||
        x->ioType != 4) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    uint32_t n = commandLength;
    uint32_t streamLength = n + STREAM_OVERHEAD;
    uint32_t pieces = (streamLength + kPieceSize - 1) / kPieceSize;
    uint32_t slots = pieces == 1 ? 2 : pieces;
    uint8_t* frame;
    uint8_t* answer;
    int result = AllocTwoBlocks(slots * SECTOR_SIZE, &frame, MAX_RESPONSE_MULTI_SECTOR, &answer);
    if (result != BRIQ_OK) {
        return result;
    }
    uint16_t sequence = NextSequence();
    for (uint32_t k = 0; k < slots; ++k) {
        uint8_t* slot = frame + k * SECTOR_SIZE;
        uint32_t start = k * kPieceSize;
        uint32_t count = 0;
        if (start < streamLength) {
            count = streamLength - start < kPieceSize ? streamLength - start : kPieceSize;
        }
        BuildCommandHeader(slot, 1, 0xC0, 0, static_cast<uint16_t>(count), sequence);
        for (uint32_t i = 0; i < count; ++i) {
            slot[kSlotPayload + i] = CommandStreamByte(command, n, start + i);
        }
    }
    result = WriteIoArea(x->handle, x->accessMode, x->ioOffset, 1, frame,
                         slots * SECTOR_SIZE - MARKER_SIZE);
    uint32_t total = 0;
    if (result == BRIQ_OK) {
        result = ReadMultiSectorResponse(x, ExchangeTimeoutMs(x), sequence, answer, &total);
    }
    return EndExchange(result, frame, answer, total, response, responseLength);
}
