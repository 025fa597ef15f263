// SPDX-License-Identifier: BSD-3-Clause
// A mailbox for fuzzing: the platform's seek, read and write calls of one
// handle are served from the fuzzer's bytes. Reads take whole sectors in
// order; when the bytes run out, reads fail, so every reader ends.
#ifndef KOLV_FUZZ_MAILBOX_H
#define KOLV_FUZZ_MAILBOX_H

#include <stddef.h>
#include <stdint.h>

#include "platform/platform.h"

HANDLE FuzzHandle();
// Serves reads from sectors (count of 512 bytes each); the buffer must live
// until FuzzMailboxStop.
void FuzzMailboxStart(const uint8_t* sectors, size_t count);
void FuzzMailboxStop();

// Serves reads by position from a volume image (zeros beyond its end).
void FuzzVolumeStart(const uint8_t* image, size_t size);

#endif  // KOLV_FUZZ_MAILBOX_H
