// SPDX-License-Identifier: BSD-3-Clause
// APDU exchange for IO type 4, variant 0x10: the command as a stream in
// 480-byte chunks behind each sector's header, the answer reassembled from
// numbered 480-byte pieces.
#ifndef KOLV_TRANSMIT_CHUNKED_H
#define KOLV_TRANSMIT_CHUNKED_H

#include <stdint.h>

#include "transmit/exchange.h"
#include "transmit/pieces.h"

#define MAX_APDU_CHUNKED 4092u
// Longest answer the reassembly buffer holds (nine pieces).
#define MAX_RESPONSE_CHUNKED 4320u
// What the plain sender reads per poll: nine sectors.
#define CHUNKED_READ_SIZE 4608u

// An ApduSender (see exchange.h); x->ioType must be 4 and commandLength at
// most 4092. Reads nine sectors per poll and takes an answer of up to 4320
// bytes. A card that stalls without finishing its answer gives
// BRIQ_ERR_CARD_BUSY.
int SendChunked(const ExchangeContext* x, const uint8_t* command, uint32_t commandLength,
                uint8_t* response, uint32_t* responseLength);

// The same frame, but it reads only as many sectors per poll as the command
// took and takes an answer of at most that many sectors' bytes (and at most
// 4320).
int SendChunkedSpecial(const ExchangeContext* x, const uint8_t* command, uint32_t commandLength,
                       uint8_t* response, uint32_t* responseLength);

// Polls readSize bytes (whole sectors) at a time until the numbered pieces of
// the answer to sequence are all in. *length: in, the capacity of buffer; out,
// the answer's length. A first piece announcing more than the capacity (or
// more than 4320 bytes) ends the poll with BRIQ_ERR_BAD_RESPONSE.
int ReadChunkedResponse(const ExchangeContext* x, uint32_t timeoutMs, int sequence,
                        uint32_t readSize, uint8_t* buffer, uint32_t* length);

// Where the answer's numbered pieces sit in a response sector.
extern const PieceFormat kChunkedPieces;

#endif  // KOLV_TRANSMIT_CHUNKED_H
