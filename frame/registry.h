// SPDX-License-Identifier: BSD-3-Clause
// The per-process registry of connected devices, keyed by handle. Every
// operation runs under the registry lock and answers BRIQ_ERR_FAILED, touching
// no output, when no record carries the handle.
#ifndef KOLV_FRAME_REGISTRY_H
#define KOLV_FRAME_REGISTRY_H

#include <stdint.h>

#include "platform/platform.h"

#define ACCESS_VOLUME 1
#define ACCESS_FILE 2

// Longest drive name a record keeps.
#define MAX_DRIVE_NAME 32

struct DeviceRecord {
    char driveName[36];
    HANDLE handle;
    HANDLE transactionLock;  // null unless a transaction is open
    uint32_t ioType;         // 0 until set
    int32_t accessMode;      // ACCESS_VOLUME or ACCESS_FILE
    uint32_t ioOffset;       // 0 in ACCESS_FILE
    DeviceRecord* next;
};

int RegisterDevice(HANDLE handle, const char* driveName, int32_t accessMode, uint32_t ioOffset);
int UnregisterDevice(HANDLE handle);
// Ends the handle's transaction as ReleaseTransactionLock does and unregisters
// it, in one registry operation, so that no transaction can be begun on the
// handle in between (its lock would stay taken with the record gone). A
// transaction that the calling thread cannot end keeps the record as it was.
int RemoveDevice(HANDLE handle);
// Size-query rule: buffer null asks for the size; the needed size is always
// written to *length.
int GetDeviceName(HANDLE handle, char* buffer, uint32_t* length);
int GetDeviceChannel(HANDLE handle, int32_t* accessMode, uint32_t* ioOffset, uint32_t* ioType);
int GetIoType(HANDLE handle, uint32_t* ioType);
int SetIoType(HANDLE handle, uint32_t ioType);
// BRIQ_ERR_FAILED when a lock is stored already (the stored one stays).
int AttachTransactionLock(HANDLE handle, HANDLE lock);
int GetTransactionLock(HANDLE handle, HANDLE* lock);
// Ends the handle's transaction in one registry operation, so that two ends
// (or an end and a disconnect) on one handle never both release the lock:
// gives up the stored lock (ReleaseOwnedLock), and only when that worked clears
// the field and closes the lock handle. A lock the calling thread does not own
// stays stored and the release's Win32 error is returned, so the thread that
// began the transaction can still end it. No stored lock: BRIQ_OK.
int ReleaseTransactionLock(HANDLE handle);

#endif  // KOLV_FRAME_REGISTRY_H
