// File and raw-volume I/O of the stand-in.
//
// "\\.\E:" opens the raw volume of drive E: (its "e::" entry), "\\.\E:\NAME"
// and "E:\NAME" a file under the drive's root. FILE_FLAG_NO_BUFFERING maps to
// O_DIRECT and FILE_FLAG_WRITE_THROUGH to O_SYNC. Where the host file system
// refuses O_DIRECT the handle falls back to O_SYNC alone; either way transfers
// on a no-buffering handle must be sector-aligned in address, size and file
// position, as Win32 demands (ERROR_INVALID_PARAMETER otherwise).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "drives.h"
#include "handles.h"
#include "win32.h"

namespace {

constexpr uint32_t kSectorSize = 512;

struct FileObject {
    int fd;
    bool noBuffering;
    bool canRead;
    bool canWrite;
    uint64_t position;
};

void DestroyFile(void* object) {
    FileObject* f = static_cast<FileObject*>(object);
    close(f->fd);
    free(f);
}

DWORD ErrorFromErrno(int error, bool creating) {
    switch (error) {
        case ENOENT:
            return creating ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
            return ERROR_ACCESS_DENIED;
        case EROFS:
            return ERROR_WRITE_PROTECT;
        case EEXIST:
            return ERROR_FILE_EXISTS;
        case ENXIO:
        case ENODEV:
            return ERROR_DEV_NOT_EXIST;
        case ENOMEDIUM:
            return ERROR_NOT_READY;
        case EBUSY:
        case ETXTBSY:
            return ERROR_SHARING_VIOLATION;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case ENOSPC:
            return 112;  // ERROR_DISK_FULL
        default:
            return ERROR_IO_DEVICE;
    }
}

// Host path of a Win32 path, or a Win32 error. Names may not climb out of the
// drive's root.
DWORD ResolvePath(const char* path, char* out, size_t size, bool* rawVolume) {
    *rawVolume = false;
    bool device = strncmp(path, "\\\\.\\", 4) == 0;
    const char* p = device ? path + 4 : path;
    char letter = PosixPathDriveLetter(p);
    if (letter == 0) {
        return ERROR_PATH_NOT_FOUND;
    }
    PosixDrive drive;
    bool present = PosixFindDrive(letter, &drive);
    const char* rest = p + 2;
    if (device && rest[0] == '\0') {
        *rawVolume = true;
        if (!present || !drive.hasRaw) {
            return ERROR_FILE_NOT_FOUND;
        }
        if (drive.noMedia) {
            return ERROR_NOT_READY;
        }
        snprintf(out, size, "%s", drive.raw);
        return ERROR_SUCCESS;
    }
    if (!present || !drive.hasRoot) {
        return ERROR_PATH_NOT_FOUND;
    }
    if (drive.noMedia) {
        return ERROR_NOT_READY;
    }
    if (rest[0] != '\\' && rest[0] != '/') {
        return ERROR_INVALID_NAME;
    }
    size_t n = static_cast<size_t>(snprintf(out, size, "%s", drive.root));
    const char* component = rest;
    while (*component != '\0') {
        while (*component == '\\' || *component == '/') {
            ++component;
        }
        size_t len = strcspn(component, "\\/");
        if (len == 0) {
            break;
        }
        if ((len == 1 && component[0] == '.') ||
            (len == 2 && component[0] == '.' && component[1] == '.')) {
            return ERROR_INVALID_NAME;
        }
        if (n + 1 + len + 1 > size) {
            return ERROR_FILENAME_EXCED_RANGE;
        }
        out[n++] = '/';
        memcpy(out + n, component, len);
        n += len;
        out[n] = '\0';
        component += len;
    }
    return ERROR_SUCCESS;
}

int OpenFlags(DWORD access, DWORD disposition) {
    int flags = O_CLOEXEC;
    bool read = (access & GENERIC_READ) != 0;
    bool write = (access & GENERIC_WRITE) != 0;
    flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    switch (disposition) {
        case CREATE_NEW:
            flags |= O_CREAT | O_EXCL;
            break;
        case CREATE_ALWAYS:
            flags |= O_CREAT | O_TRUNC;
            break;
        case OPEN_ALWAYS:
            flags |= O_CREAT;
            break;
        default:
            break;
    }
    return flags;
}

bool Aligned(const FileObject* f, const void* buffer, DWORD size) {
    return !f->noBuffering || (reinterpret_cast<uintptr_t>(buffer) % kSectorSize == 0 &&
                               size % kSectorSize == 0 && f->position % kSectorSize == 0);
}

}  // namespace

