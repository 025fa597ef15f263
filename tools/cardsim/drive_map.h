// SPDX-License-Identifier: BSD-3-Clause
// Entries of the drive map directory: x: -> the drive's root, x:: -> its raw volume, and the
// one-word files x:.type and x:.fs; x:.nomedia while the medium is removed.
#pragma once

#include <string>

namespace cardsim {

struct DriveEntry {
    char letter = 'E';
    std::string root;    // absolute path of the drive's root directory
    std::string volume;  // absolute path of the raw volume
    std::string fsName;  // "FAT32" or "FAT"
    bool noMedia = false;
};

// False (with a message) when the letter is already taken by a live entry. Stale links from a
// crashed run (pointing at nothing, or into a dead mount) do not count.
bool CheckDriveFree(const std::string& dir, char letter, std::string* error);

// Writes the entries, each by rename so that no reader sees half of one; the root link last,
// since its presence is what makes the drive appear.
bool WriteDriveEntries(const std::string& dir, const DriveEntry& entry, std::string* error);

void SetNoMedia(const std::string& dir, char letter, bool noMedia);

// Removes what WriteDriveEntries wrote; links that meanwhile point elsewhere are left alone.
void RemoveDriveEntries(const std::string& dir, const DriveEntry& entry);

}  // namespace cardsim
