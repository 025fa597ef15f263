// SPDX-License-Identifier: BSD-3-Clause
// The card's mailboxes through the mounts: the I/O file in the root directory and SMART_IO.CRD
// in the raw volume, used from several processes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "cardsim_env.h"

namespace cardsim_test {
namespace {

// Sends command sectors to simulated cards through the mounted file system and checks the sectors
// read back. A command written to the first sector of the I/O file, or to the mailbox sector
// inside the volume image, is replaced by an answer that any process can read at the same offset
// until something else is written there. Answers repeat the sequence number and process id of the
// command, which is how the tests tell whose answer they hold. Byte 18 carries the card state and
// byte 19 the status, where 0x60 means busy and the read has to be repeated.
constexpr uint8_t kProbe = 0xFD;
constexpr uint8_t kColdReset = 0x01;
constexpr uint8_t kFlashId = 0xFE;

// A failure comes back as text, so a comparison that fails shows the reason. The value has no
// terminator, which is why its length is taken from the call.
std::string Xattr(const std::string& path) {
    char buf[64];
    ssize_t n = getxattr(path.c_str(), "user.kolvw.attributes", buf, sizeof buf);
    return n < 0 ? "error " + std::string(strerror(errno)) : std::string(buf, size_t(n));
}

// Writes a command and polls sector 0 until the answer is no longer busy.
::testing::AssertionResult Exchange(int fd, uint64_t offset, const Sector& command,
                                    Sector* answer) {
    if (!WriteSector(fd, offset, command)) {
        return ::testing::AssertionFailure() << "write: " << strerror(errno);
    }
    for (int i = 0; i < 1000; ++i) {
        if (!ReadSector(fd, offset, answer)) {
            return ::testing::AssertionFailure() << "read: " << strerror(errno);
        }
        if (!IsResponse(*answer)) {
            return ::testing::AssertionFailure() << "no response marker";
        }
        if ((*answer)[19] != 0x60) {
            return ::testing::AssertionSuccess();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ::testing::AssertionFailure() << "busy for good";
}

TEST(CardSimIoFile, CreatedAndReopenedAsTheLibraryDoes) {
    CardSim sim;
    ASSERT_TRUE(sim.Start({}));
    const std::string path = sim.Dos("e:") + "/KOLV_IO.CRD";

    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(Xattr(path), "32") << "a new file carries the archive bit";
    ASSERT_EQ(fsetxattr(fd, "user.kolvw.attributes", "34", 2, 0), 0) << strerror(errno);
    std::vector<uint8_t> zeros(0x7F000, 0);
    EXPECT_EQ(write(fd, zeros.data(), zeros.size()), ssize_t(zeros.size()));
    close(fd);

    fd = open(path.c_str(), O_RDWR | O_DIRECT | O_SYNC);
    ASSERT_GE(fd, 0) << "O_DIRECT refused: " << strerror(errno);
    Sector s;
    ASSERT_TRUE(ReadSector(fd, 0x7F000 - 512, &s));
    EXPECT_EQ(s, Sector{});
    close(fd);

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0x7F000);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(Xattr(path), "34");
    char names[128];
    ssize_t n = listxattr(path.c_str(), names, sizeof names);
    EXPECT_EQ(std::string(names, n > 0 ? size_t(n) : 0), std::string("user.kolvw.attributes", 22));

    // Read-only lives in the permission bits and leaves the attribute alone, and back.
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    EXPECT_EQ(Xattr(path), "34");
    ASSERT_EQ(setxattr(path.c_str(), "user.kolvw.attributes", "6", 1, 0), 0);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u) << "setting the attribute cleared read-only";
    EXPECT_EQ(Xattr(path), "6");
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    EXPECT_EQ(setxattr(path.c_str(), "user.kolvw.attributes", "hidden", 6, 0), -1);
    EXPECT_EQ(errno, EINVAL);

    // Names compare as on the card: ignoring case.
    EXPECT_EQ(stat((sim.Root('e') + "/kolv_io.crd").c_str(), &st), 0);
    std::vector<std::string> listed;
    for (const auto& e : std::filesystem::directory_iterator(sim.Root('e'))) {
        listed.push_back(e.path().filename().string());
    }
    EXPECT_EQ(listed, std::vector<std::string>{"KOLV_IO.CRD"});

    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(stat(path.c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(CreateIoFile(path)) << "re-created after delete";
}

TEST(CardSimIoFile, AnswerWrittenForOneProcessIsReadByAnother) {
    CardSim sim;
    ASSERT_TRUE(sim.Start({}));
    const std::string path = sim.IoFile('E');
    ASSERT_TRUE(CreateIoFile(path));
    // Opened before the command exists: the answer belongs to the card, not to a handle.
    int mine = OpenDirect(path, O_RDWR | O_SYNC);
    ASSERT_GE(mine, 0);

    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const int writer = RunInChild([&] {
        int fd = OpenDirect(path, O_RDWR | O_SYNC);
        uint32_t pid = static_cast<uint32_t>(getpid());
        if (fd < 0 || !WriteSector(fd, 0, CommandSector(kProbe, 0x1234, pid))) {
            return 1;
        }
        return write(pipeFds[1], &pid, 4) == 4 ? 0 : 2;
    });
    ASSERT_EQ(writer, 0);
    uint32_t writerPid = 0;
    ASSERT_EQ(read(pipeFds[0], &writerPid, 4), 4);
    close(pipeFds[0]);
    close(pipeFds[1]);

    const int reader = RunInChild([&] {
        int fd = OpenDirect(path, O_RDWR | O_SYNC);
        Sector s;
        if (fd < 0 || !ReadSector(fd, 0, &s)) {
            return 1;
        }
        if (!IsResponse(s)) {
            return 2;
        }
        if (Sequence(s) != 0x1234 || Pid(s) != writerPid) {
            return 3;
        }
        return s[19] == 0 ? 0 : 4;
    });
    EXPECT_EQ(reader, 0);

    Sector s;
    ASSERT_TRUE(ReadSector(mine, 0, &s));
    EXPECT_TRUE(IsResponse(s));
    EXPECT_EQ(Sequence(s), 0x1234);
    EXPECT_EQ(Pid(s), writerPid);
    EXPECT_EQ(s[18], 0x80) << "active IO type 1 card";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s.data()) + 32, 8), "SIM 1.00");

