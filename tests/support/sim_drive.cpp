// SPDX-License-Identifier: BSD-3-Clause
#include "sim_drive.h"

#include <stdlib.h>

#include "platform/posix/testing.h"

namespace {

// Connects the drive map's file operations to the simulated medium. AttachSimCard builds a medium
// and registers kOps under a letter with the SimDrive as context; each operation then gets that
// context back, reaches the medium through M and turns the model's result into a Win32 code with
// ToWin32. An open allocates one of these records, which says whether later reads, writes and size
// queries go to the raw volume or to a file id, and Close frees it. The SimDrive must stay alive
// while its letter is mapped, because the operations use it without a check.
struct SimFile {
    bool volume;
    briqsim::FileId id;
};

DWORD ToWin32(int result) {
    switch (result) {
        case briqsim::kOk:
            return ERROR_SUCCESS;
        case briqsim::kNotFound:
            return ERROR_FILE_NOT_FOUND;
        case briqsim::kExists:
            return ERROR_FILE_EXISTS;
        case briqsim::kWriteProtected:
            return ERROR_WRITE_PROTECT;
        case briqsim::kIoError:
            return ERROR_NOT_READY;  // the medium went away
        default:
            return ERROR_INVALID_PARAMETER;
    }
}

briqsim::Medium* M(void* context) {
    return static_cast<SimDrive*>(context)->medium;
}

DWORD OpenFile(void* context, const char* name, DWORD disposition, DWORD attributes, void** file) {
    briqsim::FileId id = 0;
    int rc;
    switch (disposition) {
        case CREATE_NEW:
            rc = briqsim::FileOpen(M(context), name, true, attributes, &id);
            break;
        case OPEN_EXISTING:
            rc = briqsim::FileOpen(M(context), name, false, 0, &id);
            break;
        default:
            // Any other disposition tries the existing file first and creates it only on
            // kNotFound, so other errors reach the caller unchanged. The attributes count only
            // when a file is created.
            rc = briqsim::FileOpen(M(context), name, false, 0, &id);
            if (rc == briqsim::kNotFound) {
                rc = briqsim::FileOpen(M(context), name, true, attributes, &id);
            }
            break;
    }
    if (rc != briqsim::kOk) {
        return ToWin32(rc);
    }
    // Allocated only after the model has opened the file, so a failed open leaves nothing to free
    // and *file untouched.
    SimFile* f = static_cast<SimFile*>(calloc(1, sizeof(SimFile)));
    f->volume = false;
    f->id = id;
    *file = f;
    return ERROR_SUCCESS;
}

DWORD OpenVolume(void*, void** file) {
    SimFile* f = static_cast<SimFile*>(calloc(1, sizeof(SimFile)));
    // The id stays 0 and is not used, as the flag is tested before it in each operation.
    f->volume = true;
    *file = f;
    return ERROR_SUCCESS;
}

DWORD Read(void* context, void* file, uint64_t offset, void* buffer, DWORD size, DWORD* done) {
    SimFile* f = static_cast<SimFile*>(file);
    size_t moved = 0;
    // The count is passed on even when rc is an error, so a transfer that broke off partway
    // reports what it moved.
    int rc = f->volume ? briqsim::VolumeRead(M(context), offset, buffer, size, &moved)
                       : briqsim::FileRead(M(context), f->id, offset, buffer, size, &moved);
    *done = static_cast<DWORD>(moved);
    return ToWin32(rc);
}

DWORD Write(void* context, void* file, uint64_t offset, const void* data, DWORD size, DWORD* done) {
    SimFile* f = static_cast<SimFile*>(file);
    if (f->volume) {
        SimDrive* drive = static_cast<SimDrive*>(context);
        // Logged before the medium is asked, so refused writes are listed too. The lock covers
        // only the list and is released before the model call.
        std::lock_guard<std::mutex> hold(drive->writesLock);
        drive->volumeWrites.push_back({offset, size});
    }
    size_t moved = 0;
    int rc = f->volume ? briqsim::VolumeWrite(M(context), offset, data, size, &moved)
                       : briqsim::FileWrite(M(context), f->id, offset, data, size, &moved);
    *done = static_cast<DWORD>(moved);
    return ToWin32(rc);
}

DWORD Size(void* context, void* file, uint64_t* size) {
    SimFile* f = static_cast<SimFile*>(file);
    if (f->volume) {
        *size = briqsim::VolumeSize(M(context));
        return ERROR_SUCCESS;
    }
    return ToWin32(briqsim::FileSize(M(context), f->id, size));
}

void Close(void*, void* file) {
    free(file);
}

DWORD GetAttributes(void* context, const char* name, DWORD* attributes) {
    uint32_t value = 0;
    int rc = briqsim::FileGetAttributes(M(context), name, &value);
    *attributes = value;
    return ToWin32(rc);
}

DWORD SetAttributes(void* context, const char* name, DWORD attributes) {
    return ToWin32(briqsim::FileSetAttributes(M(context), name, attributes));
}

DWORD Delete(void* context, const char* name) {
    return ToWin32(briqsim::FileDelete(M(context), name));
}

// Filled by position, so the order must follow the members of PosixMediumOps.
const PosixMediumOps kOps = {OpenFile, OpenVolume,    Read,          Write, Size,
                             Close,    GetAttributes, SetAttributes, Delete};

uint64_t StandInClock(void*) {
    return PosixClockNowUs();
}

}  // namespace

