// SPDX-License-Identifier: BSD-3-Clause
// Start-up, drive map and shutdown of briq-cardsim.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "cardsim_env.h"

namespace cardsim_test {
namespace {

// Runs the card simulator as a real process and checks what it puts into the file system and what
// it takes away again. A typical test builds a CardSim, starts it, looks at the drive map and the
// mount through paths from that object, stops the process and searches for leftovers. The refusal
// and daemon-mode tests run the command to its exit instead, with the default arguments plus their
// own. Exists and LinkTarget look at a link itself, so an entry whose target has vanished still
// counts as present.
std::string LinkTarget(const std::string& path) {
    std::error_code ec;
    return std::filesystem::read_symlink(path, ec).string();
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// On a partitioned volume sector 0 is the partition table, so a second read follows the first
// entry to the boot sector of the file system. The result then replaces the table in the same
// buffer.
Sector BootSector(const std::string& volume, bool partitioned) {
    Sector s{};
    int fd = open(volume.c_str(), O_RDONLY);
    ReadSector(fd, 0, &s);
    if (partitioned) {
        // The start sector is little-endian: bytes 00 08 00 00 give 0x800, sector 2048, byte
        // offset 1048576. The top byte is widened first so that its shift cannot reach the sign
        // bit of an int.
        uint32_t lba = s[0x1C6] | s[0x1C7] << 8 | s[0x1C8] << 16 | uint32_t{s[0x1C9]} << 24;
        // The product needs 64 bits, because from sector 8388608 on the byte offset no longer fits
        // in 32.
        ReadSector(fd, uint64_t{lba} * 512, &s);
    }
    close(fd);
    return s;
}

TEST(CardSimDaemon, TwoCardsGetMountsAndDriveMapEntries) {
    CardSim sim;
    ASSERT_TRUE(
        sim.Start({"--card", "E:", "--card", "f:,io-type=4,variant=0x20,fs=fat16,partitioned"}));

    for (char letter : {'e', 'f'}) {
        SCOPED_TRACE(letter);
        const std::string d(1, letter);
        EXPECT_EQ(LinkTarget(sim.Dos(d + ":")), sim.Root(letter));
        EXPECT_EQ(LinkTarget(sim.Dos(d + "::")), sim.Volume(letter));
        EXPECT_EQ(ReadText(sim.Dos(d + ":.type")), "removable");
        EXPECT_TRUE(IsMounted(sim.Mount(letter)));
        // Through the map, as a client finds it.
        EXPECT_TRUE(IsFuse(sim.Dos(d + ":")));
        struct stat st;
        ASSERT_EQ(stat(sim.Dos(d + "::").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_GT(st.st_size, 1 << 20);
        EXPECT_FALSE(Exists(sim.Dos(d + ":.nomedia")));
    }
    EXPECT_EQ(ReadText(sim.Dos("e:.fs")), "FAT32");
    EXPECT_EQ(ReadText(sim.Dos("f:.fs")), "FAT");

    Sector e = BootSector(sim.Dos("e::"), false);
    EXPECT_EQ(e[510], 0x55);
    EXPECT_EQ(e[511], 0xAA);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(e.data()) + 82, 8), "FAT32   ");
    Sector f = BootSector(sim.Dos("f::"), true);
    EXPECT_EQ(f[510], 0x55);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f.data()) + 54, 8), "FAT16   ");
    EXPECT_EQ(f[11] | f[12] << 8, 512);

    EXPECT_EQ(sim.Stop(SIGTERM), 0);
    for (const char* name : {"e:", "e::", "e:.type", "e:.fs", "f:", "f::", "f:.type", "f:.fs"}) {
        EXPECT_FALSE(Exists(sim.Dos(name))) << name;
    }
    EXPECT_FALSE(IsMounted(sim.Mount('e')));
    EXPECT_FALSE(IsMounted(sim.Mount('f')));
    EXPECT_FALSE(Exists(sim.Mount('e'))) << "mount directory it created is left behind";
}

class CardSimSignal : public ::testing::TestWithParam<int> {};

