// SPDX-License-Identifier: BSD-3-Clause
// How long a program waits for a drive event on its descriptor: from the
// change of a drive-map entry (announced by inotify) and from a root that
// stops answering (found by the periodic look), to the record in hand.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "briq.h"
#include "briq_linux.h"
#include "platform/posix/testing.h"

namespace {

double NowSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A drive map in a temporary directory, an event window registered on it.
struct Watched {
    std::string dir;
    std::string map;
    std::string root;
    void* window = nullptr;
    int fd = -1;
    uint32_t id = 0;

    Watched() {
        char pattern[] = "/tmp/kolvw-events-XXXXXX";
        dir = mkdtemp(pattern);
        map = dir + "/map";
        root = dir + "/root";
        mkdir(map.c_str(), 0700);
        mkdir(root.c_str(), 0700);
        setenv("BRIQ_DOSDEVICES", map.c_str(), 1);
        PosixDriveMapReset();
        BRIQCreateEventWindow(&window, &fd);
        BRIQRegisterHWPNP(window, 0x8001, &id);
    }
    ~Watched() {
        BRIQUnregisterHWPNP(id);
        BRIQDestroyEventWindow(window);
        unlink((map + "/q:").c_str());
        rmdir(root.c_str());
        rmdir((dir + "/away").c_str());
        rmdir(map.c_str());
        rmdir(dir.c_str());
    }

    // Waits for a record of event; false after 5 s.
    bool Await(uint32_t event) {
        for (;;) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) {
                return false;
            }
            BRIQ_EVENT e;
            while (read(fd, &e, sizeof e) == static_cast<ssize_t>(sizeof e)) {
                if (e.event == event) {
                    return true;
                }
            }
        }
    }
};

// A map entry added and removed: each record as a program sees it.
void BM_AnnouncedDriveChange(benchmark::State& state) {
    Watched w;
    std::string entry = w.map + "/q:";
    for (auto _ : state) {
        double start = NowSeconds();
        symlink(w.root.c_str(), entry.c_str());
        if (!w.Await(BRIQ_EVENT_DRIVE_ADDED)) {
            state.SkipWithError("no drive-added record");
            break;
        }
        double added = NowSeconds();
        unlink(entry.c_str());
        if (!w.Await(BRIQ_EVENT_DRIVE_REMOVED)) {
            state.SkipWithError("no drive-removed record");
            break;
        }
        state.SetIterationTime((added - start + NowSeconds() - added) / 2);
    }
    state.SetLabel("map entry change to record, mean of add and remove");
}
BENCHMARK(BM_AnnouncedDriveChange)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The drive's root goes away behind an unchanged map entry (a mount whose
// server died): found by the look that runs at most a second after the last.
void BM_UnannouncedMediumLoss(benchmark::State& state) {
    Watched w;
    std::string entry = w.map + "/q:";
    std::string away = w.dir + "/away";
    symlink(w.root.c_str(), entry.c_str());
    w.Await(BRIQ_EVENT_MEDIA_INSERTED);
    for (auto _ : state) {
        double start = NowSeconds();
        rename(w.root.c_str(), away.c_str());
        if (!w.Await(BRIQ_EVENT_MEDIA_REMOVED)) {
            state.SkipWithError("no medium-removed record");
            break;
        }
        state.SetIterationTime(NowSeconds() - start);
        rename(away.c_str(), w.root.c_str());
        PosixShellCheckDrives();  // back in at once, for the next round
        w.Await(BRIQ_EVENT_MEDIA_INSERTED);
        usleep(static_cast<useconds_t>((rand() % 1000) * 1000));  // anywhere in the look's second
    }
    state.SetLabel("root gone to record (at most 1 s by design)");
}
BENCHMARK(BM_UnannouncedMediumLoss)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
