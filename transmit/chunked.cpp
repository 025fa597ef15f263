#include "chunked.h"

#include "briq.h"
#include "channel/command.h"
#include "channel/sector_io.h"
#include "frame/frame.h"
#include "transmit/command_stream.h"
#include "transmit/single_sector.h"

namespace {

constexpr uint32_t kChunk = 480;  // stream bytes per command sector, answer bytes per piece
constexpr uint32_t kPayloadOffset = COMMAND_HEADER_SIZE;  // in a slot; sector offset 32
constexpr uint32_t kFirstPieceMark = 29;                  // 0x9F, then the answer's length
// Reads that saw neither a piece nor a busy sector before the card counts as
// stalled.
constexpr uint32_t kMaxIdleReads = 2;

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

struct Assembly {
    uint32_t total;     // L
    uint32_t expected;  // E
    uint32_t received;  // R
    uint32_t last;      // P
    bool awaitingFirst;
};

// Looks at one marked sector with status 0. Returns BRIQ_OK and sets
// *accepted when it took a piece, or an error that ends the poll.
int TakePiece(const uint8_t* s, uint16_t sequence, uint32_t capacity, Assembly* a,
              uint8_t* assembly, bool* accepted) {
    *accepted = false;
    if (a->awaitingFirst) {
        if (s[kFirstPieceMark] != STREAM_MARK) {
            return BRIQ_OK;
        }
        if ((s[RESPONSE_CARD_STATE] & CARD_ACTIVE) == 0) {
            return BRIQ_ERR_CARD_NOT_ACTIVE;
        }
        uint32_t total = ReadBe16(s + kFirstPieceMark + 1);
        if (ReadLe32(s + RESPONSE_PROCESS_ID) != g_library.processId ||
            ReadBe16(s + RESPONSE_SEQUENCE) != sequence) {
            return BRIQ_ERR_RESPONSE_MISMATCH;
        }
        if (total > capacity) {
            return BRIQ_ERR_BAD_RESPONSE;  // more than the answer can be
        }
        uint32_t count = total < kChunk ? total : kChunk;
        memcpy(assembly, s + RESPONSE_DATA, count);
        a->total = total;
        a->expected = (total + kChunk - 1) / kChunk;
        a->received = 1;
        a->last = 1;
        a->awaitingFirst = false;
        *accepted = true;
        return BRIQ_OK;
    }
    // An empty answer expects no later piece; taking one would write past it.
    if (a->received >= a->expected) {
        return BRIQ_OK;
    }
    if (ReadBe16(s + RESPONSE_SEQUENCE) != sequence || s[RESPONSE_LENGTH] != a->last + 1) {
        return BRIQ_OK;  // someone else's, or not the next piece: offered again later
    }
    uint32_t at = kChunk * a->last;
    uint32_t count = a->total - at < kChunk ? a->total - at : kChunk;
    memcpy(assembly + at, s + RESPONSE_DATA, count);
    ++a->received;
    ++a->last;
    *accepted = true;
    return BRIQ_OK;
}

int Exchange(HANDLE handle, int accessMode, uint32_t ioOffset, uint32_t ioType,
             const uint8_t* command, uint32_t commandLength, int longCommand, uint8_t* response,
             uint32_t* responseLength, bool special) {
    if (IsBadHandle(handle) || command == nullptr || commandLength > MAX_APDU_CHUNKED ||
        responseLength == nullptr || ioType != 4) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    uint32_t timeoutMs = longCommand == 1 ? LONG_APDU_TIMEOUT_MS : APDU_TIMEOUT_MS;
    ChunkedFrame f = FrameFor(commandLength);
    uint32_t answerSize = special ? f.size : MAX_RESPONSE_CHUNKED;
    uint32_t readSize = special ? f.size : CHUNKED_READ_SIZE;
    uint8_t* frame = static_cast<uint8_t*>(AllocZeroed(f.size));
    uint8_t* answer = frame != nullptr ? static_cast<uint8_t*>(AllocZeroed(answerSize)) : nullptr;
    if (answer == nullptr) {
        FreeBlock(frame);
        return BRIQ_ERR_NO_MEMORY;
    }
    uint16_t sequence = NextSequence();
    BuildFrame(frame, f, command, commandLength, sequence);
    int result = WriteIoArea(handle, accessMode, ioOffset, 1, frame, f.size - MARKER_SIZE);
    uint32_t total = answerSize;
    if (result == BRIQ_OK) {
        result = ReadChunkedResponse(handle, accessMode, ioOffset, timeoutMs, sequence, readSize,
                                     answer, &total);
    }
    if (result == BRIQ_OK) {
        result = DeliverSized(answer, total, response, responseLength);
    }
    FreeBlock(frame);
    FreeBlock(answer);
    return result;
}

}  // namespace

