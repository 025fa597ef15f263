// SPDX-License-Identifier: BSD-3-Clause
#include "io_faults.h"

#include <mutex>

namespace {

// One test thread drives the library; the lock only keeps the log whole if a
// library call ever comes from elsewhere.
std::mutex g_mutex;
// Shared by the wrappers and by Start, which replaces it whole. It outlives StopIoFaults, so a
// test can still read it after the real calls are back.
IoCallLog g_log;
bool g_armed = false;
IoCall g_call = IoCall::kCreateFile;
// Counted from 1 within the kind g_call, so the 0 that CountIoCalls passes matches no call.
int g_at = 0;
IoFault g_fault = IoFault::kFail;
bool g_fired = false;

const char* const kNames[kIoCallKinds] = {"CreateFileA", "SetFilePointer", "ReadFile", "WriteFile"};

template <typename Fn>
Fn Real(IoCall call) {
    // Takes the default entry because the table itself holds the wrappers while a run is on; going
    // through the table would call the wrapper again without end.
    return reinterpret_cast<Fn>(PlatformGetDefaultCall(kNames[static_cast<int>(call)]));
}

// Counts the call and tells whether this one is to misbehave.
bool Hit(IoCall call) {
    std::lock_guard<std::mutex> hold(g_mutex);
    int n = static_cast<int>(g_log.whole[static_cast<int>(call)].size()) + 1;
    // The entry starts as false and only Record turns it true, so a faulted call, which returns
    // without Record, stays marked as not whole.
    g_log.whole[static_cast<int>(call)].push_back(false);
    g_log.order.push_back(call);
    // The fault needs no disarming: n grows with each call of the kind, so it equals g_at once per
    // run. With kReadFile and 3, the third read is hit and the fourth goes through.
    if (g_armed && call == g_call && n == g_at) {
        g_fired = true;
        return true;
    }
    return false;
}

// Finishes the entry Hit has just added. It writes to the last one of the kind, so each Hit must
// be followed by its own Record before the next call of that kind begins.
void Record(IoCall call, bool whole) {
    std::lock_guard<std::mutex> hold(g_mutex);
    g_log.whole[static_cast<int>(call)].back() = whole;
}

// Unbuffered handles move whole sectors, so a short transfer is a sector
// less; of a single sector nothing is left.
DWORD ShortSize(DWORD size) {
    // 1536 becomes 1024 and 512 becomes 0. The test also keeps the unsigned subtraction from
    // wrapping for sizes below a sector.
    return size > 512 ? size - 512 : 0;
}

HANDLE WINAPI FaultCreateFile(LPCSTR path, DWORD access, DWORD share,
                              LPSECURITY_ATTRIBUTES attributes, DWORD disposition, DWORD flags,
                              HANDLE templateFile) {
    if (Hit(IoCall::kCreateFile)) {
        SetLastError(ERROR_NOT_READY);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = Real<decltype(&CreateFileA)>(IoCall::kCreateFile)(path, access, share, attributes,
                                                                 disposition, flags, templateFile);
    Record(IoCall::kCreateFile, h != INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) {
        // Record has released the mutex by now; it is not recursive, so taking it around Record
        // would deadlock.
        std::lock_guard<std::mutex> hold(g_mutex);
        g_log.opened.push_back(h);
    }
    return h;
}

DWORD WINAPI FaultSetFilePointer(HANDLE file, LONG distance, PLONG high, DWORD method) {
    if (Hit(IoCall::kSetFilePointer)) {
        SetLastError(ERROR_NOT_READY);
        return INVALID_SET_FILE_POINTER;
    }
    DWORD at =
        Real<decltype(&SetFilePointer)>(IoCall::kSetFilePointer)(file, distance, high, method);
    Record(IoCall::kSetFilePointer, at != INVALID_SET_FILE_POINTER);
    return at;
}

// ReadFile and WriteFile alike: the faulted call fails or moves less.
template <typename Fn, typename Buffer>
BOOL Transfer(IoCall call, HANDLE file, Buffer buffer, DWORD size, LPDWORD done,
              LPOVERLAPPED overlapped) {
    Fn real = Real<Fn>(call);
    if (Hit(call)) {
        // The smaller transfer really takes place and its own result is returned, so the caller
        // can notice the fault only by comparing the byte count.
        if (g_fault == IoFault::kShort) {
            return real(file, buffer, ShortSize(size), done, overlapped);
        }
        *done = 0;
        SetLastError(ERROR_NOT_READY);
        return FALSE;
    }
    BOOL ok = real(file, buffer, size, done, overlapped);
    // Success alone is not enough: a read that ends early returns TRUE with a smaller count and is
    // logged as not whole.
    Record(call, ok && *done == size);
    return ok;
}

BOOL WINAPI FaultReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD done,
                          LPOVERLAPPED overlapped) {
    return Transfer<decltype(&ReadFile)>(IoCall::kReadFile, file, buffer, size, done, overlapped);
}

BOOL WINAPI FaultWriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD done,
                           LPOVERLAPPED overlapped) {
    return Transfer<decltype(&WriteFile)>(IoCall::kWriteFile, file, data, size, done, overlapped);
}

void WINAPI LoggedSleep(DWORD ms) {
    {
        // The inner block frees the mutex before the real Sleep, so other threads' wrapped calls
        // are not held up for the pause.
        std::lock_guard<std::mutex> hold(g_mutex);
        g_log.sleeps.push_back(ms);
    }
    reinterpret_cast<decltype(&Sleep)>(PlatformGetDefaultCall("Sleep"))(ms);
}

void Start(bool armed, IoCall call, int n, IoFault fault) {
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        g_log = IoCallLog();
        g_armed = armed;
        g_call = call;
        g_at = n;
        g_fault = fault;
        g_fired = false;
    }
    PlatformSetCall("CreateFileA", reinterpret_cast<PlatformFn>(&FaultCreateFile));
    PlatformSetCall("SetFilePointer", reinterpret_cast<PlatformFn>(&FaultSetFilePointer));
    PlatformSetCall("ReadFile", reinterpret_cast<PlatformFn>(&FaultReadFile));
    PlatformSetCall("WriteFile", reinterpret_cast<PlatformFn>(&FaultWriteFile));
    PlatformSetCall("Sleep", reinterpret_cast<PlatformFn>(&LoggedSleep));
}

}  // namespace

const char* IoCallName(IoCall call) {
    return kNames[static_cast<int>(call)];
}

void CountIoCalls() {
    Start(false, IoCall::kCreateFile, 0, IoFault::kFail);
}

void InjectIoFault(IoCall call, int n, IoFault fault) {
    Start(true, call, n, fault);
}

bool IoFaultFired() {
    std::lock_guard<std::mutex> hold(g_mutex);
    return g_fired;
}

// Hands out the live log without the lock. Later calls append to it and the next start empties it,
// so a test that needs it longer must copy it.
const IoCallLog& IoCalls() {
    return g_log;
}

void StopIoFaults() {
    for (const char* name : kNames) {
        PlatformSetCall(name, nullptr);
    }
    PlatformSetCall("Sleep", nullptr);
    std::lock_guard<std::mutex> hold(g_mutex);
    g_armed = false;
}
