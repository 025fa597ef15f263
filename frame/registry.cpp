// SPDX-License-Identifier: BSD-3-Clause
// The device registry: one record per connected handle, kept in a list under
// the registry lock.
#include "registry.h"

#include "briq.h"
#include "frame.h"
#include "named_lock.h"

namespace {

// Holds the registry lock for one operation.
class KOLV_SCOPED_CAPABILITY RegistryGuard {
  public:
    // Takes the lock through hold_, whose own destructor gives it back, so an early return from an
    // operation also leaves the lock.
    RegistryGuard() KOLV_ACQUIRE(g_library.registryLock) : hold_(g_library.registryLock) {}
    ~RegistryGuard() KOLV_RELEASE() {}
    RegistryGuard(const RegistryGuard&) = delete;
    RegistryGuard& operator=(const RegistryGuard&) = delete;

  private:
    LibraryLockHold hold_;
};

// The record of handle, or null. A record is read and written only while the
// lock that guards the list is held.
DeviceRecord* Find(HANDLE handle, DeviceRecord** previous = nullptr)
    KOLV_REQUIRES(g_library.registryLock) {
    // Trails r by one node, so on a match it is the predecessor, or null when the match is the
    // list head. Without a match *previous is not written.
    DeviceRecord* before = nullptr;
    for (DeviceRecord* r = g_library.devices; r != nullptr; before = r, r = r->next) {
        if (r->handle == handle) {
            if (previous != nullptr) {
                *previous = before;
            }
            return r;
        }
    }
    return nullptr;
}

// Unlinks and frees a record.
void Unlink(DeviceRecord* record, DeviceRecord* previous) KOLV_REQUIRES(g_library.registryLock) {
    // A null previous means record is the head. Both pointers must come from one Find under the
    // same hold of the lock, as another thread could otherwise relink or free either node.
    if (previous == nullptr) {
        g_library.devices = record->next;
    } else {
        previous->next = record->next;
    }
    FreeBlock(record);
}

// Gives up the record's transaction lock and clears the field; *lock receives
// the handle to close once the registry lock is left (null when there was
// none). A release that fails keeps the lock stored and returns its error.
// Under the registry lock: giving up ownership never waits, and doing it
// here keeps the release and the clearing one step.
int TakeTransaction(DeviceRecord* record, HANDLE* lock) KOLV_REQUIRES(g_library.registryLock) {
    *lock = nullptr;
    int result = ReleaseOwnedLock(record->transactionLock);
    if (result == BRIQ_OK) {
        *lock = record->transactionLock;
        record->transactionLock = nullptr;
    }
    return result;
}

}  // namespace

int RegisterDevice(HANDLE handle, const char* driveName, int32_t accessMode, uint32_t ioOffset)
    KOLV_EXCLUDES(g_library.registryLock) {
    RegistryGuard guard;
    // The null test comes first because strlen needs a string. The longest accepted name, 32
    // characters plus its terminator, takes 33 of the 36 bytes in driveName.
    if (driveName == nullptr || strlen(driveName) > MAX_DRIVE_NAME) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    // Zeroed memory gives the new record a null transactionLock and an ioType of 0, which nothing
    // below sets.
    DeviceRecord* record = static_cast<DeviceRecord*>(AllocZeroed(sizeof(DeviceRecord)));
    if (record == nullptr) {
        return BRIQ_ERR_NO_MEMORY;
    }
    // Handles stay unique in the list, so Find's first match is the only one. The new record is
    // not linked yet, so freeing it is all the undoing needed.
    if (Find(handle) != nullptr) {
        FreeBlock(record);
        return BRIQ_ERR_FAILED;
    }
    record->handle = handle;
    memcpy(record->driveName, driveName, strlen(driveName) + 1);
    record->accessMode = accessMode;
    record->ioOffset = ioOffset;
    // Pushes at the front: next takes the old head before the head changes, or the rest of the
    // list would be lost.
    record->next = g_library.devices;
    g_library.devices = record;
    return BRIQ_OK;
}

int UnregisterDevice(HANDLE handle) KOLV_EXCLUDES(g_library.registryLock) {
    RegistryGuard guard;
    DeviceRecord* previous = nullptr;
    DeviceRecord* record = Find(handle, &previous);
    if (record == nullptr) {
        return BRIQ_ERR_FAILED;
    }
    Unlink(record, previous);
    return BRIQ_OK;
}

