// SPDX-License-Identifier: BSD-3-Clause
// Many real processes on the cards of one card simulator process.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "briq.h"
#include "platform/posix/testing.h"
#include "support/child.h"
#include "support/faults.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Pairs the drive name that the library connects to with the simulator option that creates the
// card there.
struct CardSpec {
    const char* drive;
    const char* card;
    uint32_t maxEcho;  // longest echo data this family carries
};

// The limit of 250 keeps the first three cards within the one-byte length form of EchoApdu. With
// 2000 the others use both forms, depending on the random size.
const CardSpec kCards[] = {
    {"E:", "E:,io-type=1", 250},
    {"F:", "F:,io-type=2", 250},
    {"G:", "G:,io-type=3", 250},
    {"H:", "H:,io-type=4", 2000},
    {"I:", "I:,io-type=4,variant=0x10", 2000},
    {"J:", "J:,io-type=4,variant=0x20", 2000},
};

// The monotonic clock is not moved by changes to the system time, so differences between two calls
// are true durations.
double NowSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Builds the command as header, length, data and expected length. Up to 255 bytes the length takes
// one byte, so 3 data bytes give 4 + 1 + 3 + 1 = 9 bytes. Longer data uses the extended form: 300
// bytes are written as 00 01 2C and give 4 + 3 + 300 + 2 = 309.
Bytes EchoApdu(const Bytes& data) {
    Bytes apdu = {0x80, 0x10, 0x00, 0x00};
    if (data.size() <= 255) {
        apdu.push_back(static_cast<uint8_t>(data.size()));
    } else {
        apdu.insert(apdu.end(), {0x00, static_cast<uint8_t>(data.size() >> 8),
                                 static_cast<uint8_t>(data.size())});
    }
    apdu.insert(apdu.end(), data.begin(), data.end());
    // A zero expected length asks for as much as the form allows. Its width has to match the form
    // chosen above: one byte for short, two for extended.
    apdu.insert(apdu.end(), data.size() <= 255 ? 1 : 2, 0x00);
    return apdu;
}

// One echo of random data; 0, or the library's result, or -1 for an answer
// that is not the data sent.
int32_t EchoOnce(BRIQ_HANDLE h, std::mt19937* rng, uint32_t maxEcho) {
    // Gives 1 to maxEcho bytes. Empty data is avoided because EchoApdu would then write a length
    // field of zero, and maxEcho itself must not be zero because of the modulo.
    uint32_t n = 1 + (*rng)() % maxEcho;
    Bytes data(n);
    for (uint8_t& b : data) {
        b = static_cast<uint8_t>((*rng)());
    }
    Bytes apdu = EchoApdu(data);
    Bytes response(8704);
    // Goes in as the room in the buffer and comes back as the length of the answer.
    uint32_t length = static_cast<uint32_t>(response.size());
    uint32_t sw = 0;
    int32_t rc = BRIQTransmit(h, apdu.data(), static_cast<uint32_t>(apdu.size()), 0,
                              response.data(), &length, &sw);
    if (rc != BRIQ_OK) {
        return rc;
    }
    // Cut to the reported length, so the comparison below also catches an answer that is too short
    // or too long.
    response.resize(length);
    return sw == 0x9000 && response == data ? 0 : -1;
}

// argv: drive, count, maxEcho, seed. Reports "done OK MISMATCH WRONG OTHER".
CHILD_MAIN(echo_worker) {
    (void)argc;
    // Each worker of the stress test gets its own seed, so an answer meant for another process
    // does not match the data sent. The same seed repeats the same run.
    std::mt19937 rng(static_cast<uint32_t>(atoi(argv[4])));
    BRIQ_HANDLE h = nullptr;
    int32_t rc = BRIQConnectDev(argv[1], &h);
    if (rc != BRIQ_OK) {
        printf("connect %d\n", rc);
        return 1;
    }
    printf("connected\n");
    // The parent reads this line while the echoes are still running, so it cannot stay in the
    // buffer until the exit.
    fflush(stdout);
    int count = atoi(argv[2]);
    uint32_t maxEcho = static_cast<uint32_t>(atoi(argv[3]));
    int ok = 0, mismatch = 0, wrong = 0, other = 0;
    for (int i = 0; i < count; ++i) {
        // Tells apart an answer that the library itself rejected (mismatch) from one that it
        // passed on as good although the data differs (wrong). The second kind is the one a caller
        // could not notice.
        int32_t r = EchoOnce(h, &rng, maxEcho);
        if (r == 0) {
            ++ok;
        } else if (r == BRIQ_ERR_RESPONSE_MISMATCH) {
            ++mismatch;
        } else if (r == -1) {
            ++wrong;
        } else {
            ++other;
            fprintf(stderr, "%s: result 0x%08X\n", argv[1], static_cast<unsigned>(r));
        }
    }
    BRIQDisconnectDev(h);
    printf("done %d %d %d %d\n", ok, mismatch, wrong, other);
    return 0;
}

