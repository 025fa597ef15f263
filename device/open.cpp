// SPDX-License-Identifier: BSD-3-Clause
// Opening a device in file or volume mode, connecting, disconnecting and
// listing card devices.
#include "open.h"

#include "briq.h"
#include "channel/fat_locator.h"
#include "channel/sector_io.h"
#include "device/classify.h"
#include "device/probe.h"
#include "frame/frame.h"
#include "frame/log.h"
#include "frame/card_lock.h"
#include "frame/named_lock.h"
#include "frame/registry.h"

namespace {

const char kIoFileName[] = "\\" IO_FILE_NAME;
constexpr DWORD kAccess = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kIoFlags = FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING;
constexpr DWORD kHiddenArchive = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
// Paths are built in buffers of this size; a device path is at most 32
// characters in volume mode, and drive names at most 32 when connecting.
constexpr size_t kPathSize = 80;
constexpr size_t kMaxVolumePath = 32;
constexpr uint32_t kDriveListArea = 858;

// Handles made with these are inherited by child processes; files get the
// default security of their directory.
SECURITY_ATTRIBUTES InheritableAttributes() {
    SECURITY_ATTRIBUTES attributes;
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = nullptr;
    attributes.bInheritHandle = TRUE;
    return attributes;
}

// "\\.\" + driveName, one trailing backslash dropped.
int BuildDevicePath(const char* driveName, char* path) {
    memset(path, 0, kPathSize);
    size_t n = strlen(driveName);
    if (n + 5 > kPathSize) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    oswsprintfA(path, "\\\\.\\%s", driveName);
    size_t end = strlen(path);
    if (end > 0 && path[end - 1] == '\\') {
        path[end - 1] = '\0';
    }
    return BRIQ_OK;
}

// devicePath without a trailing backslash, followed by "\KOLV_IO.CRD".
int BuildIoFilePath(const char* devicePath, char* path) {
    memset(path, 0, kPathSize);
    size_t n = strlen(devicePath);
    if (n > 0 && devicePath[n - 1] == '\\') {
        --n;
    }
    if (n + sizeof kIoFileName > kPathSize) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    memcpy(path, devicePath, n);
    memcpy(path + n, kIoFileName, sizeof kIoFileName);
    return BRIQ_OK;
}

// The card lock of a device path: its drive name (the path without "\\.\"
// and without a trailing backslash).
int AcquireCardLockOf(const char* devicePath, HANDLE* lock) {
    char drive[kPathSize] = {0};
    const char* name =
        devicePath[0] == '\\' && strlen(devicePath) >= 4 ? devicePath + 4 : devicePath;
    size_t n = strlen(name);
    if (n > 0 && name[n - 1] == '\\') {
        --n;
    }
    memcpy(drive, name, n < sizeof drive ? n : sizeof drive - 1);
    char lockName[LOCK_NAME_SIZE];
    int result = BuildLockName(CARD_LOCK_PREFIX, drive, lockName);
    if (result != BRIQ_OK) {
        return result;
    }
    return AcquireNamedLock(lockName, INFINITE, lock);
}

// The part both channels share once the handle is open: save the first
// sector, probe, put the sector back when the probe fails.
int ProbeChannel(HANDLE handle, int connecting, int accessMode, uint32_t ioOffset, int* cardActive,
                 uint32_t* ioType) {
    uint8_t* saved = static_cast<uint8_t*>(AllocZeroed(SECTOR_SIZE));
    if (saved == nullptr) {
        return BRIQ_ERR_NO_MEMORY;
    }
    uint32_t length = SECTOR_SIZE;
    int result = ReadIoArea(handle, accessMode, ioOffset, 0, saved, &length);
    if (result == BRIQ_OK) {
        result = ProbeCard(handle, connecting, accessMode, ioOffset, cardActive, ioType);
        if (result != BRIQ_OK) {
            WriteIoArea(handle, accessMode, ioOffset, 0, saved, SECTOR_SIZE);
        }
    }
    FreeBlock(saved);
    return result;
}

bool MissingObject(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
           error == ERROR_DEV_NOT_EXIST;
}

// Every channel handle is closed here: a volume's admitted I/O area goes
// before its handle value can name anything else.
void CloseChannel(HANDLE handle) {
    RevokeVolumeIoArea(handle);
    osCloseHandle(handle);
}

HANDLE OpenForIo(const char* path) {
    SECURITY_ATTRIBUTES attributes = InheritableAttributes();
    return osCreateFileA(path, kAccess, kShare, &attributes, OPEN_EXISTING, kIoFlags, nullptr);
}

}  // namespace

