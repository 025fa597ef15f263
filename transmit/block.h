// SPDX-License-Identifier: BSD-3-Clause
// APDU exchange for IO type 4, variant 0x20: the command in one unframed
// block of whole sectors, padded to 32-bit words with each word's bytes
// reversed; the answer read back in one block in the same form.
#ifndef KOLV_TRANSMIT_BLOCK_H
#define KOLV_TRANSMIT_BLOCK_H

#include <stdint.h>

#include "transmit/exchange.h"

#define MAX_APDU_BLOCK 8704u
#define MAX_APDU_BLOCK_SPECIAL 8208u
// The plain sender's response block, and its read size on the fast plan.
#define BLOCK_RESPONSE_SIZE 8704u
// Bytes per read on the slow plan (long commands).
#define BLOCK_SLOW_READ_SIZE 1024u
#define BLOCK_SLOW_POLLS 360u
#define BLOCK_SLOW_PAUSE_MS 500u
#define BLOCK_FAST_POLLS 60000u

// An ApduSender (see exchange.h); x->ioType must be 4 and commandLength at
// most 8704. x->longCommand 1 polls on the slow plan. Takes an answer of up to
// 8671 bytes. Never reports BRIQ_ERR_CARD_BUSY.
int SendBlock(const ExchangeContext* x, const uint8_t* command, uint32_t commandLength,
              uint8_t* response, uint32_t* responseLength);

// The same frame for commandLength up to 8208; its response block is as large
// as its command block, which bounds the answer (command block size - 33).
int SendBlockSpecial(const ExchangeContext* x, const uint8_t* command, uint32_t commandLength,
                     uint8_t* response, uint32_t* responseLength);

// Polls the start of the I/O area for the answer to sequence: sectors without
// the response marker or with a nonzero status are passed over until the
// polls run out (BRIQ_ERR_IO). Fast plan: 60000 back-to-back reads of
// *length bytes; slow plan (x->longCommand 1): 360 reads of at most 1024 bytes,
// each after a 500 ms pause, and an answer reaching past the bytes read is
// fetched with one more read of the sectors it needs. *length: in, the size
// of buffer (whole sectors); out, the answer's length n. buffer receives the
// padded answer with its words put back in order. An answer whose padded
// form does not fit buffer behind the 32-byte header is refused with
// BRIQ_ERR_BAD_RESPONSE.
int ReadBlockResponse(const ExchangeContext* x, int sequence, uint8_t* buffer, uint32_t* length);

#endif  // KOLV_TRANSMIT_BLOCK_H
