// SPDX-License-Identifier: BSD-3-Clause
// Whole-sector transfers of the I/O area, the write marker on every command
// sector, and the one guard every command sector to a raw volume passes: it
// lands inside the I/O file's clusters admitted for its handle, or nowhere.
#include "sector_io.h"

#include "briq.h"
#include "frame/frame.h"
#include "frame/log.h"
#include "frame/registry.h"

const char kWriteMarker[MARKER_SIZE + 1] = "IO*WRITE*HEADER*";
const char kResponseMarker[MARKER_SIZE + 1] = "RESPONSE*FROM*IO";

namespace {

// The admitted I/O areas of open volume handles, under the registry lock.
struct VolumeIoArea {
    HANDLE handle;
    uint32_t offset;
    uint32_t length;
    VolumeIoArea* next;
};

VolumeIoArea* g_volumeIoAreas KOLV_GUARDED_BY(g_library.registryLock) = nullptr;

// The link that points at handle's area, or at the list's end.
VolumeIoArea** FindArea(HANDLE handle) KOLV_REQUIRES(g_library.registryLock) {
    VolumeIoArea** link = &g_volumeIoAreas;
    while (*link != nullptr && (*link)->handle != handle) {
        link = &(*link)->next;
    }
    return link;
}

// The one check every command sector passes on its way to a raw volume.
bool InsideAdmittedArea(HANDLE handle, uint32_t offset, uint32_t span) {
    LibraryLockHold hold(g_library.registryLock);
    const VolumeIoArea* area = *FindArea(handle);
    return area != nullptr && offset >= area->offset &&
           static_cast<uint64_t>(offset) + span <=
               static_cast<uint64_t>(area->offset) + area->length;
}

// Positions are a signed 32-bit distance from the start: 2 GiB and above
// cannot be reached.
bool Seek(HANDLE handle, uint32_t position) {
    if (position >= 0x80000000u) {
        return false;
    }
    return osSetFilePointer(handle, static_cast<LONG>(position), nullptr, FILE_BEGIN) !=
           INVALID_SET_FILE_POINTER;
}

}  // namespace

int ReadIoArea(HANDLE handle, int accessMode, uint32_t ioOffset, int checkMarker, uint8_t* buffer,
               uint32_t* length) {
    SetLibraryErrorMode();
    if (IsBadHandle(handle) || buffer == nullptr || length == nullptr) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    uint32_t readSize = *length;
    if (readSize % SECTOR_SIZE != 0) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    uint8_t* scratch = static_cast<uint8_t*>(AllocZeroed(readSize));
    if (scratch == nullptr) {
        return BRIQ_ERR_NO_MEMORY;
    }
    int result = BRIQ_OK;
    uint32_t position = accessMode == ACCESS_FILE ? 0 : ioOffset;
    DWORD done = 0;
    if (!Seek(handle, position) || !osReadFile(handle, scratch, readSize, &done, nullptr)) {
        result = BRIQ_ERR_IO;
    } else if (done < readSize) {
        // The area ended early (nothing at all at the end of the file): the
        // sectors behind what came back would be stale, so nothing is used.
        result = BRIQ_ERR_FAILED;
    } else {
        done = readSize;
        LogSectors(true, 0, position, scratch, done);
        *length = done;
        memcpy(buffer, scratch, done);
        if (checkMarker &&
            (done < MARKER_SIZE || memcmp(scratch, kResponseMarker, MARKER_SIZE) != 0)) {
            result = BRIQ_ERR_BAD_RESPONSE;
        }
    }
    FreeBlock(scratch);
    return result;
}

int WriteIoArea(HANDLE handle, int accessMode, uint32_t offset, int framed, const uint8_t* data,
                uint32_t size) {
    SetLibraryErrorMode();
    if (IsBadHandle(handle) || (data == nullptr && size > 0)) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    uint32_t tail = size % SECTOR_SIZE;
    if (framed ? (tail == 0 || tail > FRAMED_SECTOR_DATA) : tail != 0) {
        return BRIQ_ERR_INVALID_PARAMETER;
    }
    uint32_t sectors = size / SECTOR_SIZE + (tail != 0 ? 1 : 0);
    uint32_t span = sectors * SECTOR_SIZE;
    if (accessMode == ACCESS_VOLUME && !InsideAdmittedArea(handle, offset, span)) {
        return BRIQ_ERR_IO;  // outside the I/O file: file-system structures or other files
    }
    uint8_t* scratch = static_cast<uint8_t*>(AllocZeroed(span));
    if (scratch == nullptr) {
        return BRIQ_ERR_NO_MEMORY;
    }
    if (framed) {
        // Every stride's first 496 bytes go behind a marker; the last 16 bytes
        // of each full stride are not sent.
        for (uint32_t k = 0; k < sectors; ++k) {
            uint8_t* sector = scratch + k * SECTOR_SIZE;
            memcpy(sector, kWriteMarker, MARKER_SIZE);
            uint32_t start = k * SECTOR_SIZE;
            uint32_t count = size - start < FRAMED_SECTOR_DATA ? size - start : FRAMED_SECTOR_DATA;
            memcpy(sector + MARKER_SIZE, data + start, count);
        }
    } else if (size > 0) {
        memcpy(scratch, data, size);
    }
    LogSectors(false, framed, offset, scratch, span);
    int result = BRIQ_OK;
    DWORD done = 0;
    if (!Seek(handle, offset) || !osWriteFile(handle, scratch, span, &done, nullptr) ||
        done != span) {
        result = BRIQ_ERR_IO;  // a command cut short is no command
    }
    FreeBlock(scratch);
    return result;
}

int AdmitVolumeIoArea(HANDLE handle, uint32_t offset, uint32_t length) {
    VolumeIoArea* fresh = static_cast<VolumeIoArea*>(AllocZeroed(sizeof(VolumeIoArea)));
    if (fresh == nullptr) {
        return BRIQ_ERR_NO_MEMORY;
    }
    LibraryLockHold hold(g_library.registryLock);
    VolumeIoArea** link = FindArea(handle);
    if (*link == nullptr) {
        fresh->handle = handle;
        *link = fresh;
        fresh = nullptr;
    }
    (*link)->offset = offset;
    (*link)->length = length;
    FreeBlock(fresh);
    return BRIQ_OK;
}

void RevokeVolumeIoArea(HANDLE handle) {
    VolumeIoArea* gone = nullptr;
    {
        LibraryLockHold hold(g_library.registryLock);
        VolumeIoArea** link = FindArea(handle);
        gone = *link;
        if (gone != nullptr) {
            *link = gone->next;
        }
    }
    FreeBlock(gone);
}

void SwapWords(const uint8_t* source, uint8_t* destination, uint32_t wordCount) {
    for (uint32_t i = 0; i < wordCount; ++i) {
        const uint8_t* s = source + 4 * i;
        uint32_t w = static_cast<uint32_t>(s[0]) | (static_cast<uint32_t>(s[1]) << 8) |
                     (static_cast<uint32_t>(s[2]) << 16) | (static_cast<uint32_t>(s[3]) << 24);
        uint8_t* d = destination + 4 * i;
        d[0] = static_cast<uint8_t>(w >> 24);
        d[1] = static_cast<uint8_t>((w >> 16) & 0xFF);
        d[2] = static_cast<uint8_t>((w >> 8) & 0xFF);
        d[3] = static_cast<uint8_t>(w & 0xFF);
    }
}