SimDrive* AttachSimCard(char letter, const briqsim::MediumConfig& config) {
    briqsim::MediumConfig c = config;
    c.nowUs = StandInClock;
    briqsim::Medium* medium = briqsim::CreateMedium(c);
    if (medium == nullptr) {
        return nullptr;
    }
    SimDrive* drive = new SimDrive;
    drive->medium = medium;
    drive->letter = letter;
    PosixDriveSpec entry = {nullptr, nullptr, DRIVE_REMOVABLE, nullptr, false, &kOps, drive};
    PosixDriveMapSet(letter, &entry);
    return drive;
}

void DetachSimCard(SimDrive* drive) {
    if (drive == nullptr) {
        return;
    }
    // The letter goes first, so that no new open can find a medium that is already destroyed.
    // Close does not touch the context, so a record closed later is still freed properly.
    PosixDriveMapSet(drive->letter, nullptr);
    briqsim::DestroyMedium(drive->medium);
    delete drive;
}

briqsim::MediumConfig SimConfig(uint8_t stateByte, briqsim::FatKind fat, bool partitioned) {
    briqsim::MediumConfig c;
    c.card.stateByte = stateByte;
    c.volume.fat = fat;
    c.volume.partitioned = partitioned;
    return c;
}

// Builds header, length, data and Le. With n = 200 that is 4 + 1 + 200 + 1 = 206 bytes; with n =
// 600 it is 4 + 3 + 600 + 2 = 609, the length being 00 02 58. The extended length has two bytes,
// so n must not exceed 65535.
std::vector<uint8_t> EchoApdu(uint32_t n) {
    std::vector<uint8_t> apdu = {briqsim::kEchoCla, briqsim::kEchoIns, 0x00, 0x00};
    if (n <= 255) {
        apdu.push_back(static_cast<uint8_t>(n));
    } else {
        // One at a time: GCC's -O2 bounds check misreads the list insert here.
        apdu.push_back(0x00);
        apdu.push_back(static_cast<uint8_t>(n >> 8));
        apdu.push_back(static_cast<uint8_t>(n));
    }
    for (uint32_t i = 0; i < n; ++i) {
        // The pattern depends on n as well as on the place, so echoes of different lengths differ
        // from the first byte on. For n = 200 it runs 200, 213, 226, 239, 252, 9, wrapping at 256.
        apdu.push_back(static_cast<uint8_t>(i * 13 + n));
    }
    // A zero Le asks for the longest answer its form allows: one byte in the short form, two in
    // the extended.
    apdu.insert(apdu.end(), n <= 255 ? 1 : 2, 0x00);
    return apdu;
}
