// SPDX-License-Identifier: BSD-3-Clause
// Transactions, drive name and IO type of a connected handle, and the shell's
// drive and media notifications.
#include "briq.h"
#include "frame/frame.h"
#include "frame/log.h"
#include "frame/named_lock.h"
#include "frame/registry.h"

namespace {

// The shell's entry points take its own entry type (an item identifier list
// and a recursive flag), so that the call goes through the type it was
// defined with.
typedef ULONG(WINAPI* ChangeNotifyRegisterFn)(HWND window, int sources, LONG events, UINT message,
                                              int entries, const SHChangeNotifyEntry* entry);
typedef BOOL(WINAPI* ChangeNotifyDeregisterFn)(ULONG id);

const char kShellLibrary[] = "Shell32.dll";
constexpr int kOrdinalRegister = 2;
constexpr int kOrdinalDeregister = 4;
constexpr int kAllSources = 0xFF;
// Media inserted and removed, drive removed and added.
constexpr LONG kDriveEvents = 0x20 | 0x40 | 0x80 | 0x100;

template <typename Fn>
Fn ShellOrdinal(HMODULE shell, int ordinal) {
    FARPROC proc = osGetProcAddress(shell, MAKEINTRESOURCEA(ordinal));
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
}

}  // namespace

extern "C" int32_t BRIQAPI BRIQBeginTransaction(BRIQ_HANDLE handle) {
    EXPORT_CALL(call, "BRIQBeginTransaction", "handle=%p", handle);
    SetLibraryErrorMode();
    if (IsBadHandle(handle)) {
        return call.Done(BRIQ_ERR_INVALID_PARAMETER);
    }
    char drive[MAX_DRIVE_NAME + 1] = {0};
    uint32_t length = sizeof drive;
    int result = GetDeviceName(handle, drive, &length);
    if (result != BRIQ_OK) {
        return call.Done(result);
    }
    char name[LOCK_NAME_SIZE];
    HANDLE lock = nullptr;
    result = BuildLockName(TRANSACTION_LOCK_PREFIX, drive, name);
    if (result == BRIQ_OK) {
        result = AcquireNamedLock(name, INFINITE, &lock);
    }
    if (result != BRIQ_OK) {
        ReleaseNamedLock(lock);
        return call.Done(result);
    }
    if (AttachTransactionLock(handle, lock) != BRIQ_OK) {
        // Already open (this thread acquired it again): undo the extra hold.
        ReleaseNamedLock(lock);
        return call.Done(BRIQ_ERR_FAILED);
    }
    return call.Done(BRIQ_OK);
}

extern "C" int32_t BRIQAPI BRIQEndTransaction(BRIQ_HANDLE handle) {
    EXPORT_CALL(call, "BRIQEndTransaction", "handle=%p", handle);
    SetLibraryErrorMode();
    if (IsBadHandle(handle)) {
        return call.Done(BRIQ_ERR_INVALID_PARAMETER);
    }
    // Only the thread that began the transaction owns the lock; on any other
    // (while that thread lives) the release fails and the transaction stays.
    return call.Done(ReleaseTransactionLock(handle));
}

extern "C" int32_t BRIQAPI BRIQGetDriveName(BRIQ_HANDLE handle, char* buffer, uint32_t* length) {
    EXPORT_CALL(call, "BRIQGetDriveName", "handle=%p buffer=%p length=%u", handle, buffer,
                LogU32(length));
    SetLibraryErrorMode();
    return call.Done(GetDeviceName(handle, buffer, length));
}

extern "C" int32_t BRIQAPI BRIQGetSCIOType(BRIQ_HANDLE handle, uint32_t* ioType) {
    EXPORT_CALL(call, "BRIQGetSCIOType", "handle=%p", handle);
    SetLibraryErrorMode();
    if (IsBadHandle(handle) || ioType == nullptr) {
        return call.Done(BRIQ_ERR_INVALID_PARAMETER);
    }
    int result = GetIoType(handle, ioType);
    if (result == BRIQ_OK) {
        *ioType &= 0x0F;
    }
    return call.Done(result);
}

extern "C" int32_t BRIQAPI BRIQRegisterHWPNP(void* window, uint32_t message,
                                             uint32_t* registrationId) {
    EXPORT_CALL(call, "BRIQRegisterHWPNP", "window=%p message=0x%X", window, message);
    SetLibraryErrorMode();
    if (registrationId == nullptr) {
        return call.Done(BRIQ_ERR_INVALID_PARAMETER);
    }
    HMODULE shell = osLoadLibraryA(kShellLibrary);
    if (shell == nullptr) {
        return call.Done(BRIQ_ERR_FAILED);
    }
    int result = BRIQ_ERR_FAILED;
    LPITEMIDLIST desktop = nullptr;
    HWND target = static_cast<HWND>(window);
    if (osSHGetSpecialFolderLocation(target, CSIDL_DESKTOP, &desktop) == S_OK) {
        auto registerFn = ShellOrdinal<ChangeNotifyRegisterFn>(shell, kOrdinalRegister);
        if (registerFn != nullptr) {
            SHChangeNotifyEntry entry = {desktop, TRUE};
            ULONG id = registerFn(target, kAllSources, kDriveEvents, message, 1, &entry);
            if (id != 0) {
                *registrationId = id;
                result = BRIQ_OK;
            }
        }
        // The shell keeps its own copy of the entry.
        osCoTaskMemFree(desktop);
    }
    osFreeLibrary(shell);
    return call.Done(result);
}

extern "C" int32_t BRIQAPI BRIQUnregisterHWPNP(uint32_t registrationId) {
    EXPORT_CALL(call, "BRIQUnregisterHWPNP", "id=%u", registrationId);
    SetLibraryErrorMode();
    HMODULE shell = osLoadLibraryA(kShellLibrary);
    if (shell == nullptr) {
        return call.Done(BRIQ_ERR_FAILED);
    }
    auto deregisterFn = ShellOrdinal<ChangeNotifyDeregisterFn>(shell, kOrdinalDeregister);
    int result = BRIQ_ERR_FAILED;
    if (deregisterFn != nullptr) {
        deregisterFn(registrationId);
        result = BRIQ_OK;
    }
    osFreeLibrary(shell);
    return call.Done(result);
}