int EnsureIoFile(const char* devicePath, const char* coverLockName, HANDLE* madeLock) {
    if (madeLock != nullptr) {
        *madeLock = nullptr;
    }
    if (devicePath == nullptr || strlen(devicePath) > kMaxVolumePath) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    char path[kPathSize];
    if (BuildIoFilePath(devicePath, path) != BRIQ_OK) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    SetLibraryErrorMode();
    WIN32_FIND_DATAA found;
    HANDLE find = osFindFirstFileA(path, &found);
    if (find != INVALID_HANDLE_VALUE) {
        osFindClose(find);
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_SYSTEM) != 0 &&
            !osSetFileAttributesA(path, kHiddenArchive)) {
            return static_cast<int>(osGetLastError());
        }
        return BRIQ_OK;
    }
    SECURITY_ATTRIBUTES attributes = InheritableAttributes();
    HANDLE file = osCreateFileA(path, kAccess, kShare, &attributes, CREATE_NEW,
                                kIoFlags | kHiddenArchive, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return osGetLastError() == ERROR_WRITE_PROTECT ? BRIQ_ERR_WRITE_PROTECTED : BRIQ_ERR_FAILED;
    }
    // Where locks are held on the card's files, the lock taken before the file
    // existed does not cover it: taken again now, it does, so whoever finds
    // the new file waits until it is whole and, perhaps, gone again.
    HANDLE cover = nullptr;
    int result = madeLock != nullptr ? AcquireNamedLock(coverLockName, INFINITE, &cover) : BRIQ_OK;
    void* zeros = nullptr;
    DWORD done = 0;
    if (result == BRIQ_OK) {
        zeros = AllocZeroed(IO_FILE_SIZE);
        if (zeros == nullptr) {
            result = BRIQ_ERR_NO_MEMORY;
        } else if (!osWriteFile(file, zeros, IO_FILE_SIZE, &done, nullptr) ||
                   done != IO_FILE_SIZE) {
            result = BRIQ_ERR_IO;
        }
    }
    osCloseHandle(file);
    if (result != BRIQ_OK) {
        // A file that is not whole would answer nothing: take it away again.
        osSleep(100);
        osDeleteFileA(path);
        ReleaseNamedLock(cover);
    } else if (madeLock != nullptr) {
        *madeLock = cover;
    }
    FreeBlock(zeros);
    return result;
}

void RemoveIoFile(const char* devicePath) {
    char path[kPathSize];
    if (devicePath != nullptr && BuildIoFilePath(devicePath, path) == BRIQ_OK) {
        // Fails, and the file stays, while another process holds it open on
        // Windows.
        osDeleteFileA(path);
    }
}

int OpenFileChannel(const char* devicePath, int connecting, HANDLE* handle, int* cardActive,
                    uint32_t* ioType) {
    if (devicePath == nullptr || handle == nullptr) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    HANDLE lock = nullptr;
    int result = AcquireCardLockOf(devicePath, &lock);
    if (result != BRIQ_OK) {
        ReleaseNamedLock(lock);
        return result;
    }
    char path[kPathSize];
    HANDLE file = INVALID_HANDLE_VALUE;
    result = BuildIoFilePath(devicePath, path);
    if (result == BRIQ_OK) {
        file = OpenForIo(path);
        if (file == INVALID_HANDLE_VALUE) {
            result = MissingObject(osGetLastError()) ? BRIQ_ERR_IO_AREA_NOT_FOUND : BRIQ_ERR_IO;
        }
    }
    if (result == BRIQ_OK) {
        result = ProbeChannel(file, connecting, ACCESS_FILE, 0, cardActive, ioType);
        if (result == BRIQ_OK) {
            *handle = file;
        } else {
            CloseChannel(file);
        }
    }
    ReleaseNamedLock(lock);
    return result;
}