int RemoveDevice(HANDLE handle) KOLV_EXCLUDES(g_library.registryLock) {
    HANDLE lock = nullptr;
    {
        RegistryGuard guard;
        DeviceRecord* previous = nullptr;
        DeviceRecord* record = Find(handle, &previous);
        if (record == nullptr) {
            return BRIQ_ERR_FAILED;
        }
        // On an error the function returns with the record still linked and its lock stored, so
        // the call can be repeated.
        int result = TakeTransaction(record, &lock);
        if (result != BRIQ_OK) {
            return result;
        }
        Unlink(record, previous);
    }
    if (lock != nullptr) {
        osCloseHandle(lock);
    }
    return BRIQ_OK;
}

int GetDeviceName(HANDLE handle, char* buffer, uint32_t* length)
    KOLV_EXCLUDES(g_library.registryLock) {
    if (length == nullptr) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    // A local copy lets DeliverSized run after the lock is left, when another thread may already
    // have freed the record. It matches driveName's 36 bytes, so the whole array is copied,
    // terminator included.
    char name[36];
    {
        RegistryGuard guard;
        DeviceRecord* record = Find(handle);
        if (record == nullptr) {
            return BRIQ_ERR_FAILED;
        }
        memcpy(name, record->driveName, sizeof name);
    }
    // The size counts the terminator: "D:" needs 3 bytes.
    return DeliverSized(name, static_cast<uint32_t>(strlen(name) + 1), buffer, length);
}

int GetDeviceChannel(HANDLE handle, int32_t* accessMode, uint32_t* ioOffset, uint32_t* ioType)
    KOLV_EXCLUDES(g_library.registryLock) {
    if (accessMode == nullptr || ioOffset == nullptr || ioType == nullptr) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    // One hold covers all three reads, so a concurrent SetIoType falls wholly before or after
    // them.
    RegistryGuard guard;
    DeviceRecord* record = Find(handle);
    if (record == nullptr) {
        return BRIQ_ERR_FAILED;
    }
    *accessMode = record->accessMode;
    *ioOffset = record->ioOffset;
    *ioType = record->ioType;
    return BRIQ_OK;
}

int GetIoType(HANDLE handle, uint32_t* ioType) KOLV_EXCLUDES(g_library.registryLock) {
    if (ioType == nullptr) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    RegistryGuard guard;
    DeviceRecord* record = Find(handle);
    if (record == nullptr) {
        return BRIQ_ERR_FAILED;
    }
    *ioType = record->ioType;
    return BRIQ_OK;
}

int SetIoType(HANDLE handle, uint32_t ioType) KOLV_EXCLUDES(g_library.registryLock) {
    RegistryGuard guard;
    DeviceRecord* record = Find(handle);
    if (record == nullptr) {
        return BRIQ_ERR_FAILED;
    }
    record->ioType = ioType;
    return BRIQ_OK;
}

int AttachTransactionLock(HANDLE handle, HANDLE lock) KOLV_EXCLUDES(g_library.registryLock) {
    RegistryGuard guard;
    DeviceRecord* record = Find(handle);
    // A missing record and an occupied one give the same error, and in both cases lock is not
    // stored, so it remains the caller's to close.
    if (record == nullptr || record->transactionLock != nullptr) {
        return BRIQ_ERR_FAILED;
    }
    record->transactionLock = lock;
    return BRIQ_OK;
}

// Hands out the stored handle itself, or null with BRIQ_OK when no transaction is open. The record
// keeps it, and ReleaseTransactionLock or RemoveDevice closes it.
int GetTransactionLock(HANDLE handle, HANDLE* lock) KOLV_EXCLUDES(g_library.registryLock) {
    if (lock == nullptr) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    RegistryGuard guard;
    DeviceRecord* record = Find(handle);
    if (record == nullptr) {
        return BRIQ_ERR_FAILED;
    }
    *lock = record->transactionLock;
    return BRIQ_OK;
}

int ReleaseTransactionLock(HANDLE handle) KOLV_EXCLUDES(g_library.registryLock) {
    HANDLE lock = nullptr;
    {
        RegistryGuard guard;
        DeviceRecord* record = Find(handle);
        if (record == nullptr) {
            return BRIQ_ERR_FAILED;
        }
        // Once one call has cleared the field, a later one gets a null lock here and has nothing
        // to close.
        int result = TakeTransaction(record, &lock);
        if (result != BRIQ_OK) {
            return result;
        }
    }
    if (lock != nullptr) {
        osCloseHandle(lock);
    }
    return BRIQ_OK;
}
