// SPDX-License-Identifier: BSD-3-Clause
// Finds out whether a card controller answers behind an opened I/O area, and
// primes the I/O area of type-4 cards that ask for it.
#ifndef KOLV_DEVICE_PROBE_H
#define KOLV_DEVICE_PROBE_H

#include <stdint.h>

#include "platform/platform.h"

// One probe: the 0xFD command, its reply decoded into *cardActive and
// *ioType (set also when a later step fails). While listing (connecting
// zero) a variant card must name "SMART_IO.CRD"; while connecting an
// unprimed variant card is primed.
int ProbeCardOnce(HANDLE handle, int connecting, int accessMode, uint32_t ioOffset, int* cardActive,
                  uint32_t* ioType);

// The retry plan: one attempt and a 500 ms pause after a failure when
// connecting, two attempts 20 ms apart when listing.
int ProbeCard(HANDLE handle, int connecting, int accessMode, uint32_t ioOffset, int* cardActive,
              uint32_t* ioType);

// The priming run: 11 'B' commands at steps of 512 bytes (1024 for variant
// 0x20), each polled at the base of the I/O area.
int PrimeIoArea(HANDLE handle, int accessMode, uint32_t ioOffset, uint32_t variant);

#endif  // KOLV_DEVICE_PROBE_H
