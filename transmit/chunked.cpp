// SPDX-License-Identifier: BSD-3-Clause
// The variant-0x10 exchange: the command frame of 480-byte chunks, and the
// answer's piece format for the shared assembly.
#include "chunked.h"

#include "briq.h"
#include "channel/command.h"
#include "channel/sector_io.h"
#include "frame/frame.h"
#include "transmit/command_stream.h"
#include "transmit/pieces.h"

namespace {

constexpr uint32_t kChunk = 480;  // stream bytes per command sector, answer bytes per piece
constexpr uint32_t kPayloadOffset = COMMAND_HEADER_SIZE;  // in a slot; sector offset 32
constexpr uint32_t kFirstPieceMark = 29;                  // 0x9F, then the answer's length

// Frame geometry of an n-byte APDU: the n mod 4 leading stream bytes ride in
// the first header so the rest of the stream is word-aligned in the payloads.
struct ChunkedFrame {
    uint32_t lead;     // stream bytes in the first header
    uint32_t region;   // stream bytes in the payload areas, a multiple of 4
    uint32_t sectors;  // 1 to 9
    uint32_t size;     // sectors * 512
};

ChunkedFrame FrameFor(uint32_t n) {
    ChunkedFrame f;
    f.lead = n % 4;
    f.region = n + 4 - f.lead;
    f.sectors = (f.region + kChunk - 1) / kChunk;
    f.size = f.sectors * SECTOR_SIZE;
    return f;
}

void BuildFrame(uint8_t* frame, const ChunkedFrame& f, const uint8_t* command, uint32_t n,
                uint16_t sequence) {
    for (uint32_t k = 0; k < f.sectors; ++k) {
        uint8_t* slot = frame + k * SECTOR_SIZE;
        uint32_t start = k * kChunk;
        uint32_t count = f.region - start < kChunk ? f.region - start : kChunk;
        BuildCommandHeader(slot, 1, 0xC0, 0, static_cast<uint16_t>(count), sequence);
        for (uint32_t i = 0; i < count; ++i) {
            slot[kPayloadOffset + i] = CommandStreamByte(command, n, f.lead + start + i);
        }
    }
    for (uint32_t j = 0; j < f.lead; ++j) {
        frame[COMMAND_HEADER_SIZE - f.lead + j] = CommandStreamByte(command, n, j);
    }
}

// One exchange; special sizes the reads and the answer to the command's
// frame.
int Exchange(const ExchangeContext* x, bool special, const uint8_t* command, uint32_t commandLength,
             uint8_t* response, uint32_t* responseLength) {
    if (!CanExchange(x, command, commandLength, 0, MAX_APDU_CHUNKED, responseLength) ||
        x->ioType != 4) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    ChunkedFrame f = FrameFor(commandLength);
    uint32_t answerSize = special ? f.size : MAX_RESPONSE_CHUNKED;
    uint32_t readSize = special ? f.size : CHUNKED_READ_SIZE;
    uint8_t* frame;
    uint8_t* answer;
    int result = AllocTwoBlocks(f.size, &frame, answerSize, &answer);
    if (result != BRIQ_OK) {
        return result;
    }
    uint16_t sequence = NextSequence();
    BuildFrame(frame, f, command, commandLength, sequence);
    result = WriteIoArea(x->handle, x->accessMode, x->ioOffset, 1, frame, f.size - MARKER_SIZE);
    uint32_t total = answerSize;
    if (result == BRIQ_OK) {
        result = ReadChunkedResponse(x, ExchangeTimeoutMs(x), sequence, readSize, answer, &total);
    }
    return EndExchange(result, frame, answer, total, response, responseLength);
}

}  // namespace

// The answer's 0x9F and length sit in the last header bytes, so every piece
// is answer data.
const PieceFormat kChunkedPieces = {kFirstPieceMark,      RESPONSE_DATA, kChunk, 0,
                                    MAX_RESPONSE_CHUNKED, HalfSleepMs};

int SendChunked(const ExchangeContext* x, const uint8_t* command, uint32_t commandLength,
                uint8_t* response, uint32_t* responseLength) {
    return Exchange(x, false, command, commandLength, response, responseLength);
}

int SendChunkedSpecial(const ExchangeContext* x, const uint8_t* command, uint32_t commandLength,
                       uint8_t* response, uint32_t* responseLength) {
    return Exchange(x, true, command, commandLength, response, responseLength);
}

int ReadChunkedResponse(const ExchangeContext* x, uint32_t timeoutMs, int sequence,
                        uint32_t readSize, uint8_t* buffer, uint32_t* length) {
    if (x == nullptr || buffer == nullptr || length == nullptr || readSize == 0 ||
        readSize % SECTOR_SIZE != 0) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    return ReadPieces(x, timeoutMs, sequence, &kChunkedPieces, readSize, buffer, *length, length);
}