TEST_P(CardSimSignal, UnmountsAndCleansUp) {
    CardSim sim;
    const std::string pidFile = sim.Path("pid"), readyFile = sim.Path("ready");
    ASSERT_TRUE(sim.Start({"--pid-file", pidFile, "--ready-file", readyFile}));
    EXPECT_EQ(ReadText(pidFile), std::to_string(sim.pid()) + "\n");
    EXPECT_EQ(ReadText(readyFile), "ready\n");
    // A client holding the I/O file open does not keep the daemon from stopping.
    ASSERT_TRUE(CreateIoFile(sim.IoFile('E')));
    int fd = open(sim.IoFile('E').c_str(), O_RDWR);
    ASSERT_GE(fd, 0);

    EXPECT_EQ(sim.Stop(GetParam()), 0) << sim.Stderr();
    for (const char* name : {"e:", "e::", "e:.type", "e:.fs"}) {
        EXPECT_FALSE(Exists(sim.Dos(name))) << name;
    }
    EXPECT_FALSE(IsMounted(sim.Mount('e')));
    EXPECT_FALSE(Exists(pidFile));
    EXPECT_FALSE(Exists(readyFile));
    Sector s;
    EXPECT_FALSE(ReadSector(fd, 0, &s)) << "the old descriptor still reaches a card";
    close(fd);
}

// Test names may contain only letters, digits and underscores; SIGTERM becomes TERM.
std::string SignalName(const ::testing::TestParamInfo<int>& info) {
    return sigabbrev_np(info.param);
}

INSTANTIATE_TEST_SUITE_P(Signals, CardSimSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         SignalName);

// One way to make the start fail. The args go behind the default ones, and setUp may be null when
// the command line alone is enough.
struct Refusal {
    const char* name;
    std::function<void(CardSim&)> setUp;
    std::vector<std::string> args;
    const char* message;  // part of the diagnostic
};

// GoogleTest finds this by argument lookup and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.name;
}

class CardSimRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(CardSimRefusal, ExitsWithTwoAndTouchesNothing) {
    const Refusal& r = GetParam();
    CardSim sim;
    if (r.setUp) {
        r.setUp(sim);
    }
    std::vector<std::string> argv = sim.DefaultArgs();
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    EXPECT_EQ(RunToExit(argv, sim.Path("stderr")), 2);
    EXPECT_NE(sim.Stderr().find(r.message), std::string::npos) << sim.Stderr();
    EXPECT_FALSE(IsFuse(sim.Mount('e')));
    // Whatever was in the map before is still there, and nothing was added.
    if (std::string(r.name) != "DriveTaken") {
        EXPECT_FALSE(Exists(sim.Dos("e:")));
    }
    EXPECT_FALSE(Exists(sim.Dos("e:.type")));
    umount2(sim.Mount('e').c_str(), MNT_DETACH);  // the tmpfs of the mounted case
}

const Refusal kRefusals[] = {
    {"NonEmptyDir",
     [](CardSim& sim) {
         std::filesystem::create_directories(sim.Mount('e'));
         close(open((sim.Mount('e') + "/keep").c_str(), O_CREAT | O_WRONLY, 0644));
     },
     {},
     "is not empty"},
    {"MountedDir",
     [](CardSim& sim) {
         std::filesystem::create_directories(sim.Mount('e'));
         mount("none", sim.Mount('e').c_str(), "tmpfs", 0, "size=1m");
     },
     {},
     "already a mount point"},
    {"DriveTaken",
     [](CardSim& sim) {
         // The target has to exist. A link that leads nowhere counts as stale and is replaced, as
         // StaleDriveMapEntriesAreReplaced shows.
         std::filesystem::create_directories(sim.Path("other"));
         symlink(sim.Path("other").c_str(), sim.Dos("e:").c_str());
     },
     {},
     "already in the drive map"},
    {"UnknownOption", nullptr, {"--no-such-thing"}, "unknown option '--no-such-thing'"},
    {"UnknownShortOption", nullptr, {"-x"}, "unknown option '-x'"},
    {"VariantOfNoType4", nullptr, {"--card", "E:,variant=0x10"}, "variant=0x10 needs io-type=4"},
    {"VariantOfNoType4ByDefault",
     nullptr,
     {"--variant=0x20", "--card", "E:,io-type=1"},
     "drive E: variant=0x20 needs io-type=4"},
    {"UnknownVariant", nullptr, {"--card", "E:,io-type=4,variant=0x30"}, "0, 0x10 or 0x20"},
    {"StateWithIoType",
     nullptr,
     {"--card", "E:,io-type=4,state=0x96"},
     "state= gives the whole state byte; io-type contradicts it"},
    {"BadIoType", nullptr, {"--card", "E:,io-type=7"}, "io-type"},
    {"BadHex", nullptr, {"--atr", "3B8"}, "hex"},
    {"DriveTwice", nullptr, {"--card", "E:", "--drive", "e"}, "given twice"},
    {"BadCardKind", nullptr, {"--card", "E:,card=smartcard"}, "builtin, cac, vpcd:PORT"},
    {"BadVpcdPort", nullptr, {"--card", "E:,card=vpcd:70000"}, "vpcd:PORT"},
    {"CacWithoutCertificates", nullptr, {"--card", "E:,card=cac"}, "cac-certs"},
    {"RelayOfNoReader",
     nullptr,
     {"--card", "E:,card=pcsc:No Such Reader 00 00"},
     "no card to relay"},
};

