// SPDX-License-Identifier: BSD-3-Clause
#include "card_lock.h"

#include "briq.h"
#include "frame/named_lock.h"
#include "frame/registry.h"

int LockCard(HANDLE handle, HANDLE* lock, CardChannel* channel) {
    *lock = nullptr;
    char drive[MAX_DRIVE_NAME + 1] = {0};
    uint32_t length = sizeof drive;
    int result = GetDeviceName(handle, drive, &length);
    if (result != BRIQ_OK) {
        return result;
    }
    char name[LOCK_NAME_SIZE];
    result = BuildLockName(CARD_LOCK_PREFIX, drive, name);
    if (result == BRIQ_OK) {
        result = AcquireNamedLock(name, INFINITE, lock);
    }
    if (result == BRIQ_OK) {
        result =
            GetDeviceChannel(handle, &channel->accessMode, &channel->ioOffset, &channel->ioType);
    }
    // AcquireNamedLock can fail and still leave an open handle in *lock, so it is closed here;
    // null is accepted.
    if (result != BRIQ_OK) {
        ReleaseNamedLock(*lock);
        *lock = nullptr;
    }
    return result;
}
