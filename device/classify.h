// Which drive letters may hold a card.
#ifndef KOLV_DEVICE_CLASSIFY_H
#define KOLV_DEVICE_CLASSIFY_H

#include <stdint.h>

// Sets *isCandidate to 1 unless the drive is A:, B: or C:, formatted NTFS, the
// drive of the system directory or a CD-ROM drive. Only the first character of
// driveName is used. BRIQ_ERR_INVALID_PARAMETER for a null pointer, else
// BRIQ_OK.
int ClassifyDrive(const char* driveName, int32_t* isCandidate);

#endif  // KOLV_DEVICE_CLASSIFY_H