// argv: drive. Connects, waits for a line on stdin, sends one echo, reports
// its result, elapsed time and the allocations and handles left behind.
CHILD_MAIN(one_exchange) {
    (void)argc;
    BRIQ_HANDLE h = nullptr;
    int32_t rc = BRIQConnectDev(argv[1], &h);
    printf("connected %d\n", rc);
    fflush(stdout);
    if (rc != BRIQ_OK) {
        return 1;
    }
    // The pause lets the parent change how the card behaves after the connect and before the
    // exchange.
    char go[16];
    if (fgets(go, sizeof go, stdin) == nullptr) {
        return 1;
    }
    // Both baselines are taken after the connect, so what the open connection holds is not counted
    // as left behind by the exchange.
    int handles = PosixHandleCount();
    CountAllocations();
    std::mt19937 rng(7);
    double start = NowSeconds();
    int32_t r = EchoOnce(h, &rng, 200);
    double took = NowSeconds() - start;
    // Read before the disconnect, which could free what the exchange had left and hide it.
    int live = LiveAllocations();
    StopAllocationFaults();
    printf("result %d %.3f %d %d\n", r, took, live, PosixHandleCount() - handles);
    fflush(stdout);
    BRIQDisconnectDev(h);
    return 0;
}

// argv: drive. Connects, begins a transaction, reports, ends when told.
CHILD_MAIN(transaction_holder) {
    (void)argc;
    BRIQ_HANDLE h = nullptr;
    int32_t rc = BRIQConnectDev(argv[1], &h);
    if (rc == BRIQ_OK) {
        rc = BRIQBeginTransaction(h);
    }
    printf("begun %d\n", rc);
    fflush(stdout);
    char line[16];
    // Keeps the transaction open until the parent sends a line or closes the input.
    if (fgets(line, sizeof line, stdin) == nullptr) {
        line[0] = 0;
    }
    BRIQEndTransaction(h);
    BRIQDisconnectDev(h);
    return 0;
}

// argv: drive, what (begin|connect). Reports when it got through.
CHILD_MAIN(transaction_waiter) {
    (void)argc;
    BRIQ_HANDLE h = nullptr;
    // Comes before the connect, because connecting to an inactive card can itself wait for another
    // process's transaction.
    printf("waiting\n");
    fflush(stdout);
    int32_t rc = BRIQConnectDev(argv[1], &h);
    if (rc == BRIQ_OK && strcmp(argv[2], "begin") == 0) {
        // The transaction ends at once, since the test only asks when the begin got through.
        rc = BRIQBeginTransaction(h);
        BRIQEndTransaction(h);
    }
    printf("through %d\n", rc);
    fflush(stdout);
    BRIQDisconnectDev(h);
    return 0;
}

class MultiProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp leaves out the test body, but TearDown still runs. dir_ is then empty,
        // so nothing is removed.
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "no /dev/fuse: the card simulator cannot mount";
        }
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/kolvw-mp-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        map_ = dir_ + "/map";
        mkdir(map_.c_str(), 0700);
        // Child processes inherit the environment, so this process and its children look up drives
        // in the same map. It has to be set before the first of them starts.
        setenv("BRIQ_DOSDEVICES", map_.c_str(), 1);
    }
    void TearDown() override {
        // The simulator goes first, because rm would otherwise walk into the mounted cards.
        StopSimulator();
        if (!dir_.empty()) {
            RunQuiet("rm -rf '" + dir_ + "'");
        }
    }

    // A command that fails is printed but does not fail the test, since cleaning up is not what is
    // being tested.
    static void RunQuiet(const std::string& command) {
        if (system(command.c_str()) != 0) {
            fprintf(stderr, "failed: %s\n", command.c_str());
        }
    }

    // Starts the simulator with the given card specs (and extra options);
    // returns when its cards are usable.
    void StartSimulator(const std::vector<std::string>& cards, const std::string& extra = "") {
        // Each start gets its own mount directory, mnt1, mnt2 and so on, so that a mount left by a
        // killed simulator is not in the way.
        ++runs_;
        mounts_ = dir_ + "/mnt" + std::to_string(runs_);
        std::string command = std::string(BRIQ_CARDSIM) + " --daemon --dosdevices '" + map_ +
                              "' --mount-dir '" + mounts_ + "' --pid-file '" + dir_ + "/pid' " +
                              extra;
        for (const std::string& c : cards) {
            command += " --card " + c;
        }
        ASSERT_EQ(system(command.c_str()), 0) << command;
        // The simulator runs as a daemon, so its process id has to come from the file. If the file
        // is missing, simulator_ stays 0 and the assertion below stops the test.
        std::ifstream pidFile(dir_ + "/pid");
        pidFile >> simulator_;
        ASSERT_GT(simulator_, 0);
    }

    void StopSimulator() {
        if (simulator_ > 0) {
            kill(simulator_, SIGTERM);
            // Signal 0 sends nothing and only asks whether the process exists. The loop gives up
            // after 200 waits of 20 ms, about 4 seconds.
            for (int i = 0; i < 200 && kill(simulator_, 0) == 0; ++i) {
                usleep(20000);
            }
            simulator_ = 0;
        }
    }

    // Sends one command to a card through its control file: on the first run, 'E' maps to
    // mnt1/e/control. The stream is closed on return, so the command has been written by the time
    // the caller goes on.
    void Control(char drive, const std::string& line) {
        std::string path = mounts_ + "/" + static_cast<char>(tolower(drive)) + "/control";
        std::ofstream control(path);
        control << line << "\n";
    }

    // Reads the control file as lines of a key and its value, and returns the number behind
    // "commands". Comparing two readings tells a test that a command has reached the card. Without
    // that key the result is 0.
    uint64_t CommandsSeen(char drive) {
        std::ifstream control(mounts_ + "/" + static_cast<char>(tolower(drive)) + "/control");
        std::string key;
        uint64_t value = 0;
        while (control >> key) {
            if (key == "commands") {
                control >> value;
                return value;
            }
            // Skips the rest of the line, so that a value is not taken for a key.
            std::string rest;
            std::getline(control, rest);
        }
        return value;
    }

    std::string dir_;
    std::string map_;
    std::string mounts_;
    // Zero means that no simulator is running, and StopSimulator then sends no signal.
    pid_t simulator_ = 0;
    int runs_ = 0;
};

TEST_F(MultiProcessTest, ManyProcessesOnEveryIoTypeGetTheirOwnAnswers) {
    std::vector<std::string> specs;
    for (const CardSpec& c : kCards) {
        specs.push_back(c.card);
    }
    // An ASSERT inside StartSimulator only leaves that function. This wrapper ends the test as
    // well, so it does not go on without cards.
    ASSERT_NO_FATAL_FAILURE(StartSimulator(specs));
    // Six cards with four processes each make 24 processes, and 200 echoes each make 4800 in all.
    const int kPerCard = 4;
    const int kApdus = 200;
    std::vector<ChildProcess> workers;
    double start = NowSeconds();
    int seed = 1;
    for (const CardSpec& c : kCards) {
        for (int i = 0; i < kPerCard; ++i) {
            workers.emplace_back();
            ASSERT_TRUE(StartChild(&workers.back(), "echo_worker",
                                   {c.drive, std::to_string(kApdus), std::to_string(c.maxEcho),
                                    std::to_string(seed++)}));
        }
    }
    int totalOk = 0, totalMismatch = 0, totalWrong = 0, totalOther = 0;
    for (ChildProcess& w : workers) {
        std::string line;
        // The long limit allows for a slow start while all the workers compete for the cards.
        ASSERT_TRUE(ReadLine(&w, &line, 100000));
        EXPECT_EQ(line, "connected");
        ASSERT_TRUE(ReadLine(&w, &line, 100000));
        std::istringstream in(line);
        std::string word;
        int ok = 0, mismatch = 0, wrong = 0, other = 0;
        in >> word >> ok >> mismatch >> wrong >> other;
        EXPECT_EQ(word, "done");
        totalOk += ok;
        totalMismatch += mismatch;
        totalWrong += wrong;
        totalOther += other;
        EXPECT_EQ(WaitChild(&w), 0);
    }
    double took = NowSeconds() - start;
    printf(
        "stress: %zu processes, %d APDUs, %.2f s, %d mismatches, %d wrong answers, "
        "%d other failures\n",
        workers.size(), totalOk + totalMismatch + totalWrong + totalOther, took, totalMismatch,
        totalWrong, totalOther);
    // An echo that fails in any way is missing here. The three checks that follow tell which kind
    // it was.
    EXPECT_EQ(totalOk, static_cast<int>(workers.size()) * kApdus);
    EXPECT_EQ(totalMismatch, 0);
    EXPECT_EQ(totalWrong, 0);
    EXPECT_EQ(totalOther, 0);
}

