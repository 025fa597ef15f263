// SPDX-License-Identifier: BSD-3-Clause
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
#include <sys/xattr.h>
#include <unistd.h>

#include "card_mutex.h"
#include "drives.h"
#include "handles.h"
#include "win32.h"

namespace {

constexpr uint32_t kSectorSize = 512;
constexpr DWORD kKeptAttributesOnCreate =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

// Declared ahead because CreateFileA needs it before its definition. The unnamed namespaces in
// this file are one and the same, so the later body belongs to this declaration.
DWORD SetHostAttributes(const char* host, DWORD attributes);

struct FileObject {
    int fd;  // host file, or -1 when a model serves it
    const PosixMediumOps* medium;
    void* mediumContext;
    void* mediumFile;
    bool noBuffering;
    bool canRead;
    bool canWrite;
    uint64_t position;
    void* card;  // the card whose file this is, which keeps its locks' files open
};

// ENOENT depends on creating: with O_CREAT a missing file is no error, so ENOENT then means a
// missing directory. Codes without a case become ERROR_IO_DEVICE.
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

void DestroyFile(void* object) {
    FileObject* f = static_cast<FileObject*>(object);
    if (f->medium != nullptr) {
        f->medium->close(f->mediumContext, f->mediumFile);
    } else {
        close(f->fd);
        PosixCardFileClosed(f->card);
    }
    free(f);
}

// One transfer at offset: host pread/pwrite, or the model's read/write.
DWORD Transfer(FileObject* f, bool write, uint64_t offset, void* buffer, DWORD size, DWORD* done) {
    *done = 0;
    if (f->medium != nullptr) {
        return write ? f->medium->write(f->mediumContext, f->mediumFile, offset, buffer, size, done)
                     : f->medium->read(f->mediumContext, f->mediumFile, offset, buffer, size, done);
    }
    // pread and pwrite may move fewer bytes than asked. If 1024 of 4096 arrive, the next round
    // asks for 3072 at offset + 1024. On an error done keeps the bytes moved so far.
    while (*done < size) {
        char* p = static_cast<char*>(buffer) + *done;
        off_t at = static_cast<off_t>(offset + *done);
        ssize_t n = write ? pwrite(f->fd, p, size - *done, at) : pread(f->fd, p, size - *done, at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return ErrorFromErrno(errno, false);
        }
        if (n == 0) {
            // A write that moves nothing could repeat forever, so it becomes an error. A read at
            // the end of the file leaves the loop with success and a short or zero count, as Win32
            // callers expect.
            if (write) {
                return ERROR_IO_DEVICE;
            }
            break;  // end of file
        }
        *done += static_cast<DWORD>(n);
    }
    return ERROR_SUCCESS;
}

// Host path of a Win32 path, or a Win32 error. Names may not climb out of the
// drive's root.
DWORD ResolvePath(const char* path, char* out, size_t size, bool* rawVolume, PosixDrive* drive,
                  char* relative, size_t relativeSize) {
    *rawVolume = false;
    relative[0] = '\0';
    bool device = strncmp(path, "\\\\.\\", 4) == 0;
    const char* p = device ? path + 4 : path;
    char letter = PosixPathDriveLetter(p);
    if (letter == 0) {
        return ERROR_PATH_NOT_FOUND;
    }
    bool present = PosixFindDrive(letter, drive);
    const char* rest = p + 2;
    if (device && rest[0] == '\0') {
        *rawVolume = true;
        if (!present || !drive->hasRaw) {
            return ERROR_FILE_NOT_FOUND;
        }
        if (drive->noMedia) {
            return ERROR_NOT_READY;
        }
        snprintf(out, size, "%s", drive->raw);
        return ERROR_SUCCESS;
    }
    if (!present || !drive->hasRoot) {
        return ERROR_PATH_NOT_FOUND;
    }
    if (drive->noMedia) {
        return ERROR_NOT_READY;
    }
    // Refuses "E:NAME", which Win32 takes relative to the drive's current directory; no such
    // directory is kept here.
    if (rest[0] != '\\' && rest[0] != '/') {
        return ERROR_INVALID_NAME;
    }
    size_t n = static_cast<size_t>(snprintf(out, size, "%s", drive->root));
    size_t r = 0;
    const char* component = rest;
    // Builds two paths side by side, one for host calls and a drive-relative one for a model. With
    // root "/mnt/e", "E:\DIR\\A.TXT" gives "/mnt/e/DIR/A.TXT" and "DIR\A.TXT": runs of separators
    // collapse, and a trailing one is dropped by the len == 0 exit.
    while (*component != '\0') {
        while (*component == '\\' || *component == '/') {
            ++component;
        }
        size_t len = strcspn(component, "\\/");
        if (len == 0) {
            break;
        }
        // Only whole components are refused, so a name such as "..A" passes.
        if ((len == 1 && component[0] == '.') ||
            (len == 2 && component[0] == '.' && component[1] == '.')) {
            return ERROR_INVALID_NAME;
        }
        // Counts the slash, the name and the terminator before copying, so out cannot be overrun.
        // The test on relative below does the same for its own separator.
        if (n + 1 + len + 1 > size) {
            return ERROR_FILENAME_EXCED_RANGE;
        }
        out[n++] = '/';
        memcpy(out + n, component, len);
        n += len;
        out[n] = '\0';
        if (r + len + 2 > relativeSize) {
            return ERROR_FILENAME_EXCED_RANGE;
        }
        if (r > 0) {
            relative[r++] = '\\';
        }
        memcpy(relative + r, component, len);
        r += len;
        relative[r] = '\0';
        component += len;
    }
    return ERROR_SUCCESS;
}

int OpenFlags(DWORD access, DWORD disposition) {
    int flags = O_CLOEXEC;
    bool read = (access & GENERIC_READ) != 0;
    bool write = (access & GENERIC_WRITE) != 0;
    // Without either access right the host still has to open the file in some mode, so it is
    // opened for reading; canRead stays false and ReadFile refuses the handle.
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

// Tests the flag the caller asked for, not whether O_DIRECT took effect, so the rule is the same
// on each host file system. At position 512 a size of 1024 passes and 100 does not. A size of 0
// still needs an aligned address and position.
bool Aligned(const FileObject* f, const void* buffer, DWORD size) {
    return !f->noBuffering || (reinterpret_cast<uintptr_t>(buffer) % kSectorSize == 0 &&
                               size % kSectorSize == 0 && f->position % kSectorSize == 0);
}

HANDLE NewFileHandle(FileObject* f, DWORD disposition) {
    HANDLE handle = PosixHandleCreate(kHandleFile, f, DestroyFile);
    if (handle == nullptr) {
        return INVALID_HANDLE_VALUE;
    }
    bool mayCreate = disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
    SetLastError(mayCreate ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

HANDLE OpenOnMedium(const PosixDrive& drive, bool rawVolume, const char* name, DWORD access,
                    DWORD disposition, DWORD flags) {
    void* file = nullptr;
    // Attributes sit in the low 16 bits; the FILE_FLAG_* bits lie above them and are read from
    // flags separately.
    DWORD attributes = flags & 0xFFFF;  // FILE_ATTRIBUTE_* of a new file
    DWORD error = rawVolume ? drive.medium->openVolume(drive.mediumContext, &file)
                            : drive.medium->openFile(drive.mediumContext, name, disposition,
                                                     attributes, &file);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    FileObject* f = static_cast<FileObject*>(calloc(1, sizeof(FileObject)));
    if (f == nullptr) {
        // The model's file has to be closed by hand here, since no FileObject exists yet whose
        // DestroyFile would do it.
        drive.medium->close(drive.mediumContext, file);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    f->fd = -1;
    f->medium = drive.medium;
    f->mediumContext = drive.mediumContext;
    f->mediumFile = file;
    f->noBuffering = (flags & FILE_FLAG_NO_BUFFERING) != 0;
    // The model is not told the access rights, so these two flags, checked in ReadFile and
    // WriteFile, are what enforces them.
    f->canRead = (access & GENERIC_READ) != 0;
    f->canWrite = (access & GENERIC_WRITE) != 0;
    return NewFileHandle(f, disposition);
}

}  // namespace

HANDLE WINAPI CreateFileA(LPCSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES,
                          DWORD disposition, DWORD flags, HANDLE) {
    if (path == nullptr || disposition < CREATE_NEW || disposition > 5) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    char host[PATH_MAX];
    char relative[PATH_MAX];
    bool rawVolume;
    PosixDrive drive;
    DWORD error =
        ResolvePath(path, host, sizeof host, &rawVolume, &drive, relative, sizeof relative);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    if (drive.medium != nullptr) {
        return OpenOnMedium(drive, rawVolume, relative, access, disposition, flags);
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
    if (creating && (flags & kKeptAttributesOnCreate) != 0) {
        SetHostAttributes(host, flags & kKeptAttributesOnCreate);
    }
    FileObject* f = static_cast<FileObject*>(calloc(1, sizeof(FileObject)));
    if (f == nullptr) {
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    f->fd = fd;
    f->card = PosixCardFileOpened(fd);
    f->medium = nullptr;
    f->noBuffering = (flags & FILE_FLAG_NO_BUFFERING) != 0;
    f->canRead = (access & GENERIC_READ) != 0;
    f->canWrite = (access & GENERIC_WRITE) != 0;
    return NewFileHandle(f, disposition);
}

BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED) {
    if (done != nullptr) {
        *done = 0;
    }
    FileObject* f = static_cast<FileObject*>(PosixHandleAcquire(file, kHandleFile));
    if (f == nullptr) {
        return FALSE;
    }
    // Each acquire needs its release, so from here on the refusals do not return early but fall
    // through to the single exit below.
    BOOL ok = FALSE;
    if (!f->canRead) {
        SetLastError(ERROR_ACCESS_DENIED);
    } else if (buffer == nullptr && size > 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
    } else if (!Aligned(f, buffer, size)) {
        SetLastError(ERROR_INVALID_PARAMETER);
    } else {
        DWORD total = 0;
        DWORD error = Transfer(f, false, f->position, buffer, size, &total);
        ok = error == ERROR_SUCCESS;
        if (!ok) {
            SetLastError(error);
        }
        // Advances by what was really moved, even after an error. If 512 bytes arrive before a
        // failure, the position grows by 512, and done says 512 although the call returns FALSE.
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
        DWORD error = Transfer(f, true, f->position, const_cast<void*>(buffer), size, &total);
        ok = error == ERROR_SUCCESS;
        if (!ok) {
            SetLastError(error);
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
    // The low half goes through uint32_t so that its sign does not spill into the high half: a
    // high part of -1 with a low part of 0xFFFFFE00 gives -512. Without a high part, distance
    // itself is signed, and -512 means the same move.
    int64_t move = distanceHigh != nullptr
                       ? static_cast<int64_t>(
                             (static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                             static_cast<uint32_t>(distance))
                       : static_cast<int64_t>(distance);
    int64_t base = 0;
    DWORD error = ERROR_SUCCESS;
    if (method == FILE_CURRENT) {
        base = static_cast<int64_t>(f->position);
    } else if (method == FILE_END) {
        uint64_t end = 0;
        struct stat st;
        if (f->medium != nullptr) {
            error = f->medium->size(f->mediumContext, f->mediumFile, &end);
        } else if (fstat(f->fd, &st) != 0) {
            error = ErrorFromErrno(errno, false);
        } else {
            end = static_cast<uint64_t>(st.st_size);
        }
        base = static_cast<int64_t>(end);
    } else if (method != FILE_BEGIN) {
        error = ERROR_INVALID_PARAMETER;
    }
    int64_t target = base + move;
    if (error == ERROR_SUCCESS && target < 0) {
        error = ERROR_NEGATIVE_SEEK;
    }
    // Without a high part the new position has to fit 32 bits.
    if (error == ERROR_SUCCESS && distanceHigh == nullptr && target >= 0xFFFFFFFFll) {
        // The bound also shuts out 0xFFFFFFFF itself, which as a result would look like
        // INVALID_SET_FILE_POINTER.
        error = ERROR_INVALID_PARAMETER;
    }
    DWORD result = INVALID_SET_FILE_POINTER;
    if (error == ERROR_SUCCESS) {
        f->position = static_cast<uint64_t>(target);
        if (distanceHigh != nullptr) {
            *distanceHigh = static_cast<LONG>(static_cast<uint64_t>(target) >> 32);
        }
        result = static_cast<DWORD>(static_cast<uint64_t>(target) & 0xFFFFFFFFu);
        // With a high part the low half may rightly be 0xFFFFFFFF. Callers then tell success from
        // failure by the last error, so it must be cleared here.
        SetLastError(ERROR_SUCCESS);
    } else {
        SetLastError(error);
    }
    PosixHandleRelease(file);
    return result;
}

// --- Attributes, find, delete ----------------------------------------------

namespace {

// The extended attribute holds the kept bits as decimal text, "34" for hidden plus archive. Files
// already marked would lose their attributes if this name changed.
const char kAttributeName[] = "user.kolvw.attributes";
// Read-only is not among these, as it lives in the host's write permission bits. HostAttributes
// masks with the same set, so other bits in the stored text are ignored.
constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

struct Target {
    PosixDrive drive;
    char host[PATH_MAX];
    char relative[PATH_MAX];
};

DWORD ResolveFile(const char* path, Target* t) {
    if (path == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    bool rawVolume = false;
    DWORD error = ResolvePath(path, t->host, sizeof t->host, &rawVolume, &t->drive, t->relative,
                              sizeof t->relative);
    if (error == ERROR_SUCCESS && rawVolume) {
        error = ERROR_ACCESS_DENIED;  // a volume is not a file
    }
    return error;
}

DWORD HostAttributes(const char* host, DWORD* attributes) {
    struct stat st;
    if (stat(host, &st) != 0) {
        return ErrorFromErrno(errno, false);
    }
    DWORD value = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    char text[16] = {0};
    ssize_t n = getxattr(host, kAttributeName, text, sizeof text - 1);
    if (n > 0) {
        // A stored value replaces the archive default, while the directory bit is kept. Text "2"
        // on a file gives hidden; with no write bit left, read-only makes it 3. A stored 0 on a
        // writable file ends as FILE_ATTRIBUTE_NORMAL.
        value = (value & FILE_ATTRIBUTE_DIRECTORY) |
                (static_cast<DWORD>(strtoul(text, nullptr, 10)) & kKeptAttributes);
    }
    if ((st.st_mode & 0222) == 0) {
        value |= FILE_ATTRIBUTE_READONLY;
    }
    *attributes = value != 0 ? value : FILE_ATTRIBUTE_NORMAL;
    return ERROR_SUCCESS;
}

DWORD SetHostAttributes(const char* host, DWORD attributes) {
    struct stat st;
    if (stat(host, &st) != 0) {
        return ErrorFromErrno(errno, false);
    }
    char text[16];
    snprintf(text, sizeof text, "%u", static_cast<unsigned>(attributes & kKeptAttributes));
    // A host file system without extended attributes is tolerated: the three kept bits are lost
    // there, but read-only still works through the mode. This step precedes chmod, which can take
    // away the write permission that setting a user attribute needs.
    if (setxattr(host, kAttributeName, text, strlen(text), 0) != 0 && errno != ENOTSUP) {
        return ErrorFromErrno(errno, false);
    }
    mode_t mode = st.st_mode & 07777;
    // Setting read-only clears the write bits of owner, group and others, 0644 to 0444. Clearing
    // it gives back the owner's alone, so 0666 made read-only and then writable ends as 0644.
    mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~0222) : (mode | 0200);
    if (mode != (st.st_mode & 07777) && chmod(host, mode) != 0) {
        return ErrorFromErrno(errno, false);
    }
    return ERROR_SUCCESS;
}

DWORD GetAttributesOf(const Target& t, DWORD* attributes) {
    if (t.drive.medium != nullptr) {
        return t.drive.medium->getAttributes(t.drive.mediumContext, t.relative, attributes);
    }
    return HostAttributes(t.host, attributes);
}

struct FindObject {
    int unused;
};

void DestroyFind(void* object) {
    free(object);
}

}  // namespace

HANDLE WINAPI FindFirstFileA(LPCSTR path, LPWIN32_FIND_DATAA data) {
    Target t;
    DWORD error = ResolveFile(path, &t);
    DWORD attributes = 0;
    if (error == ERROR_SUCCESS) {
        error = GetAttributesOf(t, &attributes);
    }
    if (error != ERROR_SUCCESS || data == nullptr) {
        // A path that does not resolve is reported as ERROR_FILE_NOT_FOUND, so callers see one
        // code whether the directory or the file is missing.
        SetLastError(error == ERROR_PATH_NOT_FOUND || error == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND
                                                                             : error);
        return INVALID_HANDLE_VALUE;
    }
    memset(data, 0, sizeof *data);
    data->dwFileAttributes = attributes;
    const char* base = strrchr(t.relative, '\\');
    const char* name = base != nullptr ? base + 1 : t.relative;
    // The limit is one byte short of the field, so the memset above supplies the terminator even
    // for a name that is cut.
    size_t n = strnlen(name, sizeof data->cFileName - 1);
    memcpy(data->cFileName, name, n);
    FindObject* f = static_cast<FindObject*>(calloc(1, sizeof(FindObject)));
    if (f == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = PosixHandleCreate(kHandleFind, f, DestroyFind);
    return handle != nullptr ? handle : INVALID_HANDLE_VALUE;
}

BOOL WINAPI FindClose(HANDLE find) {
    void* object = PosixHandleAcquire(find, kHandleFind);
    if (object == nullptr) {
        return FALSE;
    }
    // The reference was needed only to confirm that this is a find handle. It is given back before
    // PosixHandleClose, to keep acquire and release paired.
    PosixHandleRelease(find);
    return PosixHandleClose(find);
}

BOOL WINAPI SetFileAttributesA(LPCSTR path, DWORD attributes) {
    Target t;
    DWORD error = ResolveFile(path, &t);
    if (error == ERROR_SUCCESS) {
        error = t.drive.medium != nullptr
                    ? t.drive.medium->setAttributes(t.drive.mediumContext, t.relative, attributes)
                    : SetHostAttributes(t.host, attributes);
    }
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI DeleteFileA(LPCSTR path) {
    Target t;
    DWORD error = ResolveFile(path, &t);
    if (error == ERROR_SUCCESS) {
        if (t.drive.medium != nullptr) {
            error = t.drive.medium->deleteFile(t.drive.mediumContext, t.relative);
        } else if (unlink(t.host) != 0) {
            // On Linux unlink refuses a directory with EISDIR, which comes out as
            // ERROR_ACCESS_DENIED.
            error = ErrorFromErrno(errno, false);
        }
    }
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}