INSTANTIATE_TEST_SUITE_P(Cases, CardSimRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CardSimDaemon, VersionIsPrinted) {
    for (const char* option : {"--version", "-V"}) {
        FILE* out = popen((std::string(BRIQ_CARDSIM_PATH) + " " + option).c_str(), "r");
        ASSERT_NE(out, nullptr);
        char line[128] = {};
        const bool read = std::fgets(line, sizeof line, out) != nullptr;
        EXPECT_EQ(pclose(out), 0) << option;
        ASSERT_TRUE(read) << option;
        EXPECT_EQ(std::string(line).rfind("briq-cardsim ", 0), 0u) << line;
        EXPECT_GT(std::strlen(line), std::strlen("briq-cardsim \n")) << "no version number";
    }
}

TEST(CardSimDaemon, StaleDriveMapEntriesAreReplaced) {
    CardSim sim;
    // Left by a run that was killed: links into a mount that no longer exists.
    symlink("/nonexistent/e/root", sim.Dos("e:").c_str());
    // Upper case on purpose: the old entry must be recognised whatever its case, or it would stay
    // beside the new e:: link.
    symlink("/nonexistent/e/volume.img", sim.Dos("E::").c_str());
    ASSERT_TRUE(sim.Start({}));
    EXPECT_EQ(LinkTarget(sim.Dos("e:")), sim.Root('e'));
    EXPECT_FALSE(Exists(sim.Dos("E::")));
}

TEST(CardSimDaemon, DaemonModeReturnsOnceReady) {
    CardSim sim;
    const std::string pidFile = sim.Path("pid");
    std::vector<std::string> argv = sim.DefaultArgs();
    argv.insert(argv.end(), {"--daemon", "--pid-file", pidFile});
    ASSERT_EQ(RunToExit(argv, sim.Path("stderr")), 0) << sim.Stderr();

    // Usable the moment the command has returned.
    const pid_t pid = std::stoi(ReadText(pidFile));
    EXPECT_EQ(kill(pid, 0), 0);
    EXPECT_TRUE(IsFuse(sim.Dos("e:")));
    EXPECT_TRUE(CreateIoFile(sim.Dos("e:") + "/KOLV_IO.CRD"));

    // The detached process is ours to wait for (we are its subreaper).
    kill(pid, SIGTERM);
    int status = -1;
    for (int i = 0; i < 1000 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(Exists(sim.Dos("e:")));
    EXPECT_FALSE(Exists(pidFile));
    EXPECT_FALSE(IsMounted(sim.Mount('e')));
}

TEST(CardSimDaemon, DriveMapAppearsOnlyOnceTheMountAnswers) {
    CardSim sim;
    // Launch and not Start, so that the polling below begins while the daemon is still coming up.
    sim.Launch({});
    // A client polling the map as fast as it can must never find the plain directory.
    const std::string entry = sim.Dos("e:");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Exists(entry) && std::chrono::steady_clock::now() < deadline) {
    }
    ASSERT_TRUE(Exists(entry));
    EXPECT_TRUE(IsFuse(entry));
    int fd = open((entry + "/KOLV_IO.CRD").c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(sim.Stop(SIGTERM), 0);
}

TEST(CardSimDaemon, StopsWhenItsMountIsTakenAway) {
    CardSim sim;
    ASSERT_TRUE(sim.Start({}));
    // No signal is sent in this test; losing the mount is the only reason for the daemon to exit,
    // and it still has to clear the map.
    ASSERT_EQ(umount2(sim.Mount('e').c_str(), 0), 0);
    EXPECT_EQ(sim.WaitExit(10000), 0) << sim.Stderr();
    EXPECT_FALSE(Exists(sim.Dos("e:")));
    EXPECT_FALSE(Exists(sim.Dos("e::")));
}

}  // namespace
}  // namespace cardsim_test
