// SPDX-License-Identifier: BSD-3-Clause
// APDU exchange for IO type 4, base variant: the command as a stream of
// 256-byte pieces in the second half of each sector, the answer reassembled
// from numbered 256-byte pieces.
#ifndef KOLV_TRANSMIT_MULTI_SECTOR_H
#define KOLV_TRANSMIT_MULTI_SECTOR_H

#include <stdint.h>

#include "transmit/exchange.h"
#include "transmit/pieces.h"

#define MAX_APDU_MULTI_SECTOR 4092u
// Longest answer the reassembly buffer holds.
#define MAX_RESPONSE_MULTI_SECTOR 4096u

// An ApduSender (see exchange.h); x->ioType must be 4 and commandLength at
// most 4092. A card that stalls without finishing its answer gives
// BRIQ_ERR_CARD_BUSY.
int SendMultiSector(const ExchangeContext* x, const uint8_t* command, uint32_t commandLength,
                    uint8_t* response, uint32_t* responseLength);

// Polls 16 sectors at a time until the numbered pieces of the answer are all
// in. buffer holds 4096 bytes; a first piece announcing more is refused with
// BRIQ_ERR_BAD_RESPONSE.
int ReadMultiSectorResponse(const ExchangeContext* x, uint32_t timeoutMs, int sequence,
                            uint8_t* buffer, uint32_t* length);

// Where the answer's numbered pieces sit in a response sector.
extern const PieceFormat kMultiSectorPieces;

#endif  // KOLV_TRANSMIT_MULTI_SECTOR_H
