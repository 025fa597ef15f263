// SPDX-License-Identifier: BSD-3-Clause
// Drive classification, the removable-drive list and the verdict line.
#include "classify.h"

#include <stdio.h>

#include "briq.h"
#include "frame/frame.h"
#include "frame/log.h"

namespace {

// Room for the longest list many times over (23 names of 3 bytes + 1).
constexpr uint32_t kListArea = 858;

// One channel's part of a verdict: "no I/O file", or what refused it.
void DescribeChannel(char* out, size_t size, bool file, int result) {
    if (result == BRIQ_ERR_IO_AREA_NOT_FOUND) {
        snprintf(out, size, "%s", file ? "no I/O file" : "the volume has no SMART_IO.CRD");
        return;
    }
    BRIQ_RESULT_TEXT text = BRIQDescribeResult(result);
    // A medium without a controller gives back the probe as it was written.
    const char* what = result == BRIQ_ERR_BAD_RESPONSE ? "no card controller answered, " : "";
    snprintf(out, size, "the %s: %s%s (%s)", file ? "I/O file" : "raw volume", what, text.name,
             text.sentence);
}

}  // namespace

int ClassifyDrive(const char* driveName, int32_t* isCandidate) {
    if (driveName == nullptr || isCandidate == nullptr) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    *isCandidate = 1;
    char letter = driveName[0];
    if (letter == 'A' || letter == 'a' || letter == 'B' || letter == 'b' || letter == 'C' ||
        letter == 'c') {
        LOG(LOG_INFO, "%c: not a card device: A:, B: and C: never are", letter);
        *isCandidate = 0;
        return BRIQ_OK;
    }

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
        LOG(LOG_INFO, "%c: not a card device: formatted NTFS", letter);
        *isCandidate = 0;
        return BRIQ_OK;
    }

    char systemDirectory[260] = {0};
    osGetSystemDirectoryA(systemDirectory, sizeof systemDirectory);
    if (os_strnicmp(driveName, systemDirectory, 1) == 0) {
        LOG(LOG_INFO, "%c: not a card device: the system drive", letter);
        *isCandidate = 0;
        return BRIQ_OK;
    }

    if (osGetDriveTypeA(root) == DRIVE_CDROM) {
        LOG(LOG_INFO, "%c: not a card device: a CD-ROM drive", letter);
        *isCandidate = 0;
    }
    return BRIQ_OK;
}

void LogDriveVerdict(const char* driveName, int fileResult, int volumeResult, int result,
                     int cardActive, uint32_t ioType) {
    if (!LogEnabled(LOG_INFO)) {
        return;
    }
    const char* drive = LogString(driveName);
    if (result == BRIQ_OK) {
        LogLine(LOG_INFO, "%s a card device: IO type 0x%X, card %s, through the %s", drive, ioType,
                cardActive ? "active" : "inactive",
                volumeResult == BRIQ_OK ? "raw volume" : "I/O file");
        return;
    }
    char file[200] = {0};
    char volume[200] = {0};
    if (fileResult == BRIQ_OK || volumeResult == BRIQ_OK ||
        (fileResult == -1 && volumeResult == -1)) {
        // A channel opened (or none was tried): what followed failed.
        BRIQ_RESULT_TEXT text = BRIQDescribeResult(result);
        LogLine(LOG_INFO, "%s not a card device: the card did not come up: %s (%s)", drive,
                text.name, text.sentence);
        return;
    }
    if (fileResult != -1) {
        DescribeChannel(file, sizeof file, true, fileResult);
    }
    if (volumeResult != -1) {
        DescribeChannel(volume, sizeof volume, false, volumeResult);
    }
    LogLine(LOG_INFO, "%s not a card device: %s%s%s", drive, file,
            file[0] != '\0' && volume[0] != '\0' ? " and " : "", volume);
}

extern "C" int32_t BRIQAPI BRIQListRemovableDrives(char* buffer, uint32_t* size, int32_t* count) {
    EXPORT_CALL(call, "BRIQListRemovableDrives", "buffer=%p size=%u", buffer, LogU32(size));
    SetLibraryErrorMode();
    if (size == nullptr || count == nullptr) {
        return call.Done(BRIQ_ERR_INVALID_PARAMETER);
    }
    *count = 0;
    char* list = static_cast<char*>(AllocZeroed(kListArea));
    if (list == nullptr) {
        return call.Done(BRIQ_ERR_NO_MEMORY);
    }
    DWORD mask = osGetLogicalDrives();
    uint32_t used = 0;
    for (int i = 2; i <= 25; ++i) {
        if ((mask & (1u << i)) == 0) {
            continue;
        }
        char name[8] = {0};
        oswsprintfA(name, "%c:", 'A' + i);
        int32_t candidate = 0;
        ClassifyDrive(name, &candidate);
        if (candidate) {
            memcpy(list + used, name, 3);
            used += 3;
            ++*count;
        }
    }
    int result = DeliverSized(list, used + 1, buffer, size);
    FreeBlock(list);
    return call.Done(result);
}