int SendChunked(HANDLE handle, int accessMode, uint32_t ioOffset, uint32_t ioType,
                const uint8_t* command, uint32_t commandLength, int longCommand, uint8_t* response,
                uint32_t* responseLength) {
    return Exchange(handle, accessMode, ioOffset, ioType, command, commandLength, longCommand,
                    response, responseLength, false);
}

int SendChunkedSpecial(HANDLE handle, int accessMode, uint32_t ioOffset, uint32_t ioType,
                       const uint8_t* command, uint32_t commandLength, int longCommand,
                       uint8_t* response, uint32_t* responseLength) {
    return Exchange(handle, accessMode, ioOffset, ioType, command, commandLength, longCommand,
                    response, responseLength, true);
}

int ReadChunkedResponse(HANDLE handle, int accessMode, uint32_t ioOffset, uint32_t timeoutMs,
                        int sequence, uint32_t readSize, uint8_t* buffer, uint32_t* length) {
    if (buffer == nullptr || length == nullptr || readSize == 0 || readSize % SECTOR_SIZE != 0) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    uint32_t capacity = *length < MAX_RESPONSE_CHUNKED ? *length : MAX_RESPONSE_CHUNKED;
    uint8_t* reads = static_cast<uint8_t*>(AllocZeroed(readSize));
    uint8_t* assembly =
        reads != nullptr ? static_cast<uint8_t*>(AllocZeroed(MAX_RESPONSE_CHUNKED)) : nullptr;
    if (assembly == nullptr) {
        FreeBlock(reads);
        return BRIQ_ERR_NO_MEMORY;
    }
    uint32_t msPerTick = HalfSleepMs();
    uint32_t ticks = timeoutMs / msPerTick;
    Assembly a = {0, 0, 0, 0, true};
    bool busy = true;
    uint32_t idle = 0;
    uint16_t seq = static_cast<uint16_t>(sequence);
    int result;
    for (;;) {
        WaitTick(msPerTick);
        if (ticks == 0) {
            result = BRIQ_ERR_IO;
            break;
        }
        --ticks;
        uint32_t got = readSize;
        result = ReadIoArea(handle, accessMode, ioOffset, 1, reads, &got);
        if (result != BRIQ_OK) {
            break;
        }
        // The flag still holds what the previous read left: a read after one
        // that saw no busy sector counts as idle.
        if (!busy) {
            ++idle;
        }
        for (uint32_t off = 0; off + SECTOR_SIZE <= got && result == BRIQ_OK; off += SECTOR_SIZE) {
            const uint8_t* s = reads + off;
            if (!IsPieceSector(s, &busy)) {
                continue;
            }
            bool accepted = false;
            result = TakePiece(s, seq, capacity, &a, assembly, &accepted);
            if (accepted && a.received >= a.expected) {
                break;
            }
        }
        if (result != BRIQ_OK) {
            break;
        }
        if (idle > kMaxIdleReads) {
            result = BRIQ_ERR_CARD_BUSY;
            break;
        }
        if (a.received != 0 && a.total != 0 && a.received >= a.expected) {
            memcpy(buffer, assembly, a.total);
            *length = a.total;
            break;
        }
    }
    FreeBlock(reads);
    FreeBlock(assembly);
    return result;
}