int OpenVolumeChannel(const char* devicePath, int connecting, HANDLE* handle, uint32_t* ioOffset,
                      int* cardActive, uint32_t* ioType) {
    if (devicePath == nullptr || handle == nullptr || strlen(devicePath) > kMaxVolumePath ||
        ioOffset == nullptr || cardActive == nullptr || ioType == nullptr) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    HANDLE lock = nullptr;
    int result = AcquireCardLockOf(devicePath, &lock);
    if (result != BRIQ_OK) {
        ReleaseNamedLock(lock);
        return result;
    }
    HANDLE volume = OpenForIo(devicePath);
    if (volume == INVALID_HANDLE_VALUE) {
        result = MissingObject(osGetLastError()) ? BRIQ_ERR_NO_DEVICE : BRIQ_ERR_FAILED;
    } else {
        uint32_t ioLength = 0;
        result = LocateIoFileOnVolume(volume, ioOffset, &ioLength);
        if (result == BRIQ_OK) {
            result = AdmitVolumeIoArea(volume, *ioOffset, ioLength);
        }
        if (result == BRIQ_OK) {
            result = ProbeChannel(volume, connecting, ACCESS_VOLUME, *ioOffset, cardActive, ioType);
        }
        if (result == BRIQ_OK) {
            *handle = volume;
        } else {
            CloseChannel(volume);
        }
    }
    ReleaseNamedLock(lock);
    return result;
}

int OpenDevice(const char* driveName, int connect, int allowedModes, HANDLE* handle) {
    if (driveName == nullptr || handle == nullptr) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    char lockName[LOCK_NAME_SIZE];
    HANDLE createLock = nullptr;
    int result = BuildLockName(CREATE_FILE_LOCK_PREFIX, driveName, lockName);
    if (result == BRIQ_OK) {
        result = AcquireNamedLock(lockName, INFINITE, &createLock);
    }
    if (result != BRIQ_OK) {
        ReleaseNamedLock(createLock);
        return result;
    }

    char devicePath[kPathSize];
    HANDLE channel = nullptr;
    int32_t accessMode = 0;
    uint32_t ioOffset = 0;
    int cardActive = 0;
    uint32_t ioType = 0;
    HANDLE madeLock = nullptr;  // owned when this call made the I/O file
    int fileResult = -1;        // each channel's own result, for the verdict line
    int volumeResult = -1;
    result = BuildDevicePath(driveName, devicePath);
    if (result == BRIQ_OK) {
        // A drive without the file is still tried.
        EnsureIoFile(devicePath, lockName, &madeLock);
        if (allowedModes & ALLOW_FILE) {
            accessMode = ACCESS_FILE;
            result = OpenFileChannel(devicePath, connect, &channel, &cardActive, &ioType);
            fileResult = result;
            if (result != BRIQ_OK && (allowedModes & ALLOW_VOLUME)) {
                accessMode = ACCESS_VOLUME;
                result = OpenVolumeChannel(devicePath, connect, &channel, &ioOffset, &cardActive,
                                           &ioType);
                volumeResult = result;
            }
        } else if (allowedModes & ALLOW_VOLUME) {
            accessMode = ACCESS_VOLUME;
            result =
                OpenVolumeChannel(devicePath, connect, &channel, &ioOffset, &cardActive, &ioType);
            volumeResult = result;
        } else {
            result = BRIQ_ERR_INVALID_PARAMETER;
        }
    }
    if (result == BRIQ_OK && connect) {
        result = RegisterDevice(channel, driveName, accessMode, ioOffset);
        if (result == BRIQ_OK) {
            result = SetIoType(channel, ioType);
        }
        if (result == BRIQ_OK && !cardActive) {
            // Bring the card up; waits for a transaction another process holds.
            result = BRIQBeginTransaction(channel);
            if (result == BRIQ_OK) {
                osSleep(100);
                result = BRIQResetCard(channel, nullptr, nullptr);
                int ended = BRIQEndTransaction(channel);
                if (result == BRIQ_OK) {
                    result = ended;
                }
            }
        }
    }
    LogDriveVerdict(driveName, fileResult, volumeResult, result, cardActive, ioType);
    if (result == BRIQ_OK) {
        *handle = channel;
    } else if (channel != nullptr) {
        UnregisterDevice(channel);  // fails harmlessly for a handle never registered
        CloseChannel(channel);
    } else if (madeLock != nullptr) {
        // No card answered in either mode: the file made for it goes again.
        RemoveIoFile(devicePath);
    }
    ReleaseNamedLock(madeLock);
    ReleaseNamedLock(createLock);
    return result;
}

