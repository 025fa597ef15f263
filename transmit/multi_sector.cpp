#include "multi_sector.h"

#include "briq.h"
#include "channel/command.h"
#include "channel/sector_io.h"
#include "frame/frame.h"
#include "transmit/command_stream.h"
#include "transmit/single_sector.h"

namespace {

constexpr uint32_t kPieceSize = 256;
constexpr uint32_t kPieceOffset = 256;  // in the sector; slot offset 240
constexpr uint32_t kSlotPayload = kPieceOffset - MARKER_SIZE;
constexpr uint32_t kReadSectors = 16;
constexpr uint32_t kFirstPieceData = kPieceSize - 3;  // behind 0x9F and the length
// Reads that saw neither a piece nor a busy sector before the card counts as
// stalled.
constexpr uint32_t kMaxIdleReads = 2;

struct Assembly {
    uint32_t total;     // L
    uint32_t expected;  // E
    uint32_t received;  // R
    uint32_t last;      // P
    bool awaitingFirst;
    uint32_t filled;
};

// Looks at one marked, not-busy sector with status 0. Returns BRIQ_OK and
// sets *accepted when it took a piece, or an error that ends the poll.
int TakePiece(const uint8_t* s, uint16_t sequence, Assembly* a, uint8_t* assembly, bool* accepted) {
    *accepted = false;
    if (a->awaitingFirst) {
        if (s[kPieceOffset] != STREAM_MARK) {
            return BRIQ_OK;
        }
        if ((s[RESPONSE_CARD_STATE] & CARD_ACTIVE) == 0) {
            return BRIQ_ERR_CARD_NOT_ACTIVE;
        }
        uint32_t total = ReadBe16(s + kPieceOffset + 1);
        if (ReadLe32(s + RESPONSE_PROCESS_ID) != g_library.processId ||
            ReadBe16(s + RESPONSE_SEQUENCE) != sequence) {
            return BRIQ_ERR_RESPONSE_MISMATCH;
        }
        if (total > MAX_RESPONSE_MULTI_SECTOR) {
            return BRIQ_ERR_BAD_RESPONSE;  // more than the answer can be
        }
        uint32_t count = total < kFirstPieceData ? total : kFirstPieceData;
        memcpy(assembly, s + kPieceOffset + 3, count);
        a->filled = count;
        a->total = total;
        a->expected = (total + 3 + kPieceSize - 1) / kPieceSize;
        a->received = 1;
        a->last = 1;
        a->awaitingFirst = false;
        *accepted = true;
        return BRIQ_OK;
    }
    if (ReadBe16(s + RESPONSE_SEQUENCE) != sequence || s[RESPONSE_LENGTH] != a->last + 1) {
        return BRIQ_OK;  // someone else's, or not the next piece: offered again later
    }
    uint32_t count = a->total <= kPieceSize * a->last + kFirstPieceData
                         ? a->total + 3 - kPieceSize * a->last
                         : kPieceSize;
    // The piece lands where the stream puts it; never beyond the buffer.
    uint32_t at = kPieceSize * a->last - 3;
    if (at + count > MAX_RESPONSE_MULTI_SECTOR) {
        count = at < MAX_RESPONSE_MULTI_SECTOR ? MAX_RESPONSE_MULTI_SECTOR - at : 0;
    }
    memcpy(assembly + at, s + kPieceOffset, count);
    a->filled = at + count;
    ++a->received;
    ++a->last;
    *accepted = true;
    return BRIQ_OK;
}

}  // namespace

int ReadMultiSectorResponse(HANDLE handle, int accessMode, uint32_t ioOffset, uint32_t timeoutMs,
                            int sequence, uint8_t* buffer, uint32_t* length) {
    if (buffer == nullptr || length == nullptr) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    uint8_t* reads = static_cast<uint8_t*>(AllocZeroed(kReadSectors * SECTOR_SIZE));
    uint8_t* assembly = static_cast<uint8_t*>(AllocZeroed(MAX_RESPONSE_MULTI_SECTOR));
    if (reads == nullptr || assembly == nullptr) {
        FreeBlock(reads);
        FreeBlock(assembly);
        return BRIQ_ERR_NO_MEMORY;
    }
    uint32_t msPerTick = NormalSleepMs();
    uint32_t ticks = timeoutMs / msPerTick;
    Assembly a = {0, 0, 0, 0, true, 0};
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
        uint32_t got = kReadSectors * SECTOR_SIZE;
        result = ReadIoArea(handle, accessMode, ioOffset, 1, reads, &got);
        if (result != BRIQ_OK) {
            break;
        }
        if (!busy) {
            ++idle;
        }
        for (uint32_t off = 0; off + SECTOR_SIZE <= got && result == BRIQ_OK; off += SECTOR_SIZE) {
            const uint8_t* s = reads + off;
            if (!IsPieceSector(s, &busy)) {
                continue;
            }
            bool accepted = false;
            result = TakePiece(s, seq, &a, assembly, &accepted);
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
            result = BRIQ_OK;
            break;
        }
    }
    FreeBlock(reads);
    FreeBlock(assembly);
    return result;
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
    uint32_t streamLength = n + 4;
    uint32_t pieces = (streamLength + kPieceSize - 1) / kPieceSize;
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
        if (start < streamLength) {
            count = streamLength - start < kPieceSize ? streamLength - start : kPieceSize;
        }
        BuildCommandHeader(slot, 1, 0xC0, 0, static_cast<uint16_t>(count), sequence);
        for (uint32_t i = 0; i < count; ++i) {
            slot[kSlotPayload + i] = CommandStreamByte(command, n, start + i);
        }
    }
    int result = WriteIoArea(handle, accessMode, ioOffset, 1, frame, slots * SECTOR_SIZE - 16);
    uint32_t total = 0;
    if (result == BRIQ_OK) {
        result = ReadMultiSectorResponse(handle, accessMode, ioOffset, timeoutMs, sequence, answer,
                                         &total);
    }
    if (result == BRIQ_OK) {
        result = DeliverSized(answer, total, response, responseLength);
    }
    FreeBlock(frame);
    FreeBlock(answer);
    return result;
}
