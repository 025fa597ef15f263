// SPDX-License-Identifier: BSD-3-Clause
/* Import-table wrappers that hold KOLV_W.dll to the sector alignment Windows
 * demands on no-buffering handles (see io_guard.h). The handles opened with
 * FILE_FLAG_NO_BUFFERING are remembered from CreateFileA until CloseHandle;
 * every ReadFile and WriteFile on them must use a buffer address, a size and
 * a current file position that are multiples of 512, and every position
 * SetFilePointer(Ex) sets on them must be one too. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "io_guard.h"

enum { kSector = 512, kMaxHandles = 64, kMaxReports = 20 };

/* NULL marks a free slot. GuardCreateFileA fills slots and GuardCloseHandle empties them. */
static HANDLE g_unbuffered[kMaxHandles];
static int g_transfers; /* ReadFile/WriteFile calls on no-buffering handles */
static int g_violations;
static int g_unknownHandles; /* no room left to remember a handle */

/* The wrappers call on through these pointers, which IoGuardInstall fills in; a wrapper must not
   run before its pointer is set. */
static HANDLE(WINAPI* RealCreateFileA)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                                       HANDLE);
static BOOL(WINAPI* RealCloseHandle)(HANDLE);
static BOOL(WINAPI* RealReadFile)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
static BOOL(WINAPI* RealWriteFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
static DWORD(WINAPI* RealSetFilePointer)(HANDLE, LONG, PLONG, DWORD);
static BOOL(WINAPI* RealSetFilePointerEx)(HANDLE, LARGE_INTEGER, PLARGE_INTEGER, DWORD);

static int IsUnbuffered(HANDLE h) {
    for (int i = 0; i < kMaxHandles; ++i) {
        /* Free slots hold NULL, so without the first test a NULL handle would count as remembered. */
        if (h != NULL && g_unbuffered[i] == h) {
            return 1;
        }
    }
    return 0;
}

/* Every violation is counted, but only the first 20 are printed, so a DLL that is wrong on each
   transfer does not flood the output. */
static void Violation(const char* call, HANDLE h, const void* buffer, DWORD size, LONGLONG pos) {
    if (++g_violations <= kMaxReports) {
        printf("FAIL %s on no-buffering handle %p: buffer %p, size %lu, position %lld\n", call, h,
               buffer, (unsigned long)size, (long long)pos);
    }
}

/* The current position through the real call, which does not move it. */
static LONGLONG Position(HANDLE h) {
    LARGE_INTEGER zero = {0};
    LARGE_INTEGER pos = {0};
    /* Moving by zero from the current position reports it. A failure gives -1, which CheckTransfer
       treats as a violation. */
    return RealSetFilePointerEx(h, zero, &pos, FILE_CURRENT) ? pos.QuadPart : -1;
}

/* Runs before the real transfer, because that moves the file position. A size of 1024 passes,
   while 1000 leaves 488 and is reported, as is a buffer address that is not a multiple of 512. */
static void CheckTransfer(const char* call, HANDLE h, const void* buffer, DWORD size) {
    if (!IsUnbuffered(h)) {
        return;
    }
    ++g_transfers;
    LONGLONG pos = Position(h);
    if ((UINT_PTR)buffer % kSector != 0 || size % kSector != 0 || pos < 0 || pos % kSector != 0) {
        Violation(call, h, buffer, size, pos);
    }
}

static HANDLE WINAPI GuardCreateFileA(LPCSTR name, DWORD access, DWORD share,
                                      LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                      DWORD flags, HANDLE templateFile) {
    HANDLE h = RealCreateFileA(name, access, share, security, disposition, flags, templateFile);
    /* Only handles that were opened successfully and carry the flag are followed; ordinary files
       may transfer any size. */
    if (h != INVALID_HANDLE_VALUE && (flags & FILE_FLAG_NO_BUFFERING) != 0) {
        int i = 0;
        while (i < kMaxHandles && g_unbuffered[i] != NULL) {
            ++i;
        }
        if (i < kMaxHandles) {
            g_unbuffered[i] = h;
        } else {
            /* The open still succeeds for the caller. The count makes IoGuardReport fail, since
               transfers on this handle go unchecked. */
            ++g_unknownHandles;
        }
    }
    return h;
}

/* The entry is cleared before the real close, because Windows may hand out the same handle value
   again afterwards, perhaps for a buffered file that must not be checked. */
static BOOL WINAPI GuardCloseHandle(HANDLE h) {
    for (int i = 0; i < kMaxHandles; ++i) {
        if (g_unbuffered[i] == h) {
            g_unbuffered[i] = NULL;
        }
    }
    return RealCloseHandle(h);
}

static BOOL WINAPI GuardReadFile(HANDLE h, LPVOID buffer, DWORD size, LPDWORD done,
                                 LPOVERLAPPED overlapped) {
    CheckTransfer("ReadFile", h, buffer, size);
    return RealReadFile(h, buffer, size, done, overlapped);
}

static BOOL WINAPI GuardWriteFile(HANDLE h, LPCVOID buffer, DWORD size, LPDWORD done,
                                  LPOVERLAPPED overlapped) {
    CheckTransfer("WriteFile", h, buffer, size);
    return RealWriteFile(h, buffer, size, done, overlapped);
}

static DWORD WINAPI GuardSetFilePointer(HANDLE h, LONG low, PLONG high, DWORD method) {
    DWORD result = RealSetFilePointer(h, low, high, method);
    /* The result is only the low half of the position, which is enough because 512 divides 2^32.
       The failure value 0xFFFFFFFF is left out first, since its remainder of 511 would look like a
       misaligned position. */
    if (IsUnbuffered(h) && result != INVALID_SET_FILE_POINTER && result % kSector != 0) {
        Violation("SetFilePointer", h, NULL, 0, (LONGLONG)result);
    }
    return result;
}

static BOOL WINAPI GuardSetFilePointerEx(HANDLE h, LARGE_INTEGER distance, PLARGE_INTEGER newPos,
                                         DWORD method) {
    BOOL ok = RealSetFilePointerEx(h, distance, newPos, method);
    if (ok && IsUnbuffered(h)) {
        /* Asks for the position itself because the caller may pass NULL for newPos. */
        LONGLONG pos = Position(h);
        if (pos % kSector != 0) {
            Violation("SetFilePointerEx", h, NULL, 0, pos);
        }
    }
    return ok;
}

/* Ties an import name to its wrapper and to the pointer that receives the original address;
   patched is set once the import has been found. */
typedef struct {
    const char* name;
    void* guard;
    void** real;
    int patched;
} Hook;

/* The order matters: IoGuardInstall requires the first four entries by index, while the two
   SetFilePointer entries may stay unpatched. */
static Hook g_hooks[] = {
    {"CreateFileA", (void*)GuardCreateFileA, (void**)&RealCreateFileA, 0},
    {"CloseHandle", (void*)GuardCloseHandle, (void**)&RealCloseHandle, 0},
    {"ReadFile", (void*)GuardReadFile, (void**)&RealReadFile, 0},
    {"WriteFile", (void*)GuardWriteFile, (void**)&RealWriteFile, 0},
    {"SetFilePointer", (void*)GuardSetFilePointer, (void**)&RealSetFilePointer, 0},
    {"SetFilePointerEx", (void*)GuardSetFilePointerEx, (void**)&RealSetFilePointerEx, 0},
};
enum { kHooks = sizeof g_hooks / sizeof g_hooks[0] };

/* The page holding an import slot may be read-only, so it is made writable for the store and then
   given back its old protection. */
static void PatchSlot(void** slot, void* value) {
    DWORD old = 0;
    if (VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old)) {
        *slot = value;
        VirtualProtect(slot, sizeof *slot, old, &old);
    }
}

