// SPDX-License-Identifier: BSD-3-Clause
// The poll tick every reader waits before each read of the I/O area.
#ifndef KOLV_CHANNEL_TICK_H
#define KOLV_CHANNEL_TICK_H

#include <stdint.h>

// Microseconds per poll tick; fixed for the process.
#define POLL_INTERVAL_US 1000u

// Sleep lengths a poller derives from the tick (both at least 1 ms).
uint32_t NormalSleepMs();
uint32_t HalfSleepMs();

// Waits one poll tick, never less, measured on the performance counter: sleeps
// on a high-resolution waitable timer for most of it and spins on the counter
// for the rest. Where the timer is refused, or its wake-ups keep coming too
// late to end the tick on time, the whole tick is spun. Without a usable
// counter it sleeps sleepMs.
void WaitTick(uint32_t sleepMs);

// Forgets the late wake-ups the tick has seen, so the timer is trusted again.
void ResetTickHistory();

#endif  // KOLV_CHANNEL_TICK_H