    // Ordinary data over the first sector takes the answer away for everyone.
    ASSERT_TRUE(WriteSector(mine, 0, Sector{}));
    EXPECT_EQ(RunInChild([&] {
                  int fd = open(path.c_str(), O_RDONLY);
                  Sector z;
                  return fd >= 0 && ReadSector(fd, 0, &z) && z == Sector{} ? 0 : 1;
              }),
              0);
    close(mine);
}

TEST(CardSimIoFile, ConcurrentProcessesTakingTurnsEachGetTheirOwnAnswers) {
    CardSim sim;
    ASSERT_TRUE(sim.Start({}));
    const std::string path = sim.IoFile('E');
    ASSERT_TRUE(CreateIoFile(path));
    const std::string lockPath = sim.Path("card.lock");

    // The mailbox is one per card, so exchanges take turns (the library uses a named lock);
    // every process must still get exactly its own sequence numbers and process id back.
    constexpr int kProcesses = 4, kExchanges = 25;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t child = fork();
        if (child == 0) {
            int lock = open(lockPath.c_str(), O_RDWR | O_CREAT, 0644);
            int fd = OpenDirect(path, O_RDWR | O_SYNC);
            if (lock < 0 || fd < 0) {
                _exit(1);
            }
            const uint32_t pid = static_cast<uint32_t>(getpid());
            for (int i = 0; i < kExchanges; ++i) {
                const uint16_t seq = static_cast<uint16_t>(p * 1000 + i);
                flock(lock, LOCK_EX);
                Sector s;
                bool ok =
                    WriteSector(fd, 0, CommandSector(kProbe, seq, pid)) && ReadSector(fd, 0, &s);
                flock(lock, LOCK_UN);
                if (!ok || !IsResponse(s) || Sequence(s) != seq || Pid(s) != pid || s[19] != 0) {
                    _exit(2);
                }
            }
            _exit(0);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = -1;
        for (int i = 0; i < 2000 && waitpid(child, &status, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        if (kill(child, 0) == 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }
    EXPECT_NE(ReadText(sim.Control('E'))
                  .find("commands " + std::to_string(kProcesses * kExchanges) + "\n"),
              std::string::npos)
        << ReadText(sim.Control('E'));
}

struct VolumeCase {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const VolumeCase& c, std::ostream* os) {
    *os << c.name;
}

class CardSimVolume : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(CardSimVolume, MailboxInTheImageReachesTheCard) {
    CardSim sim;
    ASSERT_TRUE(sim.Start(GetParam().args));
    const std::string volume = sim.Dos("e::");
    const uint64_t mailbox = FindVolumeMailbox(volume);
    ASSERT_NE(mailbox, 0u) << "no SMART_IO.CRD in the image";
    ASSERT_EQ(mailbox % 512, 0u);

    EXPECT_EQ(RunInChild([&] {
                  int fd = OpenDirect(volume, O_RDWR | O_SYNC);
                  return fd >= 0 && WriteSector(fd, mailbox, CommandSector(kProbe, 7, 4242)) ? 0
                                                                                             : 1;
              }),
              0);
    EXPECT_EQ(RunInChild([&] {
                  int fd = OpenDirect(volume, O_RDWR | O_SYNC);
                  Sector s;
                  if (fd < 0 || !ReadSector(fd, mailbox, &s)) {
                      return 1;
                  }
                  return IsResponse(s) && Sequence(s) == 7 && Pid(s) == 4242 && s[19] == 0 ? 0 : 2;
              }),
              0);
    // The sector in front of the mailbox is plain storage: a command there is just data.
    int fd = OpenDirect(volume, O_RDWR | O_SYNC);
    ASSERT_GE(fd, 0);
    Sector s;
    ASSERT_TRUE(WriteSector(fd, mailbox - 512, CommandSector(kProbe, 8, 4242)));
    ASSERT_TRUE(ReadSector(fd, mailbox - 512, &s));
    EXPECT_EQ(s, CommandSector(kProbe, 8, 4242));
    ASSERT_TRUE(ReadSector(fd, mailbox, &s));
    EXPECT_EQ(Sequence(s), 7);
    // Past the end of the volume nothing is written.
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(pwrite(fd, s.data(), 512, st.st_size), -1);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CardSimVolume,
                         ::testing::Values(VolumeCase{"Fat32", {}},
                                           VolumeCase{"Fat16", {"--fs", "fat16"}},
                                           VolumeCase{"Fat32Partitioned", {"--partitioned"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// One start-up option and the place in the answer where it shows. With data left empty only the
// status and the state are checked.
struct AnswerCase {
    const char* name;
    std::vector<std::string> args;
    uint8_t command;
    uint8_t state;              // byte 18 of the answer
    std::vector<uint8_t> data;  // expected at byte 32 (length at 20-21)
    // Differs where the interesting bytes lie elsewhere: the firmware case looks at 20, where 00
    // 05 is the length of its five bytes, high byte first.
    size_t dataOffset = 32;
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

class CardSimAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(CardSimAnswers, CardOptionsShowInTheAnswers) {
    const AnswerCase& c = GetParam();
    CardSim sim;
    ASSERT_TRUE(sim.Start(c.args));
    ASSERT_TRUE(CreateIoFile(sim.IoFile('E')));
    int fd = OpenDirect(sim.IoFile('E'), O_RDWR | O_SYNC);
    ASSERT_GE(fd, 0);
    Sector s;
    // Goes through Exchange and so leaves s with the first answer that is not busy.
    ASSERT_TRUE(Exchange(fd, 0, CommandSector(c.command, 1, 99), &s));
    close(fd);
    EXPECT_EQ(s[19], 0) << "status";
    EXPECT_EQ(s[18], c.state);
    if (!c.data.empty()) {
        EXPECT_EQ(std::vector<uint8_t>(s.begin() + c.dataOffset,
                                       s.begin() + c.dataOffset + c.data.size()),
                  c.data);
    }
}

// Leaves out the terminator, so SMART_IO.CRD gives 12 bytes and the comparison stops at the end of
// the text.
std::vector<uint8_t> Bytes(const char* text) {
    return std::vector<uint8_t>(text, text + strlen(text));
}

// AtrActivatesInactiveCard starts inactive and yet expects state 0x80, because the cold reset
// switches the card on. A mere probe leaves it inactive, as Type2Inactive shows with 0x01.
INSTANTIATE_TEST_SUITE_P(
    Cases, CardSimAnswers,
    ::testing::Values(
        AnswerCase{"Type1", {}, kProbe, 0x80, {}},
        AnswerCase{"Type2Inactive", {"--io-type", "2", "--inactive"}, kProbe, 0x01, {}},
        AnswerCase{"Type3", {"--card", "E:,io-type=3"}, kProbe, 0x83, {}},
        AnswerCase{"Type4Variant20",
                   {"--io-type=4", "--variant=0x20"},
                   kProbe,
                   0xA6,
                   Bytes("SMART_IO.CRD"),
                   40},
        AnswerCase{"RawState", {"--state", "0x90"}, kProbe, 0x90, {}},
        AnswerCase{"Firmware", {"--firmware", "01:02:03:04:05"}, kProbe, 0x80, {0x00, 0x05}, 20},
        AnswerCase{"Atr", {"--atr", "3B021415"}, kColdReset, 0x80, {0x3B, 0x02, 0x14, 0x15}},
        AnswerCase{"AtrActivatesInactiveCard",
                   {"--inactive", "--atr", "3B00"},
                   kColdReset,
                   0x80,
                   {0x3B, 0x00}},
        AnswerCase{"FlashId", {"--flash-id", "A1B2C3"}, kFlashId, 0x80, {0xA1, 0xB2, 0xC3}}),
    [](const auto& info) { return std::string(info.param.name); });

// The two lists are read with the same descriptor, without a new command in between.
struct BusyCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<uint8_t> first;  // statuses of consecutive polls right after the command
    int pauseMs;
    std::vector<uint8_t> then;  // and of the polls after the pause
};

void PrintTo(const BusyCase& c, std::ostream* os) {
    *os << c.name;
}

class CardSimBusy : public ::testing::TestWithParam<BusyCase> {};

TEST_P(CardSimBusy, PollsReachTheCardEveryTime) {
    const BusyCase& c = GetParam();
    CardSim sim;
    ASSERT_TRUE(sim.Start(c.args));
    ASSERT_TRUE(CreateIoFile(sim.IoFile('E')));
    // Without O_DIRECT: only the mount's own settings keep reads from a cache.
    int fd = open(sim.IoFile('E').c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteSector(fd, 0, CommandSector(kProbe, 3, 5)));
    // The ASSERT inside leaves only this lambda, not the test. Reads are not repeated on busy,
    // since each one may use up a busy reply and the exact sequence is what is being checked.
    auto poll = [&](const std::vector<uint8_t>& statuses, const char* when) {
        for (size_t i = 0; i < statuses.size(); ++i) {
            Sector s;
            ASSERT_TRUE(ReadSector(fd, 0, &s));
            EXPECT_EQ(s[19], statuses[i]) << when << " poll " << i;
            EXPECT_EQ(Sequence(s), 3);
            EXPECT_EQ(Pid(s), 5u);
        }
    };
    poll(c.first, "first");
    std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
    poll(c.then, "after the pause");
    close(fd);
}

// With busy 2 the first two reads give 0x60 and the third gives 0x00. In DelayThenReplies the read
// during the 100 ms is busy because of the delay and uses up nothing, so after the pause one more
// 0x60 comes before 0x00.
INSTANTIATE_TEST_SUITE_P(
    Profiles, CardSimBusy,
    ::testing::Values(
        BusyCase{"None", {}, {0x00, 0x00}, 0, {}},
        BusyCase{"Replies", {"--busy", "2"}, {0x60, 0x60, 0x00, 0x00}, 0, {}},
        BusyCase{"Delay", {"--delay-us", "300000"}, {0x60, 0x60}, 400, {0x00}},
        // Busy replies are counted once the delay is over.
        BusyCase{
            "DelayThenReplies", {"--delay-us", "100000", "--busy", "1"}, {0x60}, 200, {0x60, 0x00}},
        BusyCase{"CardKeyOverridesDefault",
                 {"--busy", "5", "--card", "E:,busy=1"},
                 {0x60, 0x00},
                 0,
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CardSimCommandLog, OneLinePerCommandSectorFromEitherMailbox) {
    CardSim sim;
    const std::string log = sim.Path("commands.log");
    ASSERT_TRUE(sim.Start({"--card", "E:,command-log=" + log, "--card", "F:"}));
    ASSERT_TRUE(CreateIoFile(sim.IoFile('E')));  // plain data: not logged
    ASSERT_TRUE(CreateIoFile(sim.IoFile('F')));  // another card without a log

    int fd = OpenDirect(sim.IoFile('E'), O_RDWR | O_SYNC);
    ASSERT_GE(fd, 0);
    const Sector first = CommandSector(kProbe, 0x0102, 0x0A0B0C0D);
    ASSERT_TRUE(WriteSector(fd, 0, first));
    close(fd);
    fd = OpenDirect(sim.IoFile('F'), O_RDWR | O_SYNC);
    // Must not turn up in the log of E; the line count at the end would be 3.
    ASSERT_TRUE(WriteSector(fd, 0, CommandSector(kProbe, 1, 1)));
    close(fd);
    const uint64_t mailbox = FindVolumeMailbox(sim.Volume('E'));
    fd = OpenDirect(sim.Volume('E'), O_RDWR | O_SYNC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteSector(fd, mailbox, CommandSector(kFlashId, 0x0103, 0x0A0B0C0D)));
    close(fd);

    std::string hex;
    char byte[3];
    // The log shows the first 64 bytes of the sector, which makes 128 hex digits.
    for (size_t i = 0; i < 64; ++i) {
        snprintf(byte, sizeof byte, "%02x", first[i]);
        hex += byte;
    }
    const std::string text = ReadText(log);
    const std::string firstLine = "E: file 0 " + hex + "\n";
    ASSERT_EQ(text.substr(0, firstLine.size()), firstLine) << text;
    const std::string second = text.substr(firstLine.size());
    // Searching backwards from position 0 tests for a prefix. The prefix ends with fe, the command
    // code in byte 19, and 0103, the sequence number in bytes 22 and 23.
    EXPECT_EQ(second.rfind("E: volume 0 494f2a57524954452a4845414445522a000000fe00000103", 0), 0u)
        << second;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

}  // namespace
}  // namespace cardsim_test