/* Must run after the DLL is loaded and before it opens its drives, since a handle opened earlier
   was never remembered and would go unchecked. */
int IoGuardInstall(void) {
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    /* GetModuleHandleA finds a module only if it is already loaded; it does not load one. */
    HMODULE dll = GetModuleHandleA("KOLV_W.dll");
    if (kernel == NULL || dll == NULL) {
        return 0;
    }
    /* The positions are read through the real call even where the library
     * does not import it. */
    RealSetFilePointerEx = (BOOL(WINAPI*)(HANDLE, LARGE_INTEGER, PLARGE_INTEGER, DWORD))(
        void*)GetProcAddress(kernel, "SetFilePointerEx");
    /* A module handle is the address the image is loaded at, and the offsets in its headers are
       relative to it. */
    BYTE* base = (BYTE*)dll;
    IMAGE_NT_HEADERS* nt = (IMAGE_NT_HEADERS*)(base + ((IMAGE_DOS_HEADER*)base)->e_lfanew);
    IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    /* A descriptor with a zero Name ends the list. A zero directory address means the image has no
       imports, and the loop body never runs. */
    for (IMAGE_IMPORT_DESCRIPTOR* d = (IMAGE_IMPORT_DESCRIPTOR*)(base + dir.VirtualAddress);
         dir.VirtualAddress != 0 && d->Name != 0; ++d) {
        if (_stricmp((const char*)(base + d->Name), "kernel32.dll") != 0) {
            continue;
        }
        /* The loader overwrites the FirstThunk array with function addresses, so the names must
           come from OriginalFirstThunk. Both arrays run in parallel: entry n of one names the
           function in slot n of the other. */
        IMAGE_THUNK_DATA* names = (IMAGE_THUNK_DATA*)(base + d->OriginalFirstThunk);
        IMAGE_THUNK_DATA* slots = (IMAGE_THUNK_DATA*)(base + d->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            /* An import by ordinal has no name to compare. */
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            const char* name =
                (const char*)((IMAGE_IMPORT_BY_NAME*)(base + names->u1.AddressOfData))->Name;
            for (int i = 0; i < kHooks; ++i) {
                if (strcmp(name, g_hooks[i].name) == 0) {
                    *g_hooks[i].real = (void*)slots->u1.Function;
                    /* The original address is saved first, because from this store on the DLL's
                       calls reach the wrapper, which needs it. */
                    PatchSlot((void**)&slots->u1.Function, g_hooks[i].guard);
                    g_hooks[i].patched = 1;
                }
            }
        }
    }
    /* Without these the checks would see nothing. */
    return RealSetFilePointerEx != NULL && g_hooks[0].patched && g_hooks[1].patched &&
           g_hooks[2].patched && g_hooks[3].patched;
}

/* The result adds up the misaligned calls, one for a run without any transfer and one for
   untracked handles: two misaligned seeks and no transfer give 3. */
int IoGuardReport(void) {
    printf("file calls: %d transfers on no-buffering handles, %d misaligned\n", g_transfers,
           g_violations);
    int failures = g_violations;
    /* Without a transfer the alignment was never put to the test, so a count of zero violations
       proves nothing. */
    if (g_transfers == 0) {
        printf("FAIL no transfer on a no-buffering handle was seen\n");
        ++failures;
    }
    if (g_unknownHandles != 0) {
        printf("FAIL %d no-buffering handles could not be followed\n", g_unknownHandles);
        ++failures;
    }
    return failures;
}
