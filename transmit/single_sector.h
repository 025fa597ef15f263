// SPDX-License-Identifier: BSD-3-Clause
// APDU exchange for IO types 1 to 3: one command sector, one response sector.
#ifndef KOLV_TRANSMIT_SINGLE_SECTOR_H
#define KOLV_TRANSMIT_SINGLE_SECTOR_H

#include <stdint.h>

#include "transmit/exchange.h"

// Longest APDUs that fit one sector.
#define MAX_APDU_TYPE1 480u
#define MAX_APDU_TYPE2 477u
#define MAX_APDU_TYPE3 477u
#define MIN_APDU 4u
// Most response bytes a type-3 sector holds (512 - 35).
#define MAX_RESPONSE_TYPE3 477u

// An ApduSender (see exchange.h): the type-2 frame when x->ioType is 2, else
// the type-1 frame.
int SendSingleSector(const ExchangeContext* x, const uint8_t* command, uint32_t commandLength,
                     uint8_t* response, uint32_t* responseLength);

// The same for IoType 3 (x->ioType must be 3).
int SendTypeThree(const ExchangeContext* x, const uint8_t* command, uint32_t commandLength,
                  uint8_t* response, uint32_t* responseLength);

// Polls for a type-3 response sector: sectors that are busy or lack the 0x9F
// mark are passed over. buffer holds 512 bytes; a length claim beyond what
// the sector holds is refused with BRIQ_ERR_BAD_RESPONSE.
int PollTypeThreeResponse(const ExchangeContext* x, uint32_t timeoutMs, int sequence,
                          uint8_t* buffer, uint32_t* length);

#endif  // KOLV_TRANSMIT_SINGLE_SECTOR_H