HANDLE WINAPI CreateFileA(LPCSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES,
                          DWORD disposition, DWORD flags, HANDLE) {
    if (path == nullptr || disposition < CREATE_NEW || disposition > 5) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    char host[PATH_MAX];
    bool rawVolume;
    DWORD error = ResolvePath(path, host, sizeof host, &rawVolume);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    int openFlags = OpenFlags(access, disposition);
    if (flags & FILE_FLAG_WRITE_THROUGH) {
        openFlags |= O_SYNC;
    }
    bool creating = (openFlags & O_CREAT) != 0;
    int fd = -1;
    if (flags & FILE_FLAG_NO_BUFFERING) {
        fd = open(host, openFlags | O_DIRECT, 0644);
        if (fd < 0 && errno == EINVAL) {
            fd = open(host, openFlags, 0644);  // the host refuses O_DIRECT
        }
    } else {
        fd = open(host, openFlags, 0644);
    }
    if (fd < 0) {
        SetLastError(ErrorFromErrno(errno, creating));
        return INVALID_HANDLE_VALUE;
    }
    FileObject* f = static_cast<FileObject*>(calloc(1, sizeof(FileObject)));
    if (f == nullptr) {
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    f->fd = fd;
    f->noBuffering = (flags & FILE_FLAG_NO_BUFFERING) != 0;
    f->canRead = (access & GENERIC_READ) != 0;
    f->canWrite = (access & GENERIC_WRITE) != 0;
    HANDLE handle = PosixHandleCreate(kHandleFile, f, DestroyFile);
    if (handle == nullptr) {
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(creating && disposition != CREATE_NEW ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED) {
    if (done != nullptr) {
        *done = 0;
    }
    FileObject* f = static_cast<FileObject*>(PosixHandleAcquire(file, kHandleFile));
    if (f == nullptr) {
        return FALSE;
    }
    BOOL ok = FALSE;
    if (!f->canRead) {
        SetLastError(ERROR_ACCESS_DENIED);
    } else if (buffer == nullptr && size > 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
    } else if (!Aligned(f, buffer, size)) {
        SetLastError(ERROR_INVALID_PARAMETER);
    } else {
        DWORD total = 0;
        ok = TRUE;
        while (total < size) {
            ssize_t n = pread(f->fd, static_cast<char*>(buffer) + total, size - total,
                              static_cast<off_t>(f->position + total));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                SetLastError(ErrorFromErrno(errno, false));
                ok = FALSE;
                break;
            }
            if (n == 0) {
                break;  // end of file
            }
            total += static_cast<DWORD>(n);
        }
        f->position += total;
        if (done != nullptr) {
            *done = total;
        }
    }
    PosixHandleRelease(file);
    return ok;
}

BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED) {
    if (done != nullptr) {
        *done = 0;
    }
    FileObject* f = static_cast<FileObject*>(PosixHandleAcquire(file, kHandleFile));
    if (f == nullptr) {
        return FALSE;
    }
    BOOL ok = FALSE;
    if (!f->canWrite) {
        SetLastError(ERROR_ACCESS_DENIED);
    } else if ((buffer == nullptr && size > 0) || !Aligned(f, buffer, size)) {
        SetLastError(ERROR_INVALID_PARAMETER);
    } else {
        DWORD total = 0;
        ok = TRUE;
        while (total < size) {
            ssize_t n = pwrite(f->fd, static_cast<const char*>(buffer) + total, size - total,
                               static_cast<off_t>(f->position + total));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                SetLastError(n < 0 ? ErrorFromErrno(errno, false) : ERROR_IO_DEVICE);
                ok = FALSE;
                break;
            }
            total += static_cast<DWORD>(n);
        }
        f->position += total;
        if (done != nullptr) {
            *done = total;
        }
    }
    PosixHandleRelease(file);
    return ok;
}

DWORD WINAPI SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method) {
    FileObject* f = static_cast<FileObject*>(PosixHandleAcquire(file, kHandleFile));
    if (f == nullptr) {
        return INVALID_SET_FILE_POINTER;
    }
    int64_t move = distanceHigh != nullptr
                       ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(
                                                   *distanceHigh))
                                               << 32) |
                                              static_cast<uint32_t>(distance))
                       : static_cast<int64_t>(distance);
    int64_t base = 0;
    DWORD error = ERROR_SUCCESS;
    if (method == FILE_CURRENT) {
        base = static_cast<int64_t>(f->position);
    } else if (method == FILE_END) {
        struct stat st;
        if (fstat(f->fd, &st) != 0) {
            error = ErrorFromErrno(errno, false);
        } else {
            base = st.st_size;
        }
    } else if (method != FILE_BEGIN) {
        error = ERROR_INVALID_PARAMETER;
    }
    int64_t target = base + move;
    if (error == ERROR_SUCCESS && target < 0) {
        error = ERROR_NEGATIVE_SEEK;
    }
    // Without a high part the new position has to fit 32 bits.
    if (error == ERROR_SUCCESS && distanceHigh == nullptr && target >= 0xFFFFFFFFll) {
        error = ERROR_INVALID_PARAMETER;
    }
    DWORD result = INVALID_SET_FILE_POINTER;
    if (error == ERROR_SUCCESS) {
        f->position = static_cast<uint64_t>(target);
        if (distanceHigh != nullptr) {
            *distanceHigh = static_cast<LONG>(static_cast<uint64_t>(target) >> 32);
        }
        result = static_cast<DWORD>(static_cast<uint64_t>(target) & 0xFFFFFFFFu);
        SetLastError(ERROR_SUCCESS);
    } else {
        SetLastError(error);
    }
    PosixHandleRelease(file);
    return result;
}
