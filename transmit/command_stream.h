// SPDX-License-Identifier: BSD-3-Clause
// The byte stream that carries a command APDU in the type-4 frames: 0x9F,
// the APDU length + 1 (two bytes, high first), the APDU, a zero byte.
#ifndef KOLV_TRANSMIT_COMMAND_STREAM_H
#define KOLV_TRANSMIT_COMMAND_STREAM_H

#include <stdint.h>

#define STREAM_MARK 0x9F
// Stream bytes around the APDU: the mark and the length in front, the zero
// byte behind.
#define STREAM_OVERHEAD 4u

// Byte i of the stream of the n-byte APDU command.
inline uint8_t CommandStreamByte(const uint8_t* command, uint32_t n, uint32_t i) {
    if (i == 0) {
        return STREAM_MARK;
    }
    if (i == 1) {
        return static_cast<uint8_t>((n + 1) >> 8);
    }
    if (i == 2) {
        return static_cast<uint8_t>(n + 1);
    }
    return i - 3 < n ? command[i - 3] : 0;
}

#endif  // KOLV_TRANSMIT_COMMAND_STREAM_H
