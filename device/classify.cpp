// Drive classification and the removable-drive list.
#include "classify.h"

#include "briq.h"
#include "frame/frame.h"

namespace {

// Room for the longest list many times over (23 names of 3 bytes + 1).
constexpr uint32_t kListArea = 858;

}  // namespace

// Starts from "candidate" and lets each test clear the flag, with the letter test first so that
// A:, B: and C: are settled without touching the drive.
int ClassifyDrive(const char* driveName, int32_t* isCandidate) {
    if (driveName == nullptr || isCandidate == nullptr) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    *isCandidate = 1;
    char letter = driveName[0];
    if (letter == 'A' || letter == 'a' || letter == 'B' || letter == 'b' || letter == 'C' ||
        letter == 'c') {
        *isCandidate = 0;
        return BRIQ_OK;
    }

    // The volume and drive type queries need a root path with its trailing backslash, such as
    // "E:\".
    char root[10] = {0};
    root[0] = letter;
    root[1] = ':';
    root[2] = '\\';

    // A volume that cannot be queried (no medium) stays a candidate.
    DWORD maxComponent = 0;
    DWORD flags = 0;
    char fileSystem[30] = {0};
    if (osGetVolumeInformationA(root, nullptr, 0, nullptr, &maxComponent, &flags, fileSystem,
                                sizeof fileSystem) &&
        os_strnicmp(fileSystem, "NTFS", 4) == 0) {
        *isCandidate = 0;
        return BRIQ_OK;
    }

    char systemDirectory[260] = {0};
    osGetSystemDirectoryA(systemDirectory, sizeof systemDirectory);
    // Compares one character without regard to case, so "d:" matches a system directory on "D:\".
    if (os_strnicmp(driveName, systemDirectory, 1) == 0) {
        *isCandidate = 0;
        return BRIQ_OK;
    }

    if (osGetDriveTypeA(root) == DRIVE_CDROM) {
        *isCandidate = 0;
    }
    return BRIQ_OK;
}

extern "C" int32_t BRIQAPI BRIQListRemovableDrives(char* buffer, uint32_t* size, int32_t* count) {
    SetLibraryErrorMode();
    if (size == nullptr || count == nullptr) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    *count = 0;
    char* list = static_cast<char*>(AllocZeroed(kListArea));
    if (list == nullptr) {
        return BRIQ_ERR_NO_MEMORY;
    }
    DWORD mask = osGetLogicalDrives();
    uint32_t used = 0;
    // Bit 0 of the mask stands for A:, so the scan starts at C:, which ClassifyDrive then turns
    // down.
    for (int i = 2; i <= 25; ++i) {
        if ((mask & (1u << i)) == 0) {
            continue;
        }
        char name[8] = {0};
        oswsprintfA(name, "%c:", 'A' + i);
        int32_t candidate = 0;
        ClassifyDrive(name, &candidate);
        if (candidate) {
            // Copies two characters and the terminating zero, so names lie back to back.
            memcpy(list + used, name, 3);
            used += 3;
            ++*count;
        }
    }
    // The extra byte is a zero from the cleared block and ends the list: D: and F: give 6 + 1 = 7
    // bytes, no drives give 1. The count is already set even when delivery fails.
    int result = DeliverSized(list, used + 1, buffer, size);
    FreeBlock(list);
    return result;
}
