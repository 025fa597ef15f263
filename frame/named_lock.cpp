// SPDX-License-Identifier: BSD-3-Clause
// Named locks. Access rule: every process of the same logon, of any user
// account and any integrity level, may create, wait for and release a lock,
// and nobody may change its owner or permissions. The descriptor grants
// Everyone SYNCHRONIZE | MUTEX_MODIFY_STATE only, an existing lock is opened
// with just those rights, and the creator gives it the low integrity label.
#include "named_lock.h"

#include "frame.h"
#include "log.h"

namespace {

// Everyone: SYNCHRONIZE (0x00100000) | MUTEX_MODIFY_STATE (0x0001).
const wchar_t kLockDacl[] = L"D:(A;;0x00100001;;;WD)";
const wchar_t kLowLabel[] = L"S:(ML;;NW;;;LW)";
const DWORD kLockRights = SYNCHRONIZE | MUTEX_MODIFY_STATE;

// Gives a freshly created mutex the low mandatory label. A label that cannot
// be built is skipped; only a refusal to apply it is an error.
DWORD ApplyLowLabel(HANDLE mutex) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!osConvertStringSecurityDescriptorToSecurityDescriptorW(kLowLabel, SDDL_REVISION_1,
                                                                &descriptor, nullptr)) {
        return ERROR_SUCCESS;
    }
    DWORD error = ERROR_SUCCESS;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL sacl = nullptr;
    if (osGetSecurityDescriptorSacl(descriptor, &present, &sacl, &defaulted)) {
        error = osSetSecurityInfo(mutex, SE_KERNEL_OBJECT, LABEL_SECURITY_INFORMATION, nullptr,
                                  nullptr, nullptr, sacl);
    }
    osLocalFree(descriptor);
    return error;
}

// A lock that could not be had, with the step that refused it.
int Refused(const char* name, const char* step, int result) {
    if (LogEnabled(LOG_ERROR)) {
        BRIQ_RESULT_TEXT text = BRIQDescribeResult(result);
        LogLine(LOG_ERROR, "lock %s refused at %s: %d %s (%s)", LogString(name), step, result,
                text.name, text.sentence);
    }
    return result;
}

}  // namespace

int BuildLockName(const char* prefix, const char* driveName, char* name) {
    if (prefix == nullptr || driveName == nullptr || name == nullptr) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    memset(name, 0, LOCK_NAME_SIZE);
    size_t prefixLength = strlen(prefix);
    size_t driveLength = strlen(driveName);
    if (prefixLength + driveLength + 1 > LOCK_NAME_SIZE) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    memcpy(name, prefix, prefixLength);
    memcpy(name + prefixLength, driveName, driveLength);
    return BRIQ_OK;
}

int AcquireNamedLock(const char* name, uint32_t timeoutMs, HANDLE* lockHandle) {
    if (lockHandle == nullptr) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    char* upper = nullptr;
    if (name != nullptr) {
        upper = static_cast<char*>(AllocZeroed(static_cast<uint32_t>(strlen(name) + 1)));
        if (upper == nullptr) {
            return BRIQ_ERR_NO_MEMORY;
        }
        memcpy(upper, name, strlen(name));
        os_mbsupr(reinterpret_cast<unsigned char*>(upper));
    }

    int result = BRIQ_OK;
    OSVERSIONINFOA version;
    memset(&version, 0, sizeof version);
    version.dwOSVersionInfoSize = sizeof version;
    if (!osGetVersionExA(&version)) {
        result = Refused(upper, "the version query", static_cast<int>(osGetLastError()));
        FreeBlock(upper);
        return result;
    }

    // A descriptor that cannot be built leaves the default security, which
    // only narrows who may use the lock.
    PSECURITY_DESCRIPTOR dacl = nullptr;
    if (!osConvertStringSecurityDescriptorToSecurityDescriptorW(kLockDacl, SDDL_REVISION_1, &dacl,
                                                                nullptr)) {
        dacl = nullptr;
    }
    SECURITY_ATTRIBUTES attributes;
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = dacl;
    attributes.bInheritHandle = TRUE;

    bool created = false;
    HANDLE handle = osCreateMutexA(&attributes, FALSE, upper);
    if (handle != nullptr) {
        created = osGetLastError() != ERROR_ALREADY_EXISTS;
    } else if (osGetLastError() == ERROR_ACCESS_DENIED && upper != nullptr) {
        // Created by another account: ask only for the rights the rule grants.
        handle = osOpenMutexA(kLockRights, TRUE, upper);
    }
    DWORD error = handle == nullptr ? osGetLastError() : ERROR_SUCCESS;
    if (dacl != nullptr) {
        osLocalFree(dacl);
    }
    *lockHandle = handle;
    if (handle == nullptr) {
        result = Refused(upper, "opening", static_cast<int>(error));
        FreeBlock(upper);
        return result;
    }

    if (version.dwMajorVersion >= 6 && created) {
        error = ApplyLowLabel(handle);
        if (error != ERROR_SUCCESS) {
            result = Refused(upper, "labelling", static_cast<int>(error));
            FreeBlock(upper);
            return result;  // the handle stays, not owned
        }
    }

    bool timed = LogEnabled(LOG_INFO);
    auto waitStart =
        timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    DWORD wait = osWaitForSingleObject(handle, timeoutMs);
    DWORD waitError = wait == WAIT_FAILED ? osGetLastError() : ERROR_SUCCESS;  // before any log
    if (timed) {
        double waited =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - waitStart).count();
        if (waited > 1.0) {
            LogLine(LOG_INFO, "lock %s: waited %.3f s (result %lu)", LogString(upper), waited,
                    static_cast<unsigned long>(wait));
        }
    }
    if (wait == WAIT_TIMEOUT) {
        // Only a finite wait ends this way; the handle is not owned.
        result = static_cast<int>(WAIT_TIMEOUT);
    } else if (wait == WAIT_FAILED) {
        result = static_cast<int>(waitError);
        if (result == BRIQ_OK) {
            result = BRIQ_ERR_FAILED;
        }
    }
    // WAIT_ABANDONED: the previous owner ended without releasing; we own it.
    if (result != BRIQ_OK) {
        Refused(upper, "the wait", result);
    }
    FreeBlock(upper);
    return result;
}

void ReleaseNamedLock(HANDLE lockHandle) {
    if (lockHandle == nullptr) {
        return;
    }
    osReleaseMutex(lockHandle);
    osCloseHandle(lockHandle);
}

int ReleaseOwnedLock(HANDLE lockHandle) {
    if (lockHandle == nullptr || osReleaseMutex(lockHandle)) {
        return BRIQ_OK;
    }
    DWORD error = osGetLastError();
    // A zero wait succeeds only when no live thread owns the lock: its owner
    // ended and left it abandoned (or free).
    DWORD wait = osWaitForSingleObject(lockHandle, 0);
    if ((wait == WAIT_ABANDONED || wait == WAIT_OBJECT_0) && osReleaseMutex(lockHandle)) {
        return BRIQ_OK;
    }
    // Kept apart from BRIQ_ERR_FAILED, which callers read as "no such handle".
    return static_cast<int>(error != ERROR_SUCCESS ? error : ERROR_NOT_OWNER);
}
