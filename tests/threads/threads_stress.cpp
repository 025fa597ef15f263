// SPDX-License-Identifier: BSD-3-Clause
// Many threads on own and shared handles, built with ThreadSanitizer: echo
// APDUs on three simulated cards, transactions begun and ended on their own
// threads while other threads try to end them, and the shared handle
// disconnected midway. Every answer the library reports as a success must be
// the card's echo; a data race, a wrong answer or an unexpected result fails
// the run (exit code 1).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "briq.h"
#include "platform/posix/testing.h"
#include "support/sim_drive.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kThreads = 8;
constexpr int kApdusPerThread = 100;

std::atomic<int> g_failures{0};
std::mutex g_printLock;

void Fail(int thread, const char* what, int32_t rc) {
    std::lock_guard<std::mutex> hold(g_printLock);
    fprintf(stderr, "thread %d: %s (result 0x%X)\n", thread, what, static_cast<unsigned>(rc));
    ++g_failures;
}

Bytes Echo(int thread, int i, uint32_t n) {
    Bytes apdu = {briqsim::kEchoCla, briqsim::kEchoIns, 0x00, 0x00, static_cast<uint8_t>(n)};
    for (uint32_t k = 0; k < n; ++k) {
        apdu.push_back(static_cast<uint8_t>(thread * 31 + i * 7 + k));
    }
    apdu.push_back(0x00);
    return apdu;
}

// One echo on handle; true when it came back whole. A handle that is no longer
// connected answers BRIQ_ERR_FAILED, which is accepted once gone is set.
bool SendEcho(int thread, int i, BRIQ_HANDLE handle, const std::atomic<bool>* gone) {
    uint32_t n = 1 + static_cast<uint32_t>((thread * 53 + i * 17) % 200);
    Bytes apdu = Echo(thread, i, n);
    uint8_t response[512];
    uint32_t length = sizeof response;
    uint32_t status = 0;
    int32_t rc = BRIQTransmit(handle, apdu.data(), static_cast<uint32_t>(apdu.size()),
                              BRIQ_MODE_NORMAL, response, &length, &status);
    if (rc == BRIQ_ERR_FAILED && gone != nullptr && gone->load()) {
        return false;
    }
    if (rc != BRIQ_OK) {
        Fail(thread, "echo failed", rc);
        return false;
    }
    if (status != 0x9000 || length != n || memcmp(response, apdu.data() + 5, n) != 0) {
        Fail(thread, "echo answered with other bytes", rc);
        return false;
    }
    return true;
}

struct Shared {
    BRIQ_HANDLE handle = nullptr;
    std::atomic<bool> gone{false};
};

// Threads 0 to 3 share one handle (thread 3 disconnects it halfway); threads 4
// to 7 connect their own, one drive each in turn.
void Worker(int thread, Shared* shared) {
    static const char* const kDrives[] = {"E:", "F:", "G:"};
    bool own = thread >= 4;
    BRIQ_HANDLE handle = shared->handle;
    if (own) {
        int32_t rc = BRIQConnectDev(kDrives[thread % 3], &handle);
        if (rc != BRIQ_OK) {
            Fail(thread, "connect failed", rc);
            return;
        }
    }
    const std::atomic<bool>* gone = own ? nullptr : &shared->gone;
    for (int i = 0; i < kApdusPerThread; ++i) {
        if (thread == 3 && i == kApdusPerThread / 2) {
            // From here on the others accept BRIQ_ERR_FAILED on this handle.
            // The disconnect is refused while another thread's transaction is
            // open on it.
            shared->gone = true;
            int32_t rc;
            while ((rc = BRIQDisconnectDev(handle)) == static_cast<int32_t>(ERROR_NOT_OWNER)) {
                std::this_thread::yield();
            }
            if (rc != BRIQ_OK) {
                Fail(thread, "disconnect failed", rc);
            }
            return;
        }
        if (i % 10 == 0) {
            // A transaction of this thread, and a stray end on the handle from
            // a thread that does not own it.
            int32_t rc = BRIQBeginTransaction(handle);
            bool begun = rc == BRIQ_OK;
            if (!begun && !(rc == BRIQ_ERR_FAILED && gone != nullptr && gone->load())) {
                Fail(thread, "begin failed", rc);
            }
            SendEcho(thread, i, handle, gone);
            if (thread == 2) {
                int32_t stray = -1;
                std::thread([&] { stray = BRIQEndTransaction(handle); }).join();
                if (begun && stray != static_cast<int32_t>(ERROR_NOT_OWNER)) {
                    Fail(thread, "an end on another thread was not refused", stray);
                }
            }
            if (begun && (rc = BRIQEndTransaction(handle)) != BRIQ_OK &&
                !(rc == BRIQ_ERR_FAILED && gone != nullptr && gone->load())) {
                Fail(thread, "end failed", rc);
            }
            continue;
        }
        if (i % 7 == 0 && own) {
            uint32_t ioType = 0;
            int32_t rc = BRIQGetSCIOType(handle, &ioType);
            if (rc != BRIQ_OK || ioType == 0) {
                Fail(thread, "IO type not read", rc);
            }
        }
        if (!SendEcho(thread, i, handle, gone) && gone != nullptr && gone->load()) {
            return;
        }
    }
    if (own) {
        int32_t rc = BRIQDisconnectDev(handle);
        if (rc != BRIQ_OK) {
            Fail(thread, "disconnect failed", rc);
        }
    }
}

}  // namespace

int main() {
    // Locks of a session and directory of its own, removed at the end.
    char lockDir[] = "/tmp/kolvw-threads.XXXXXX";
    if (mkdtemp(lockDir) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    setenv("XDG_RUNTIME_DIR", lockDir, 1);
    setenv("BRIQ_SESSION", "threads", 1);
    const uint8_t states[] = {briqsim::MakeCardState(true, 0, 0),
                              briqsim::MakeCardState(true, 0, 6),
                              briqsim::MakeCardState(true, 0x20, 6)};
    std::vector<SimDrive*> drives;
    for (int k = 0; k < 3; ++k) {
        briqsim::MediumConfig config = SimConfig(states[k]);
        config.card.primed = true;
        drives.push_back(AttachSimCard(static_cast<char>('E' + k), config));
        if (drives.back() == nullptr) {
            fprintf(stderr, "no simulated card\n");
            return 1;
        }
    }
    Shared shared;
    int32_t rc = BRIQConnectDev("E:", &shared.handle);
    if (rc != BRIQ_OK) {
        fprintf(stderr, "connect failed (0x%X)\n", static_cast<unsigned>(rc));
        return 1;
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(Worker, t, &shared);
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (SimDrive* d : drives) {
        DetachSimCard(d);
    }
    int handles = PosixHandleCount();
    if (handles != 0) {
        fprintf(stderr, "%d handles left open\n", handles);
        ++g_failures;
    }
    std::string removeLocks = std::string("rm -rf ") + lockDir;
    if (system(removeLocks.c_str()) != 0) {
        fprintf(stderr, "could not remove %s\n", lockDir);
    }
    printf("%d threads, %d failures\n", kThreads, g_failures.load());
    return g_failures.load() == 0 ? 0 : 1;
}
