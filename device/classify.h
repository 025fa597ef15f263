// SPDX-License-Identifier: BSD-3-Clause
// Which drive letters may hold a card, and the log line that says why a
// drive is a card device or not.
#ifndef KOLV_DEVICE_CLASSIFY_H
#define KOLV_DEVICE_CLASSIFY_H

#include <stdint.h>

// Sets *isCandidate to 1 unless the drive is A:, B: or C:, formatted NTFS, the
// drive of the system directory or a CD-ROM drive. Only the first character of
// driveName is used. BRIQ_ERR_INVALID_PARAMETER for a null pointer, else
// BRIQ_OK.
int ClassifyDrive(const char* driveName, int32_t* isCandidate);

// Explains in one log line (info) why driveName is or is not a card device:
// the results of its I/O-file and raw-volume channels (-1: not tried) and of
// the open as a whole, and what the probe found.
void LogDriveVerdict(const char* driveName, int fileResult, int volumeResult, int result,
                     int cardActive, uint32_t ioType);

#endif  // KOLV_DEVICE_CLASSIFY_H
