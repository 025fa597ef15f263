// SPDX-License-Identifier: BSD-3-Clause
// Assembly of numbered answer pieces and the poll that collects them (see
// pieces.h). The total is checked against the capacity once, when piece 1
// brings it; every later count and position is derived from that checked
// total, so no piece can reach past it.
#include "pieces.h"

#include <string.h>

#include "briq.h"
#include "channel/command.h"
#include "channel/sector_io.h"
#include "frame/frame.h"
#include "transmit/command_stream.h"

namespace {

// Reads that saw neither a piece nor a busy sector before the card counts as
// stalled.
constexpr uint32_t kMaxIdleReads = 2;

// Unmarked sectors are passed over; a marked busy sector sets *busy, any
// other marked sector clears it; only a marked sector with status done may
// carry a piece (the return value).
bool IsPieceSector(const uint8_t* sector, bool* busy) {
    if (memcmp(sector, kResponseMarker, MARKER_SIZE) != 0) {
        return false;
    }
    *busy = sector[RESPONSE_STATUS] == STATUS_BUSY;
    return sector[RESPONSE_STATUS] == STATUS_DONE;
}

// Looks at one piece sector. Returns BRIQ_OK and sets *taken when the sector
// added to the answer, or an error that ends the poll.
int Offer(const uint8_t* s, uint16_t sequence, PieceAssembly* a, bool* taken) {
    *taken = false;
    if (!a->started) {
        const uint8_t* mark = s + a->format->markOffset;
        if (mark[0] != STREAM_MARK) {
            return BRIQ_OK;
        }
        if ((s[RESPONSE_CARD_STATE] & CARD_ACTIVE) == 0) {
            return BRIQ_ERR_CARD_NOT_ACTIVE;
        }
        if (ReadLe32(s + RESPONSE_PROCESS_ID) != g_library.processId ||
            ReadBe16(s + RESPONSE_SEQUENCE) != sequence) {
            return BRIQ_ERR_RESPONSE_MISMATCH;
        }
        int result = TakeFirstPiece(a, ReadBe16(mark + 1), s);
        *taken = result == BRIQ_OK;
        return result;
    }
    if (ReadBe16(s + RESPONSE_SEQUENCE) != sequence) {
        return BRIQ_OK;  // someone else's
    }
    *taken = TakeLaterPiece(a, s[RESPONSE_LENGTH], s);
    return BRIQ_OK;
}

}  // namespace

void StartAssembly(PieceAssembly* a, const PieceFormat* format, uint8_t* buffer,
                   uint32_t capacity) {
    a->format = format;
    a->buffer = buffer;
    a->capacity = capacity < format->maxAnswer ? capacity : format->maxAnswer;
    a->started = false;
    a->total = 0;
    a->expected = 0;
    a->received = 0;
}

int TakeFirstPiece(PieceAssembly* a, uint32_t total, const uint8_t* sector) {
    if (a->started) {
        return BRIQ_OK;  // the first piece fixes the total once
    }
    if (total > a->capacity) {
        return BRIQ_ERR_BAD_RESPONSE;  // more than the answer can be
    }
    const PieceFormat* f = a->format;
    uint32_t room = f->pieceSize - f->head;
    memcpy(a->buffer, sector + f->pieceOffset + f->head, total < room ? total : room);
    a->total = total;
    a->expected = (total + f->head + f->pieceSize - 1) / f->pieceSize;
    a->received = 1;
    a->started = true;
    return BRIQ_OK;
}

bool TakeLaterPiece(PieceAssembly* a, uint32_t number, const uint8_t* sector) {
    if (!a->started || a->received >= a->expected || number != a->received + 1) {
        return false;
    }
    // Piece p carries the answer bytes from pieceSize * (p - 1) - head on;
    // p is at most expected, so that position lies inside the total.
    const PieceFormat* f = a->format;
    uint32_t at = f->pieceSize * a->received - f->head;
    uint32_t left = a->total - at;
    memcpy(a->buffer + at, sector + f->pieceOffset, left < f->pieceSize ? left : f->pieceSize);
    ++a->received;
    return true;
}

bool AllPiecesIn(const PieceAssembly* a) {
    return a->started && a->received >= a->expected;
}

int ReadPieces(const ExchangeContext* x, uint32_t timeoutMs, int sequence,
               const PieceFormat* format, uint32_t readSize, uint8_t* buffer, uint32_t capacity,
               uint32_t* length) {
    uint8_t* reads;
    uint8_t* assembly;
    if (AllocTwoBlocks(readSize, &reads, format->maxAnswer, &assembly) != BRIQ_OK) {
        return BRIQ_ERR_NO_MEMORY;
    }
    PieceAssembly a;
    StartAssembly(&a, format, assembly, capacity);
    uint32_t msPerTick = format->tickMs();
    uint32_t ticks = timeoutMs / msPerTick;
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
        result = ReadIoArea(x->handle, x->accessMode, x->ioOffset, 1, reads, &got);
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
            bool taken = false;
            result = Offer(s, seq, &a, &taken);
            if (taken && AllPiecesIn(&a)) {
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
        // An empty answer never completes: the card is expected to send one.
        if (AllPiecesIn(&a) && a.total != 0) {
            memcpy(buffer, assembly, a.total);
            *length = a.total;
            break;
        }
    }
    FreeBlock(reads);
    FreeBlock(assembly);
    return result;
}