extern "C" int32_t BRIQAPI BRIQConnectDev(const char* driveName, BRIQ_HANDLE* handle) {
    EXPORT_CALL(call, "BRIQConnectDev", "drive=%s", LogString(driveName));
    SetLibraryErrorMode();
    if (driveName == nullptr || strlen(driveName) > MAX_DRIVE_NAME || handle == nullptr) {
        return call.Done(BRIQ_ERR_INVALID_PARAMETER);
    }
    HANDLE opened = nullptr;
    int result = OpenDevice(driveName, 1, ALLOW_FILE | ALLOW_VOLUME, &opened);
    if (result == BRIQ_OK) {
        *handle = opened;
    }
    return call.Done(result);
}

extern "C" int32_t BRIQAPI BRIQDisconnectDev(BRIQ_HANDLE handle) {
    EXPORT_CALL(call, "BRIQDisconnectDev", "handle=%p", handle);
    SetLibraryErrorMode();
    if (IsBadHandle(handle)) {
        return call.Done(BRIQ_ERR_INVALID_PARAMETER);
    }
    // Under the card lock: a command another thread is sending on this handle
    // finishes first, and every later one finds the handle unregistered
    // instead of using a closed handle (whose value may already name another
    // object). A handle that was never connected is just closed.
    HANDLE cardLock = nullptr;
    CardChannel channel;
    bool locked = LockCard(handle, &cardLock, &channel) == BRIQ_OK;
    // A transaction that another live thread began cannot be ended here: the
    // device stays connected so that thread can still end it (closing would
    // leave the drive's lock taken until that thread exits).
    int removed = RemoveDevice(handle);
    if (removed == BRIQ_OK || removed == BRIQ_ERR_FAILED) {
        CloseChannel(handle);
    }
    if (locked) {
        ReleaseNamedLock(cardLock);
    }
    return call.Done(removed == BRIQ_ERR_FAILED ? BRIQ_OK : removed);
}

extern "C" int32_t BRIQAPI BRIQListDevs(char* buffer, uint32_t* length, int32_t* count) {
    EXPORT_CALL(call, "BRIQListDevs", "buffer=%p length=%u", buffer, LogU32(length));
    SetLibraryErrorMode();
    if (length == nullptr || count == nullptr) {
        return call.Done(BRIQ_ERR_INVALID_PARAMETER);
    }
    char* list = static_cast<char*>(AllocZeroed(kDriveListArea));
    char* drives = static_cast<char*>(AllocZeroed(kDriveListArea));
    int result = BRIQ_OK;
    if (list == nullptr || drives == nullptr) {
        result = BRIQ_ERR_NO_MEMORY;
    } else if (osGetLogicalDriveStringsA(kDriveListArea, drives) == 0) {
        result = BRIQ_ERR_FAILED;
    }
    uint32_t used = 0;
    int32_t found = 0;
    if (result == BRIQ_OK) {
        for (const char* root = drives; *root != '\0' && root < drives + kDriveListArea;
             root += strlen(root) + 1) {
            char name[kPathSize] = {0};
            if (strlen(root) >= sizeof name) {
                continue;
            }
            oswsprintfA(name, "%s", root);
            size_t n = strlen(name);
            if (n > 0 && name[n - 1] == '\\') {
                name[--n] = '\0';
            }
            int32_t candidate = 0;
            ClassifyDrive(name, &candidate);
            HANDLE probed = nullptr;
            if (!candidate || used + n + 2 > kDriveListArea ||
                OpenDevice(name, 0, ALLOW_FILE, &probed) != BRIQ_OK) {
                continue;
            }
            CloseChannel(probed);
            memcpy(list + used, name, n + 1);
            used += static_cast<uint32_t>(n + 1);
            ++found;
        }
        *count = found;
        result = DeliverSized(list, used + 1, buffer, length);
    }
    FreeBlock(list);
    FreeBlock(drives);
    return call.Done(result);
}
