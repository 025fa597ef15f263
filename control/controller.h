// SPDX-License-Identifier: BSD-3-Clause
// The card controller's own commands.
#ifndef KOLV_CONTROL_CONTROLLER_H
#define KOLV_CONTROL_CONTROLLER_H

#include <stdint.h>

#include "platform/platform.h"

// One exchange of 0xFD (firmware version) or 0xFE (flash identification);
// the reply data under the size rule (the command is sent also when only the
// size is asked for).
int QueryControllerInfo(HANDLE handle, int accessMode, uint32_t ioOffset, uint8_t command,
                        uint8_t* buffer, uint32_t* length);

// One exchange of 0xFF; the reply data is discarded.
int SendControllerReset(HANDLE handle, int accessMode, uint32_t ioOffset);

// Switches long-command mode on (enable 1) or off: the 0xEC block for a
// type-1 card (ioType is the low nibble), the 0xEE block for any other.
// Pauses 500 ms after a failure.
int SetLongCommandMode(HANDLE handle, int accessMode, uint32_t ioOffset, uint32_t ioType,
                       int enable);

#endif  // KOLV_CONTROL_CONTROLLER_H