TEST_F(MultiProcessTest, ProcessKilledInTheMiddleOfAnExchangeDoesNotStopTheOthers) {
    ASSERT_NO_FATAL_FAILURE(StartSimulator({"E:,io-type=1"}));
    ChildProcess victim;
    ASSERT_TRUE(StartChild(&victim, "one_exchange", {"E:"}));
    std::string line;
    ASSERT_TRUE(ReadLine(&victim, &line));
    ASSERT_EQ(line, "connected 0");
    // Connected; now make the card slow so the exchange stays in flight.
    uint64_t before = CommandsSeen('E');
    // A delay of 30 seconds outlasts the wait below, which is 2000 times 5 ms or about 10 seconds.
    // The exchange is therefore still open when the process is killed.
    Control('E', "delay-us 30000000");
    SendLine(&victim, "go");
    // The victim's echo has reached the card: it holds the card lock and polls.
    for (int i = 0; i < 2000 && CommandsSeen('E') == before; ++i) {
        usleep(5000);
    }
    // Without this check the kill could hit before the echo was sent, and the test would pass
    // without covering the case.
    ASSERT_GT(CommandsSeen('E'), before);
    KillChild(&victim, SIGKILL);
    EXPECT_EQ(WaitChild(&victim), 128 + SIGKILL);
    Control('E', "delay-us 0");
    ChildProcess next;
    // All 20 echoes have to succeed. The new process must get the card lock left by the dead one
    // and must not take the victim's unfinished answer for its own.
    ASSERT_TRUE(StartChild(&next, "echo_worker", {"E:", "20", "200", "5"}));
    ASSERT_TRUE(ReadLine(&next, &line, 60000));
    EXPECT_EQ(line, "connected");
    ASSERT_TRUE(ReadLine(&next, &line, 60000));
    EXPECT_EQ(line, "done 20 0 0 0");
    EXPECT_EQ(WaitChild(&next), 0);
}

TEST_F(MultiProcessTest, TransactionHoldsOffBeginAndAnInactiveCardsConnect) {
    ASSERT_NO_FATAL_FAILURE(StartSimulator({"E:,io-type=1", "F:,io-type=2,inactive"}));
    for (const char* what : {"begin", "connect"}) {
        SCOPED_TRACE(what);
        // On the active card E: the waiter connects freely and is held up at its begin. On F: the
        // card is inactive, so the connect is what has to wait.
        const char* drive = strcmp(what, "begin") == 0 ? "E:" : "F:";
        ChildProcess holder;
        ASSERT_TRUE(StartChild(&holder, "transaction_holder", {drive}));
        std::string line;
        ASSERT_TRUE(ReadLine(&holder, &line, 60000));
        ASSERT_EQ(line, "begun 0");
        if (strcmp(what, "connect") == 0) {
            Control('F', "state 0x01");  // inactive again for the next connect
        }
        ChildProcess waiter;
        ASSERT_TRUE(StartChild(&waiter, "transaction_waiter", {drive, what}));
        ASSERT_TRUE(ReadLine(&waiter, &line));
        ASSERT_EQ(line, "waiting");
        // The waiter has to be seen blocked before its silence counts. Only then is the holder
        // told to end, so the line that follows must come from that release.
        ASSERT_TRUE(WaitUntilBlocked(waiter.pid));
        EXPECT_FALSE(HasOutput(&waiter));
        SendLine(&holder, "end");
        ASSERT_TRUE(ReadLine(&waiter, &line, 60000));
        EXPECT_EQ(line, "through 0");
        EXPECT_EQ(WaitChild(&waiter), 0);
        EXPECT_EQ(WaitChild(&holder), 0);
    }
}

