// SPDX-License-Identifier: BSD-3-Clause
// Opening a drive's card in one of the two access modes, and connecting.
#ifndef KOLV_DEVICE_OPEN_H
#define KOLV_DEVICE_OPEN_H

#include <stdint.h>

#include "platform/platform.h"

// allowedModes bits.
#define ALLOW_VOLUME 1
#define ALLOW_FILE 2

// Size of the hidden I/O file the library creates.
#define IO_FILE_SIZE 0x7F000u
// Its name in the drive's root directory.
#define IO_FILE_NAME "KOLV_IO.CRD"

// Opens driveName's card under the drive's create-file lock: the I/O file
// first (when allowed), the raw volume second. With connect the device is
// registered and an inactive card is reset; without, the caller gets a bare
// probed handle. *handle is written only on success; nothing stays open after
// a failure, and an I/O file made by this call is deleted again when no card
// answered in either mode (one that was there before is never touched).
int OpenDevice(const char* driveName, int connect, int allowedModes, HANDLE* handle);

// The I/O file "\KOLV_IO.CRD" of devicePath ("\\.\E:"): opened, its first
// sector saved, the card probed, the sector put back when the probe fails.
int OpenFileChannel(const char* devicePath, int connecting, HANDLE* handle, int* cardActive,
                    uint32_t* ioType);

// The raw volume devicePath: opened, "SMART_IO.CRD" located, then as above.
int OpenVolumeChannel(const char* devicePath, int connecting, HANDLE* handle, uint32_t* ioOffset,
                      int* cardActive, uint32_t* ioType);

// Creates the hidden I/O file of 0x7F000 zero bytes when absent; an existing
// one with the system attribute becomes hidden + archive.
// BRIQ_ERR_WRITE_PROTECTED, BRIQ_ERR_FAILED (other creation failures),
// BRIQ_ERR_IO / BRIQ_ERR_NO_MEMORY (the new file could not be filled; it is
// deleted again), or a raw Win32 error from changing the attributes.
// With madeLock, a file made here is covered by coverLockName (the drive's
// create-file lock, which the caller holds) taken once more right after its
// creation: *madeLock then owns it, and is null when the file was there; the
// caller decides whether the file stays (RemoveIoFile) before releasing it.
// A lock that cannot be taken again fails the call (its result), the file
// deleted again.
int EnsureIoFile(const char* devicePath, const char* coverLockName, HANDLE* madeLock);

// Deletes the I/O file of devicePath: one that OpenDevice made for a drive on
// which no card answered. On Windows a file another process holds open stays.
void RemoveIoFile(const char* devicePath);

#endif  // KOLV_DEVICE_OPEN_H
