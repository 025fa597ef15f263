// SPDX-License-Identifier: BSD-3-Clause
// One process of the soak run (scripts/soak.sh): sessions on the given drives
// until time is up, each a random mix of every export, through the public
// interface only. Echo APDUs carry random data of this process, so an answer
// that the card gave another command (or another process) shows as wrong
// data; firmware, flash id and answer-to-reset must stay what they were the
// first time. Every successful card answer is logged with its call's start and
// end ("OK DRIVE START_NS END_NS WHAT"), so that the run's checker can tell
// whether the card was answering with hostile bytes during the whole call.
// Prints a summary of results per export; exits 1 on a wrong answer or on
// file descriptors left open.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "briq.h"

namespace {

using Bytes = std::vector<uint8_t>;

FILE* g_log = nullptr;
// main seeds this once from SEED. How many numbers a session draws depends on the results it gets,
// so one seed repeats a run only as far as the library answers alike.
std::mt19937_64 g_random;
std::map<std::string, std::map<int32_t, long>> g_results;  // export -> result -> calls
long g_wrong = 0;
// The key includes the drive because two drives may hold different cards with different, equally
// good answers.
std::map<std::string, Bytes> g_seen;  // "DRIVE what" -> first good answer

// Wall-clock time is shared by all processes of the machine, so the stamps in several logs can be
// set against each other. The same clock decides in main when time is up.
uint64_t NowNs() {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// Gives 0 to n - 1. n must not be 0, which is why main refuses an empty LETTERS before drawing
// from it.
uint32_t Below(uint32_t n) {
    return static_cast<uint32_t>(g_random() % n);
}

int CountOpenFds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) {
        return -1;
    }
    while (struct dirent* e = readdir(d)) {
        n += e->d_name[0] != '.';
    }
    closedir(d);
    return n - 1;  // the directory itself
}

// Keeps only the pointer to the name, so name has to outlive the call; the callers pass string
// literals.
struct Call {
    const char* name;
    uint64_t start;
};

Call Begin(const char* name) {
    return {name, NowNs()};
}

int32_t Done(const Call& c, int32_t rc) {
    ++g_results[c.name][rc];
    return rc;
}

// The end stamp is taken here, after the answer was checked, so the logged span encloses the whole
// library call and a little more.
void LogOk(const std::string& drive, const Call& c, const char* what) {
    fprintf(g_log, "OK %s %llu %llu %s\n", drive.c_str(), static_cast<unsigned long long>(c.start),
            static_cast<unsigned long long>(NowNs()), what);
}

void Wrong(const std::string& drive, const char* what, const std::string& detail) {
    ++g_wrong;
    fprintf(g_log, "WRONG %s %llu %s %s\n", drive.c_str(), static_cast<unsigned long long>(NowNs()),
            what, detail.c_str());
    fprintf(stderr, "soak_client %d: WRONG answer on %s: %s %s\n", getpid(), drive.c_str(), what,
            detail.c_str());
}

// A good answer must match the first good one seen for the same question.
void Consistent(const std::string& drive, const char* what, const uint8_t* data, uint32_t length) {
    Bytes answer(data, data + length);
    std::string key = drive + " " + what;
    auto it = g_seen.find(key);
    if (it == g_seen.end()) {
        g_seen[key] = answer;
    } else if (it->second != answer) {
        // The first answer stays the reference and is not replaced, so each later answer that
        // differs from it counts as wrong again.
        Wrong(drive, what, "differs from the first answer");
    }
}

