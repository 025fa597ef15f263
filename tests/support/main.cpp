// SPDX-License-Identifier: BSD-3-Clause
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <dirent.h>

#include <string>

#include <gtest/gtest.h>

#include "support/child.h"

namespace {

// The lock directory of this run and the named mutexes in it.
void RemoveLockDirectory(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        return;
    }
    while (struct dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') {
            unlink((path + "/" + e->d_name).c_str());
        }
    }
    closedir(dir);
    rmdir(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "--child") == 0) {
        int rc = RunChildMain(argc - 2, argv + 2);
        if (rc < 0) {
            fprintf(stderr, "unknown child %s\n", argv[2]);
            return 125;
        }
        return rc;
    }
    // Named locks of this run are private to it (and to its children), so
    // test processes running side by side do not meet: a session of its own,
    // in a lock directory of its own.
    bool ownSession = getenv("BRIQ_SESSION") == nullptr;
    std::string lockDir;
    if (ownSession) {
        std::string session = "test" + std::to_string(getpid());
        setenv("BRIQ_SESSION", session.c_str(), 1);
        char dir[] = "/tmp/kolvw-test.XXXXXX";
        if (mkdtemp(dir) != nullptr) {
            lockDir = dir;
            setenv("XDG_RUNTIME_DIR", dir, 1);
        }
    }
    testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    if (!lockDir.empty()) {
        RemoveLockDirectory(lockDir);
    }
    return rc;
}
