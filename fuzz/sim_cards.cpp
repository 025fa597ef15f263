// SPDX-License-Identifier: BSD-3-Clause
// Cards of every IO type behind the stand-in's drive map (see sim_cards.h).
#include "sim_cards.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>

#include "platform/posix/testing.h"
#include "support/sim_drive.h"

namespace {

using briqsim::MakeCardState;

const uint8_t kStates[] = {
    MakeCardState(true, 0, 0), MakeCardState(true, 0, 1),    MakeCardState(true, 0, 3),
    MakeCardState(true, 0, 6), MakeCardState(true, 0x10, 6), MakeCardState(true, 0x20, 6),
};

char g_lockDir[] = "/tmp/kolvw-fuzz-XXXXXX";
SimDrive* g_drives[sizeof kStates];

// Removes the process's lock files and their directory.
void RemoveLockDir() {
    DIR* d = opendir(g_lockDir);
    if (d != nullptr) {
        while (struct dirent* e = readdir(d)) {
            char path[sizeof g_lockDir + 256];
            if (e->d_name[0] != '.' &&
                snprintf(path, sizeof path, "%s/%s", g_lockDir, e->d_name) < (int)sizeof path) {
                unlink(path);
            }
        }
        closedir(d);
    }
    rmdir(g_lockDir);
}

}  // namespace

int FuzzCardKinds() {
    return static_cast<int>(sizeof kStates);
}

bool FuzzAttachCards() {
    // The card locks of parallel fuzzing processes would serialise them all:
    // each process takes its names in a private directory of its own.
    if (mkdtemp(g_lockDir) == nullptr || setenv("XDG_RUNTIME_DIR", g_lockDir, 1) != 0) {
        return false;
    }
    atexit(RemoveLockDir);
    PosixClockSetVirtual(true);
    for (int i = 0; i < FuzzCardKinds(); ++i) {
        g_drives[i] = AttachSimCard(static_cast<char>('D' + i), SimConfig(kStates[i]));
        if (g_drives[i] == nullptr) {
            return false;
        }
    }
    return true;
}

void FuzzForgetHistory() {
    for (SimDrive* d : g_drives) {
        if (d != nullptr) {
            briqsim::ClearCommandLog(d->medium);
            std::lock_guard<std::mutex> lock(d->writesLock);
            d->volumeWrites.clear();
        }
    }
}