TEST_F(MultiProcessTest, ListingWhileAnotherProcessConnectsAndTransmits) {
    ASSERT_NO_FATAL_FAILURE(StartSimulator({"E:,io-type=1", "H:,io-type=4"}));
    ChildProcess worker;
    // Nothing here waits for "connected", so the listings can fall into the worker's connect as
    // well as its echoes.
    ASSERT_TRUE(StartChild(&worker, "echo_worker", {"E:", "150", "200", "9"}));
    for (int i = 0; i < 15; ++i) {
        char buffer[16];
        // Set anew in each round, because the call replaces the buffer size with the length of the
        // list.
        uint32_t size = sizeof buffer;
        int32_t count = 0;
        ASSERT_EQ(BRIQListDevs(buffer, &size, &count), BRIQ_OK);
        EXPECT_EQ(count, 2);
        // Each name ends with a zero and one more ends the list: 3 + 3 + 1 = 7 bytes. The length
        // is given because the string would otherwise stop at the first zero.
        EXPECT_EQ(std::string(buffer, size), std::string("E:\0H:\0\0", 7));
    }
    std::string line;
    ASSERT_TRUE(ReadLine(&worker, &line, 60000));
    EXPECT_EQ(line, "connected");
    ASSERT_TRUE(ReadLine(&worker, &line, 100000));
    EXPECT_EQ(line, "done 150 0 0 0");
    EXPECT_EQ(WaitChild(&worker), 0);
}

TEST_F(MultiProcessTest, SimulatorKilledInTheMiddleOfAnExchange) {
    ASSERT_NO_FATAL_FAILURE(StartSimulator({"E:,io-type=1"}));
    ChildProcess client;
    ASSERT_TRUE(StartChild(&client, "one_exchange", {"E:"}));
    std::string line;
    ASSERT_TRUE(ReadLine(&client, &line));
    ASSERT_EQ(line, "connected 0");
    uint64_t before = CommandsSeen('E');
    // Keeps the card from ever finishing, so the client is still polling when the simulator dies.
    Control('E', "always-busy 1");
    SendLine(&client, "go");
    for (int i = 0; i < 2000 && CommandsSeen('E') == before; ++i) {
        usleep(5000);
    }
    kill(simulator_, SIGKILL);
    waitpid(simulator_, nullptr, 0);
    // Cleared by hand, so that TearDown does not signal a process id that may by then belong to
    // another process.
    simulator_ = 0;
    ASSERT_TRUE(ReadLine(&client, &line, 60000));
    std::istringstream in(line);
    std::string word;
    int result = 0;
    double took = 0;
    // The -1 stays if the line is cut short, so a missing number cannot pass for zero.
    int live = -1, handles = -1;
    in >> word >> result >> took >> live >> handles;
    EXPECT_EQ(word, "result");
    EXPECT_EQ(result, BRIQ_ERR_IO);
    EXPECT_LT(took, 20.0);  // far below the 60 s poll budget: the error came at once
    // The failed exchange has to free its memory and close its handles just like one that works.
    EXPECT_EQ(live, 0);
    EXPECT_EQ(handles, 0);
    EXPECT_EQ(WaitChild(&client), 0);
    // The dead mount goes, a new simulator takes the drive again.
    RunQuiet("fusermount3 -uz '" + mounts_ + "/e' 2>/dev/null || umount -l '" + mounts_ +
             "/e' 2>/dev/null; true");
    ASSERT_NO_FATAL_FAILURE(StartSimulator({"E:,io-type=1"}));
    ChildProcess again;
    // The same drive letter works again on a new mount, so nothing that the dead simulator left
    // behind blocks it.
    ASSERT_TRUE(StartChild(&again, "echo_worker", {"E:", "10", "100", "3"}));
    ASSERT_TRUE(ReadLine(&again, &line, 60000));
    EXPECT_EQ(line, "connected");
    ASSERT_TRUE(ReadLine(&again, &line, 60000));
    EXPECT_EQ(line, "done 10 0 0 0");
    EXPECT_EQ(WaitChild(&again), 0);
}

}  // namespace
