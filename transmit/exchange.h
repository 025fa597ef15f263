// SPDX-License-Identifier: BSD-3-Clause
// The context every APDU sender and answer reader works in (the card's
// mailbox, the IO type the sender is told, the long-command flag), the one
// sender shape, and what all senders share: the time-out the flag sets, the
// argument check, taking their two blocks and handing the answer over.
#ifndef KOLV_TRANSMIT_EXCHANGE_H
#define KOLV_TRANSMIT_EXCHANGE_H

#include <stdint.h>

#include "platform/platform.h"

// Timeouts of an exchange, in milliseconds of polling.
#define APDU_TIMEOUT_MS 60000u
#define LONG_APDU_TIMEOUT_MS 180000u

struct ExchangeContext {
    HANDLE handle;      // the I/O file, or the raw volume
    int accessMode;     // ACCESS_FILE or ACCESS_VOLUME
    uint32_t ioOffset;  // where the I/O area starts on the raw volume
    uint32_t ioType;    // what the sender is told; each sender checks its own
    int longCommand;    // 1: the long time-out (and the slow plan where a frame has one)
};

// Every sender has this shape. It sends command (commandLength bytes) and
// collects the raw answer (data, SW1 SW2) under the size rule: response null
// asks for the length only (the APDU is still sent); otherwise
// *responseLength is the capacity in and the length out
// (BRIQ_ERR_BUFFER_TOO_SMALL when short). Refused arguments
// (BRIQ_ERR_INVALID_PARAMETER) send nothing.
typedef int (*ApduSender)(const ExchangeContext* x, const uint8_t* command, uint32_t commandLength,
                          uint8_t* response, uint32_t* responseLength);

// Milliseconds an exchange polls for its answer.
inline uint32_t ExchangeTimeoutMs(const ExchangeContext* x) {
    return x->longCommand == 1 ? LONG_APDU_TIMEOUT_MS : APDU_TIMEOUT_MS;
}

// Whether a sender may start: a context with a usable handle, a command of
// minLength to maxLength bytes, and a place for the answer's length.
bool CanExchange(const ExchangeContext* x, const uint8_t* command, uint32_t commandLength,
                 uint32_t minLength, uint32_t maxLength, const uint32_t* responseLength);

// The two zeroed blocks an exchange or a reader works with (a frame and an
// answer, reads and an assembly); on BRIQ_ERR_NO_MEMORY neither is held.
int AllocTwoBlocks(uint32_t firstSize, uint8_t** first, uint32_t secondSize, uint8_t** second);

// Ends an exchange whose write and poll gave result: on BRIQ_OK the n-byte
// answer goes to the caller under the size rule; frame and answer are
// released on every path. Returns the exchange's result.
int EndExchange(int result, uint8_t* frame, uint8_t* answer, uint32_t n, uint8_t* response,
                uint32_t* responseLength);

#endif  // KOLV_TRANSMIT_EXCHANGE_H
