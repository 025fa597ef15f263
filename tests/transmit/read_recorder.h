// Records the size of every ReadFile call on top of the scripted mailbox, so
// a test sees how many bytes a reader asked for on each poll.
#ifndef KOLV_TESTS_TRANSMIT_READ_RECORDER_H
#define KOLV_TESTS_TRANSMIT_READ_RECORDER_H

#include <stdint.h>

#include <vector>

#include "platform/platform.h"

namespace read_recorder {

inline PlatformFn g_inner = nullptr;
inline std::vector<uint32_t>* g_sizes = nullptr;

inline BOOL WINAPI RecordingRead(HANDLE h, LPVOID buffer, DWORD size, LPDWORD done,
                                 LPOVERLAPPED overlapped) {
    g_sizes->push_back(size);
    return reinterpret_cast<decltype(&RecordingRead)>(g_inner)(h, buffer, size, done, overlapped);
}

}  // namespace read_recorder

// Call after StartScriptedIo; PlatformResetCalls undoes it.
inline void RecordReadSizes(std::vector<uint32_t>* sizes) {
    read_recorder::g_inner = PlatformGetCall("ReadFile");
    read_recorder::g_sizes = sizes;
    PlatformSetCall("ReadFile", reinterpret_cast<PlatformFn>(&read_recorder::RecordingRead));
}

#endif  // KOLV_TESTS_TRANSMIT_READ_RECORDER_H
