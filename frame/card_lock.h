// SPDX-License-Identifier: BSD-3-Clause
// The opening every card-command export shares: the handle's drive name from
// the registry, the drive's card lock, then the handle's channel.
#ifndef KOLV_FRAME_CARD_LOCK_H
#define KOLV_FRAME_CARD_LOCK_H

#include <stdint.h>

#include "platform/platform.h"

struct CardChannel {
    int32_t accessMode;
    uint32_t ioOffset;
    uint32_t ioType;
};

// On success the caller owns *lock and gives it back with ReleaseNamedLock.
// On failure nothing is held: BRIQ_ERR_FAILED for an unregistered handle, the
// lock's error, or the registry's.
int LockCard(HANDLE handle, HANDLE* lock, CardChannel* channel);

#endif  // KOLV_FRAME_CARD_LOCK_H
