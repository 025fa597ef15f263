// SPDX-License-Identifier: BSD-3-Clause
// Answers that a type-4 card sends as numbered pieces (base variant and
// variant 0x10): the assembly of the pieces and the poll that collects them.
// Every computation on the total a card announces, on piece numbers and on
// where a piece's bytes go lives here; a reader only says where a piece sits
// in the sector and how large it is.
#ifndef KOLV_TRANSMIT_PIECES_H
#define KOLV_TRANSMIT_PIECES_H

#include <stdint.h>

#include "transmit/exchange.h"

// Where the pieces of one answer format sit in a response sector.
struct PieceFormat {
    uint32_t markOffset;   // 0x9F and the two total bytes of the first piece
    uint32_t pieceOffset;  // a piece's bytes
    uint32_t pieceSize;    // answer-stream bytes a piece carries
    uint32_t head;         // of them, mark and total bytes in front of the first piece's data
    uint32_t maxAnswer;    // the longest answer of the format
    uint32_t (*tickMs)();  // the sleep of the tick between two reads
};

// One answer being put together. Pieces arrive in number order: piece 1
// announces the total, pieces 2, 3, ... follow until the total is in.
struct PieceAssembly {
    const PieceFormat* format;
    uint8_t* buffer;    // capacity bytes
    uint32_t capacity;  // at most format->maxAnswer
    bool started;       // piece 1 taken
    uint32_t total;     // announced by piece 1
    uint32_t expected;  // pieces the total takes
    uint32_t received;  // also the number of the last piece taken
};

void StartAssembly(PieceAssembly* a, const PieceFormat* format, uint8_t* buffer, uint32_t capacity);

// Piece 1 of sector, announcing total answer bytes: BRIQ_ERR_BAD_RESPONSE
// (nothing taken) when the total is more than the capacity.
int TakeFirstPiece(PieceAssembly* a, uint32_t total, const uint8_t* sector);

// A later piece: taken (true) only when it is the next one and the total
// still lacks it. Anything else (a repeat, a gap, a piece beyond the total,
// a number that would only match after wrapping) is left for the card to
// offer again, or ignored for good.
bool TakeLaterPiece(PieceAssembly* a, uint32_t number, const uint8_t* sector);

// Every piece the total announced is in (also for a total of 0, which has
// no answer to deliver).
bool AllPiecesIn(const PieceAssembly* a);

// Polls readSize bytes (whole sectors) at a time, one tick of the format
// apart, until the pieces of the answer to sequence are all in, and copies
// the answer to buffer (capacity bytes, at most format->maxAnswer). A card
// that stalls gives BRIQ_ERR_CARD_BUSY, running out of ticks BRIQ_ERR_IO.
int ReadPieces(const ExchangeContext* x, uint32_t timeoutMs, int sequence,
               const PieceFormat* format, uint32_t readSize, uint8_t* buffer, uint32_t capacity,
               uint32_t* length);

#endif  // KOLV_TRANSMIT_PIECES_H
