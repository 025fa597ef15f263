// SPDX-License-Identifier: BSD-3-Clause
// Smart-card reset: a cold reset with its answer-to-reset for cards of type
// nibble 0 and 1, a warm reset for types 2 to 4.
#ifndef KOLV_CONTROL_RESET_H
#define KOLV_CONTROL_RESET_H

#include <stdint.h>

#include "platform/platform.h"

// Longest answer-to-reset collected.
#define MAX_ANSWER_TO_RESET 64u

// The reset without locking, on the caller's channel. answer/answerLength
// follow the size rule; answerLength null reports nothing.
int ResetCardCore(HANDLE handle, int accessMode, uint32_t ioOffset, uint8_t* answer,
                  uint32_t* answerLength);

// Command 0x01. *ioType becomes the type decoded from the reply (or, for
// status 0xE0, the incoming nibble with bit 1 set). Pauses 500 ms after a
// failure.
int ColdReset(HANDLE handle, int accessMode, uint32_t ioOffset, uint32_t* ioType, uint8_t* answer,
              uint32_t* answerLength);

// Commands 0x40, and 0x41 for cards that then report type 3; 300/100/100 ms
// of pauses, 500 ms more after a failure.
int WarmReset(HANDLE handle, int accessMode, uint32_t ioOffset);

#endif  // KOLV_CONTROL_RESET_H