void SendEcho(const std::string& drive, BRIQ_HANDLE h, uint32_t ioType) {
    uint32_t maxData = ioType == 4 ? 4000 : 255;
    // Below gives 0 to maxData - 1, so n runs from 1 to maxData and an echo has at least one byte
    // to compare.
    uint32_t n = 1 + Below(maxData);
    Bytes apdu = {0x80, 0x10, 0x00, 0x00};
    // Up to 255 bytes the length takes one byte; above that it takes a zero and two bytes, high
    // byte first. For n = 300 these are 00 01 2C, which puts the data at offset 4 + 3 = 7 instead
    // of 5.
    if (n <= 255) {
        apdu.push_back(static_cast<uint8_t>(n));
    } else {
        apdu.insert(apdu.end(), {0x00, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    for (uint32_t i = 0; i < n; ++i) {
        apdu.push_back(static_cast<uint8_t>(g_random()));
    }
    // The expected length, where zero asks for the maximum, has to use the same form as the data
    // length: one byte in a short command, two in an extended one. With n = 300 the command is 4 +
    // 3 + 300 + 2 = 309 bytes long.
    apdu.insert(apdu.end(), n <= 255 ? 1 : 2, 0x00);
    // Taken only after the last insert, because growing the vector may move its bytes and leave an
    // earlier pointer dangling.
    const uint8_t* data = apdu.data() + (n <= 255 ? 5 : 7);
    static uint8_t response[8704];
    uint32_t length = sizeof response;
    uint32_t status = 0;
    int32_t mode = Below(4) == 0 ? BRIQ_MODE_LONG : BRIQ_MODE_NORMAL;
    uint32_t size = static_cast<uint32_t>(apdu.size());
    int32_t rc;
    Call c{"", 0};
    bool raw = false;
    switch (Below(4)) {
        case 0:
            // Begin is a statement of its own wherever the call is logged: the order in which
            // function arguments are evaluated is unspecified, and the start stamp must come
            // before the card call.
            c = Begin("BRIQTransmit");
            rc = Done(c, BRIQTransmit(h, apdu.data(), size, mode, response, &length, &status));
            break;
        case 1:
            c = Begin("BRIQTransmitEx");
            rc = Done(c, BRIQTransmitEx(h, apdu.data(), size, mode, response, &length));
            raw = true;
            break;
        case 2:
            c = Begin("BRIQTransmitSpecial");
            rc = Done(c,
                      BRIQTransmitSpecial(h, apdu.data(), size, mode, response, &length, &status));
            break;
        default:
            c = Begin("BRIQTransmitSpecialEx");
            rc = Done(c, BRIQTransmitSpecialEx(h, apdu.data(), size, mode, response, &length));
            raw = true;
            break;
    }
    // A failed call is not a wrong answer. Done has already counted its result, and nothing is
    // logged for it.
    if (rc != BRIQ_OK) {
        return;
    }
    bool good;
    // The Ex calls have no status parameter, so the two status bytes are expected behind the data:
    // for n = 300, length 302 with 0x90 at index 300 and 0x00 at 301. The length is compared
    // first, so stale bytes in the static buffer cannot pass for a longer answer.
    if (raw) {
        good = length == n + 2 && memcmp(response, data, n) == 0 && response[n] == 0x90 &&
               response[n + 1] == 0x00;
    } else {
        good = length == n && status == 0x9000 && memcmp(response, data, n) == 0;
    }
    if (!good) {
        Wrong(drive, c.name,
              "echo of " + std::to_string(n) + " bytes came back as " + std::to_string(length));
    } else {
        LogOk(drive, c, c.name);
    }
}

void OneCommand(const std::string& drive, BRIQ_HANDLE h, uint32_t ioType) {
    uint8_t buffer[512];
    uint32_t length = sizeof buffer;
    // Out of 100 picks, 60 are echoes, 10 each ask for firmware, flash id and card reset, 3 reset
    // the controller, and 7 query the handle.
    uint32_t pick = Below(100);
    if (pick < 60) {
        SendEcho(drive, h, ioType);
    } else if (pick < 70) {
        Call c = Begin("BRIQGetFirmwareVer");
        if (Done(c, BRIQGetFirmwareVer(h, buffer, &length)) == BRIQ_OK) {
            Consistent(drive, "firmware", buffer, length);
            LogOk(drive, c, c.name);
        }
    } else if (pick < 80) {
        Call c = Begin("BRIQGetFlashID");
        if (Done(c, BRIQGetFlashID(h, buffer, &length)) == BRIQ_OK) {
            Consistent(drive, "flash-id", buffer, length);
            LogOk(drive, c, c.name);
        }
    } else if (pick < 90) {
        Call c = Begin("BRIQResetCard");
        if (Done(c, BRIQResetCard(h, buffer, &length)) == BRIQ_OK) {
            // An empty answer-to-reset is accepted but must not become the reference, or the next
            // full one would be reported as wrong.
            if (length > 0) {
                Consistent(drive, "atr", buffer, length);
            }
            LogOk(drive, c, c.name);
        }
    } else if (pick < 93) {
        Call c = Begin("BRIQResetController");
        int32_t mode = Below(2) == 0 ? BRIQ_RESET_CONTROLLER : BRIQ_RESET_CONTROLLER_AND_CARD;
        if (Done(c, BRIQResetController(h, mode)) == BRIQ_OK) {
            LogOk(drive, c, c.name);
        }
    } else {
        uint32_t ioTypeNow = 0;
        // Begin may be nested here because this call's start stamp is never logged; only its
        // result is counted.
        Done(Begin("BRIQGetSCIOType"), BRIQGetSCIOType(h, &ioTypeNow));
        char name[40];
        uint32_t nameLength = sizeof name;
        if (Done(Begin("BRIQGetDriveName"), BRIQGetDriveName(h, name, &nameLength)) == BRIQ_OK &&
            drive != name) {
            Wrong(drive, "BRIQGetDriveName", name);
        }
    }
}

void Listings() {
    char list[1024];
    uint32_t size = sizeof list;
    int32_t count = 0;
    Done(Begin("BRIQListRemovableDrives"), BRIQListRemovableDrives(list, &size, &count));
    // The first call received size by pointer and may have changed it, so the full capacity is set
    // again.
    size = sizeof list;
    Done(Begin("BRIQListDevs"), BRIQListDevs(list, &size, &count));
    uint32_t id = 0;
    if (Done(Begin("BRIQRegisterHWPNP"), BRIQRegisterHWPNP(nullptr, 0x8001, &id)) == BRIQ_OK) {
        Done(Begin("BRIQUnregisterHWPNP"), BRIQUnregisterHWPNP(id));
    }
}

void Session(const std::string& drive) {
    BRIQ_HANDLE h = nullptr;
    if (Done(Begin("BRIQConnectDev"), BRIQConnectDev(drive.c_str(), &h)) != BRIQ_OK) {
        // Without the pause, a drive that refuses connections would turn main's loop into a busy
        // spin.
        usleep(20000);
        return;
    }
    uint32_t ioType = 0;
    // If this fails, ioType stays 0 and the session's echoes keep to 255 bytes.
    Done(Begin("BRIQGetSCIOType"), BRIQGetSCIOType(h, &ioType));
    // About one session in three tries a transaction. If beginning it fails, the flag stays false,
    // so no end is sent for a transaction that never began.
    bool transaction =
        Below(3) == 0 && Done(Begin("BRIQBeginTransaction"), BRIQBeginTransaction(h)) == BRIQ_OK;
    // Runs 3 to 17 commands. Their failures do not end the session early, so the transaction end
    // and the disconnect below are still reached.
    for (uint32_t n = 3 + Below(15); n > 0; --n) {
        OneCommand(drive, h, ioType);
    }
    if (transaction) {
        Done(Begin("BRIQEndTransaction"), BRIQEndTransaction(h));
    }
    Done(Begin("BRIQDisconnectDev"), BRIQDisconnectDev(h));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: soak_client LETTERS SECONDS SEED LOGFILE\n");
        return 2;
    }
    std::string letters = argv[1];
    uint64_t until = NowNs() + strtoull(argv[2], nullptr, 10) * 1000000000u;
    g_random.seed(strtoull(argv[3], nullptr, 10));
    g_log = fopen(argv[4], "w");
    if (g_log == nullptr || letters.empty()) {
        perror(argv[4]);
        return 2;
    }
    Listings();  // whatever the library opens once per process is open from here on
    int fdsBefore = CountOpenFds();
    long sessions = 0;
    while (NowNs() < until) {
        if (Below(20) == 0) {
            Listings();
        }
        // Picks one letter and adds the colon: "EF" gives "E:" or "F:". BRIQGetDriveName is later
        // compared with exactly this form.
        Session(std::string(1, letters[Below(static_cast<uint32_t>(letters.size()))]) + ":");
        ++sessions;
    }
    int fdsAfter = CountOpenFds();
    printf("pid %d: %ld sessions, %ld wrong answers, open descriptors %d -> %d\n", getpid(),
           sessions, g_wrong, fdsBefore, fdsAfter);
    for (const auto& [name, results] : g_results) {
        printf("  %-24s", name.c_str());
        for (const auto& [rc, calls] : results) {
            printf(" 0x%X:%ld", static_cast<unsigned>(rc), calls);
        }
        printf("\n");
    }
    fclose(g_log);
    return g_wrong == 0 && fdsAfter == fdsBefore ? 0 : 1;
}
