#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <dirent.h>

#include <string>

#include <gtest/gtest.h>

#include "support/child.h"

namespace {

// Shared memory of the named mutexes this run created.
void RemoveSessionObjects() {
    std::string prefix = "kolvw." + std::to_string(geteuid()) + "." + getenv("BRIQ_SESSION") + ".";
    DIR* dir = opendir("/dev/shm");
    if (dir == nullptr) {
        return;
    }
    while (struct dirent* e = readdir(dir)) {
        if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) {
            unlink(("/dev/shm/" + std::string(e->d_name)).c_str());
        }
    }
    closedir(dir);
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
    // test processes running side by side do not meet.
    bool ownSession = getenv("BRIQ_SESSION") == nullptr;
    if (ownSession) {
        std::string session = "test" + std::to_string(getpid());
        setenv("BRIQ_SESSION", session.c_str(), 1);
    }
    testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    if (ownSession) {
        RemoveSessionObjects();
    }
    return rc;
}
