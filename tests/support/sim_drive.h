// SPDX-License-Identifier: BSD-3-Clause
// Puts a simulated card behind a drive letter of the stand-in's in-process
// drive map: CreateFileA on the drive's files or raw volume reaches the model.
#ifndef KOLV_TESTS_SIM_DRIVE_H
#define KOLV_TESTS_SIM_DRIVE_H

#include <stdint.h>

#include <mutex>
#include <vector>

#include "briq_sim.h"

struct SimVolumeWrite {
    uint64_t offset;
    uint32_t size;
};

struct SimDrive {
    briqsim::Medium* medium = nullptr;
    char letter = 0;
    // Every write asked of the raw volume, in order, whether the medium took
    // it or not.
    std::mutex writesLock;
    std::vector<SimVolumeWrite> volumeWrites;
};

// The medium runs on the stand-in's clock (virtual when the test switched it
// on). Null when the medium cannot be built.
SimDrive* AttachSimCard(char letter, const briqsim::MediumConfig& config);
// Removes the letter from the drive map and destroys the medium.
void DetachSimCard(SimDrive* drive);

// A configuration for a card of the given CardStateByte, FAT32 unless told.
briqsim::MediumConfig SimConfig(uint8_t stateByte, briqsim::FatKind fat = briqsim::FatKind::kFat32,
                                bool partitioned = false);

// The card's echo APDU with n data bytes (short form up to 255, extended
// beyond) and Le; the card answers the data and 90 00.
std::vector<uint8_t> EchoApdu(uint32_t n);

#endif  // KOLV_TESTS_SIM_DRIVE_H
