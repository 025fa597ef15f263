// SPDX-License-Identifier: BSD-3-Clause
#include "scripted_io.h"

#include <string.h>

#include "channel/sector_io.h"
#include "frame/frame.h"

// Replaces three file calls with ones that act on the single ScriptedIo this pointer names. A seek
// stores the position, and the reads and writes that follow note it as their offset; they do not
// advance it, so two reads without a seek between them share one offset. StartScriptedIo has to
// set the pointer before any scripted call runs, and the object must live until StopScriptedIo.
// ResponseSector builds sectors that tests can queue as reads.
ScriptedIo* g_scripted = nullptr;

namespace {

const HANDLE kHandle = reinterpret_cast<HANDLE>(0x5C0);

DWORD WINAPI ScriptedSeek(HANDLE h, LONG distance, PLONG high, DWORD method) {
    // Only absolute seeks with a 32-bit distance are served; a refused one leaves the position as
    // it was.
    if (h != kHandle || high != nullptr || method != FILE_BEGIN || distance < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    g_scripted->position = static_cast<uint32_t>(distance);
    return g_scripted->position;
}

BOOL WINAPI ScriptedRead(HANDLE h, LPVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED) {
    *done = 0;
    // Noted before the checks, so failed reads show up in readSizes but not in readOffsets.
    g_scripted->readSizes.push_back(size);
    if (h != kHandle || g_scripted->failReads) {
        SetLastError(ERROR_IO_DEVICE);
        return FALSE;
    }
    g_scripted->readOffsets.push_back(g_scripted->position);
    if (g_scripted->emptyReads) {
        return TRUE;
    }
    // With A and B queued, three reads return A, B, B. If nothing was ever queued, last is empty
    // and the read delivers zeros.
    if (!g_scripted->reads.empty()) {
        g_scripted->last = g_scripted->reads.front();
        g_scripted->reads.pop_front();
    }
    std::vector<uint8_t> data = g_scripted->last;
    // Fits the sector to the request: a 512-byte entry read as 1024 is followed by 512 zeros, and
    // a longer one is cut.
    data.resize(size, 0);
    memcpy(buffer, data.data(), size);
    *done = size;
    return TRUE;
}

BOOL WINAPI ScriptedWriteCall(HANDLE h, LPCVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED) {
    *done = 0;
    if (h != kHandle || g_scripted->failWrites) {
        SetLastError(ERROR_IO_DEVICE);
        return FALSE;
    }
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    g_scripted->writes.push_back({g_scripted->position, std::vector<uint8_t>(p, p + size)});
    *done = size;
    return TRUE;
}

}  // namespace

HANDLE ScriptedHandle() {
    return kHandle;
}

void StartScriptedIo(ScriptedIo* io) {
    g_scripted = io;
    PlatformSetCall("SetFilePointer", reinterpret_cast<PlatformFn>(&ScriptedSeek));
    PlatformSetCall("ReadFile", reinterpret_cast<PlatformFn>(&ScriptedRead));
    PlatformSetCall("WriteFile", reinterpret_cast<PlatformFn>(&ScriptedWriteCall));
    // The scripted volume is an I/O area from end to end; tests of the write
    // guard narrow it.
    AdmitVolumeIoArea(kHandle, 0, 0x80000000u);
}

void StopScriptedIo() {
    // The default calls come back before the pointer is cleared, since the scripted ones use it
    // unchecked.
    PlatformSetCall("SetFilePointer", nullptr);
    PlatformSetCall("ReadFile", nullptr);
    PlatformSetCall("WriteFile", nullptr);
    RevokeVolumeIoArea(kHandle);
    g_scripted = nullptr;
}

std::vector<uint8_t> ResponseSector(uint8_t cardState, uint8_t status, uint16_t sequence,
                                    const std::vector<uint8_t>& data, uint32_t processId) {
    std::vector<uint8_t> s(512, 0);
    memcpy(s.data(), "RESPONSE*FROM*IO", 16);
    s[18] = cardState;
    s[19] = status;
    // Length and sequence are stored high byte first, the process id below low byte first. 300
    // data bytes give 0x01 and 0x2C here.
    s[20] = static_cast<uint8_t>(data.size() >> 8);
    s[21] = static_cast<uint8_t>(data.size());
    s[22] = static_cast<uint8_t>(sequence >> 8);
    s[23] = static_cast<uint8_t>(sequence);
    uint32_t pid = processId != 0 ? processId : g_library.processId;
    for (int i = 0; i < 4; ++i) {
        s[24 + i] = static_cast<uint8_t>(pid >> (8 * i));
    }
    // At most 480 bytes fit behind the 32-byte header; the length field still carries the full
    // data.size().
    for (size_t i = 0; i < data.size() && 32 + i < 512; ++i) {
        s[32 + i] = data[i];
    }
    return s;
}
