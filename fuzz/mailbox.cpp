// SPDX-License-Identifier: BSD-3-Clause
#include "mailbox.h"

#include <string.h>

namespace {

const HANDLE kHandle = reinterpret_cast<HANDLE>(0xF0);
const uint8_t* g_data = nullptr;
size_t g_size = 0;
size_t g_next = 0;  // next sector handed out (mailbox mode)
bool g_volume = false;
// Set by Seek and not advanced by Read, so a volume read without a new Seek starts at the same
// byte again.
uint64_t g_position = 0;

DWORD WINAPI Seek(HANDLE h, LONG distance, PLONG high, DWORD method) {
    // Only absolute seeks with a 32-bit distance pass, so positions stay below 2 GiB.
    if (h != kHandle || high != nullptr || method != FILE_BEGIN || distance < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    g_position = static_cast<uint64_t>(distance);
    return static_cast<DWORD>(distance);
}

BOOL WINAPI Read(HANDLE h, LPVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED) {
    *done = 0;
    if (h != kHandle) {
        return FALSE;
    }
    uint8_t* out = static_cast<uint8_t*>(buffer);
    // Cleared first, so whatever the served bytes do not cover reads as zero: in volume mode, 1024
    // bytes at 65024 of a 65536-byte image are 512 image bytes, then 512 zeros.
    memset(out, 0, size);
    if (g_volume) {
        if (g_position < g_size) {
            size_t n = g_size - g_position < size ? g_size - g_position : size;
            memcpy(out, g_data + g_position, n);
        }
        *done = size;
        return TRUE;
    }
    size_t sectors = size / 512;
    // Fails only when no sector is left. With three sectors, reads of 1024 bytes give two sectors,
    // then one and zeros, then this error.
    if (g_next >= g_size / 512) {
        SetLastError(ERROR_IO_DEVICE);
        return FALSE;
    }
    for (size_t k = 0; k < sectors && g_next < g_size / 512; ++k, ++g_next) {
        memcpy(out + k * 512, g_data + g_next * 512, 512);
    }
    *done = size;
    return TRUE;
}

// Discards the data and reports full success on kHandle, so writes never change what Read serves.
BOOL WINAPI Write(HANDLE h, LPCVOID, DWORD size, LPDWORD done, LPOVERLAPPED) {
    *done = h == kHandle ? size : 0;
    return h == kHandle;
}

void Install() {
    PlatformSetCall("SetFilePointer", reinterpret_cast<PlatformFn>(&Seek));
    PlatformSetCall("ReadFile", reinterpret_cast<PlatformFn>(&Read));
    PlatformSetCall("WriteFile", reinterpret_cast<PlatformFn>(&Write));
}

}  // namespace

HANDLE FuzzHandle() {
    return kHandle;
}

void FuzzMailboxStart(const uint8_t* sectors, size_t count) {
    g_data = sectors;
    g_size = count * 512;
    g_next = 0;
    g_volume = false;
    Install();
}

void FuzzVolumeStart(const uint8_t* image, size_t size) {
    g_data = image;
    g_size = size;
    g_volume = true;
    Install();
}

void FuzzMailboxStop() {
    PlatformResetCalls();
    // Drops the pointer, as the caller's buffer need not live beyond this call.
    g_data = nullptr;
    g_size = 0;
}
