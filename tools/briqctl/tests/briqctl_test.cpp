// SPDX-License-Identifier: BSD-3-Clause
// briqctl as its users run it: the binary with arguments, a private drive map
// and a private lock session; exit status, stdout and stderr are checked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// "AA " repeated: an APDU of n bytes in hex.
std::string HexOfLength(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += i == 0 ? "AA" : " AA";
    }
    return s;
}

class Briqctl : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tmp = getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/briqctl-test-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        ASSERT_NE(mkdtemp(buffer.data()), nullptr) << strerror(errno);
        dir_ = buffer.data();
        map_ = dir_ / "map";
        fs::create_directory(map_);
        locks_ = dir_ / "locks";
        fs::create_directory(locks_);
        fs::permissions(locks_, fs::perms::owner_all);
        static int counter = 0;
        session_ = "briqctl-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    }

    void TearDown() override {
        StopCards();
        for (const fs::path& lock : SessionLocks()) {
            fs::remove(lock);
        }
        fs::remove_all(dir_);
    }

    // A drive whose root is an empty directory (no card behind it).
    fs::path AddDrive(char letter, const std::string& type, const std::string& fsName = "FAT32") {
        fs::path root = dir_ / (std::string("root-") + letter);
        fs::create_directory(root);
        std::string entry = std::string(1, letter) + ":";
        fs::create_directory_symlink(root, map_ / entry);
        WriteFile(map_ / (entry + ".type"), type + "\n");
        WriteFile(map_ / (entry + ".fs"), fsName + "\n");
        return root;
    }

    // The named locks this test's runs left in their lock directory.
    std::vector<fs::path> SessionLocks() const {
        std::vector<fs::path> found;
        std::string prefix = "kolvw." + session_ + ".";
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(locks_, ec)) {
            if (entry.path().filename().string().rfind(prefix, 0) == 0) {
                found.push_back(entry.path());
            }
        }
        return found;
    }

    // Starts briqctl with args and input, its output going to files; 0 when
    // it cannot be started.
    pid_t Spawn(const std::vector<std::string>& args, const std::string& input = "") {
        return SpawnProgram(BRIQCTL_PATH, args, input);
    }

    // The same for another program (a shell that runs briqctl).
    pid_t SpawnProgram(const std::string& program, const std::vector<std::string>& args,
                       const std::string& input = "") {
        WriteFile(dir_ / "stdin", input);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            if (strncmp(*e, "BRIQ_", 5) != 0 && strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0) {
                env.emplace_back(*e);
            }
        }
        env.push_back("BRIQ_DOSDEVICES=" + map_.string());
        env.push_back("BRIQ_SESSION=" + session_);
        env.push_back("XDG_RUNTIME_DIR=" + locks_.string());
        std::vector<char*> envp;
        for (auto& s : env) {
            envp.push_back(s.data());
        }
        envp.push_back(nullptr);

        std::vector<std::string> argStrings = {program};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        // A briqctl built for another processor runs under the same emulator
        // as this program.
        const char* emulator = getenv("KOLV_TEST_EMULATOR");
        if (emulator != nullptr && emulator[0] != '\0' && program == BRIQCTL_PATH) {
            argStrings.insert(argStrings.begin(), emulator);
        }
        std::vector<char*> argv;
        for (auto& s : argStrings) {
            argv.push_back(s.data());
        }
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, (dir_ / "stdin").c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "stdout").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << BRIQCTL_PATH << ": " << strerror(spawned);
            return 0;
        }
        return pid;
    }

    Outcome Wait(pid_t pid) {
        Outcome o;
        if (pid == 0) {
            return o;
        }
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        o.out = ReadFile(dir_ / "stdout");
        o.err = ReadFile(dir_ / "stderr");
        return o;
    }

    // Wait, for a program that must end by itself within seconds; one that
    // does not is killed and reported.
    Outcome WaitAtMost(pid_t pid, int seconds) {
        for (int i = 0; pid != 0 && i < seconds * 100; ++i) {
            int wstatus = 0;
            if (waitpid(pid, &wstatus, WNOHANG) == pid) {
                Outcome o;
                o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
                o.out = ReadFile(dir_ / "stdout");
                o.err = ReadFile(dir_ / "stderr");
                return o;
            }
            usleep(10000);
        }
        ADD_FAILURE() << "still running after " << seconds << " s";
        kill(pid, SIGKILL);
        return Wait(pid);
    }

    Outcome Run(const std::vector<std::string>& args, const std::string& input = "") {
        return Wait(Spawn(args, input));
    }

    // Waits (at most 10 s) until the running program's stdout or stderr
    // holds text.
    bool AwaitOutput(const std::string& file, const std::string& text) {
        for (int i = 0; i < 1000; ++i) {
            if (ReadFile(dir_ / file).find(text) != std::string::npos) {
                return true;
            }
            usleep(10000);
        }
        ADD_FAILURE() << "no '" << text << "' in " << file << ":\n" << ReadFile(dir_ / file);
        return false;
    }

    // Waits (at most 10 s) until stdout holds n lines that start with prefix.
    bool AwaitLines(const std::string& prefix, int n) {
        int found = 0;
        for (int i = 0; i < 1000; ++i) {
            std::istringstream lines(ReadFile(dir_ / "stdout"));
            found = 0;
            for (std::string line; std::getline(lines, line);) {
                found += line.rfind(prefix, 0) == 0 ? 1 : 0;
            }
            if (found >= n) {
                return true;
            }
            usleep(10000);
        }
        ADD_FAILURE() << found << " of " << n << " '" << prefix << "' lines in stdout:\n"
                      << ReadFile(dir_ / "stdout");
        return false;
    }

    // Nothing of the library ran: no file on the drive, no named lock taken.
    void ExpectUntouched(const fs::path& root, const std::string& what) {
        EXPECT_TRUE(fs::is_empty(root)) << what << ": the drive was written";
        EXPECT_TRUE(SessionLocks().empty()) << what << ": a named lock was taken";
    }

    // Starts the card simulator daemon with cards (DESC arguments of --card)
    // in this test's drive map; false when it cannot run here (no FUSE).
    bool StartCards(const std::vector<std::string>& cards) {
#ifdef BRIQ_CARDSIM_PATH
        std::string command = std::string("'") + BRIQ_CARDSIM_PATH + "' --daemon --dosdevices '" +
                              map_.string() + "' --mount-dir '" + (dir_ / "mnt").string() +
                              "' --pid-file '" + (dir_ / "sim.pid").string() + "'";
        for (const std::string& card : cards) {
            command += " --card '" + card + "'";
        }
        command += " 2>'" + (dir_ / "sim.err").string() + "'";
        return system(command.c_str()) == 0;
#else
        (void)cards;
        return false;
#endif
    }

    void StopCards() {
        std::string pid = ReadFile(dir_ / "sim.pid");
        if (pid.empty()) {
            return;
        }
        kill(static_cast<pid_t>(std::stol(pid)), SIGCONT);  // a test may have stopped it
        kill(static_cast<pid_t>(std::stol(pid)), SIGTERM);
        // The simulator removes its pid file once it has unmounted.
        for (int i = 0; i < 500 && fs::exists(dir_ / "sim.pid"); ++i) {
            usleep(10000);
        }
    }

    fs::path dir_;
    fs::path map_;
    fs::path locks_;  // the runs' lock directory
    std::string session_;
};

TEST_F(Briqctl, UsageErrorsExitTwoWithoutTouchingTheCard) {
    fs::path root = AddDrive('E', "removable");
    fs::path scripts = dir_ / "scripts";
    fs::create_directory(scripts);
    std::string badLine = (scripts / "bad.apdu").string();
    WriteFile(badLine, "# select\n00 A4 04 00 02 3F 00\nreset\n00 B0 00 0\n00 84 00 00 08\n");
    std::string tooLong = (scripts / "long.apdu").string();
    WriteFile(tooLong, "00 A4 04 00\n" + HexOfLength(8705) + "\n");
    std::string missing = (scripts / "missing.apdu").string();

    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "nothing to do"},
        {{"--watch", "-d", "E:"}, "--watch takes no card actions"},
        {{"-w", "-a"}, "--watch takes no card actions"},
        {{"--long", "--special", "--transaction", "-v"}, "nothing to do"},
        {{"-x"}, "unknown option '-x'"},
        {{"-d", "E:", "-aq"}, "unknown option '-q'"},
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--help=yes"}, "option '--help' takes no argument"},
        {{"-d"}, "option '-d' needs an argument"},
        {{"-d", "E:", "--send"}, "option '--send' needs an argument"},
        {{"-d", "E:", "extra"}, "unexpected argument 'extra'"},
        {{"-d", "E:", "--", "-a"}, "unexpected argument '-a'"},
        {{"-d", "E:\\dir", "-a"}, "bad drive name 'E:\\dir'"},
        {{"-d", "EF:", "-a"}, "bad drive name 'EF:'"},
        {{"-d", "1:", "-a"}, "bad drive name '1:'"},
        {{"-d", "E:", "-s", "00A40400", "-s", "00 A4 Z0"},
         "-s argument 2: bad hex character 'Z' at position 7"},
        {{"-d", "E:", "-f", missing}, "cannot open script " + missing},
        {{"-d", "E:", "-f", badLine},
         badLine + ":4: odd number of hex digits (lone digit at position 10)"},
        {{"-d", "E:", "-f", tooLong}, tooLong + ":2: APDU of 8705 bytes is longer than 8704 bytes"},
        // A bad script line stops the run also when it comes last.
        {{"-d", "E:", "-a", "-s", "00 84 00 00 08", "-f", badLine}, badLine + ":4: odd number"},
    };
    for (const auto& c : cases) {
        std::string what = "args:";
        for (const auto& a : c.args) {
            what += " [" + a + "]";
        }
        Outcome o = Run(c.args);
        EXPECT_EQ(o.status, 2) << what;
        EXPECT_NE(o.err.find("briqctl: " + c.message), std::string::npos) << what << "\n" << o.err;
        EXPECT_NE(o.err.find("Try 'briqctl --help'."), std::string::npos) << what;
        EXPECT_EQ(o.out, "") << what;
        ExpectUntouched(root, what);
    }
}

// Good hex is shown by a dry run as the bytes that would be sent; bad hex is
// refused before connecting.
TEST_F(Briqctl, HexParsing) {
    fs::path root = AddDrive('E', "removable");
    const std::string longest = HexOfLength(8704);
    const struct {
        std::string input;
        bool ok;
        std::string expected;  // the dry run's line, or the error message
    } cases[] = {
        {"00A40400", true, "> 00 A4 04 00"},
        {"00 a4 04 00 08 f0 4b 4f", true, "> 00 A4 04 00 08 F0 4B 4F"},
        {"00:A4:04:00", true, "> 00 A4 04 00"},
        {" \t00A4:0400 0C\n", true, "> 00 A4 04 00 0C"},
        {"3f", true, "> 3F"},
        {longest, true, "> " + longest},
        {"00A4G0", false, "bad hex character 'G' at position 5"},
        {"0x00A4", false, "bad hex character 'x' at position 2"},
        {"00-A4", false, "bad hex character '-' at position 3"},
        {"00,A4", false, "bad hex character ',' at position 3"},
        {"00 \xC3\xA4", false, "bad hex character 0xC3 at position 4"},
        {"00A", false, "odd number of hex digits (lone digit at position 3)"},
        {"0 0A4", false, "odd number of hex digits (lone digit at position 1)"},
        {"00 A 4", false, "odd number of hex digits (lone digit at position 4)"},
        {"", false, "empty APDU"},
        {" : \t", false, "empty APDU"},
        {HexOfLength(8705), false, "APDU of 8705 bytes is longer than 8704 bytes"},
    };
    for (const auto& c : cases) {
        std::string what = "input [" + c.input.substr(0, 40) + "]";
        if (c.ok) {
            Outcome o = Run({"-n", "-s", c.input});
            EXPECT_EQ(o.status, 0) << what << "\n" << o.err;
            EXPECT_EQ(o.out, c.expected + "\n") << what;
        } else {
            Outcome o = Run({"-d", "E:", "-s", c.input});
            EXPECT_EQ(o.status, 2) << what;
            EXPECT_NE(o.err.find("briqctl: -s argument 1: " + c.expected), std::string::npos)
                << what << "\n"
                << o.err;
        }
        ExpectUntouched(root, what);
    }
}

TEST_F(Briqctl, ScriptLinesAndOptionsKeepTheirOrder) {
    fs::path script = dir_ / "session.apdu";
    WriteFile(script,
              "# select the application\r\n"
              "00 A4 04 00 08 F0 4B 4F 4C 56 53 49 4D\r\n"
              "\r\n"
              "   RESET   # cold or warm\n"
              "\t00B0:0000 # read\n"
              "#\n"
              "0084000008");  // no final newline
    Outcome o = Run({"-n", "-s", "00 C0 00 00 10", "-f", script.string(), "-a", "-i", "-t"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out,
              "> 00 C0 00 00 10\n"
              "> 00 A4 04 00 08 F0 4B 4F 4C 56 53 49 4D\n"
              "reset\n"
              "> 00 B0 00 00\n"
              "> 00 84 00 00 08\n"
              "reset\n"
              "io-type\n"
              "firmware\n"
              "flash-id\n"
              "io-type\n");

    // "-" reads the script from standard input; a script may be all comments.
    o = Run({"-n", "-f", "-"}, "reset\n00 84 00 00 08\n");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "reset\n> 00 84 00 00 08\n");
    o = Run({"-n", "-f", "-"}, "# nothing\n\n   \n");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "");
    o = Run({"-n", "-f", "-"}, "00 A4\nreste\n");
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("<stdin>:2: bad hex character 'r' at position 1"), std::string::npos)
        << o.err;
}

TEST_F(Briqctl, HelpAndVersion) {
    fs::path root = AddDrive('E', "removable");
    for (const char* flag : {"--help", "-h"}) {
        // Help answers at once, before the actions after it are looked at.
        Outcome o = Run({"-d", "E:", "-a", flag, "--bogus"});
        EXPECT_EQ(o.status, 0) << flag;
        EXPECT_EQ(o.out.rfind("Usage: briqctl", 0), 0u) << flag << "\n" << o.out;
        EXPECT_NE(o.out.find("Exit status: 0 success, 1 card or library error, 2 usage error."),
                  std::string::npos);
        EXPECT_EQ(o.err, "") << flag;
        ExpectUntouched(root, flag);
    }
    Outcome o = Run({"--version"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "briqctl " BRIQCTL_VERSION "\n");
}

TEST_F(Briqctl, ListsDrivesAndFindsNoCardDevices) {
    AddDrive('E', "removable");
    AddDrive('F', "cdrom");
    AddDrive('G', "removable", "NTFS");
    AddDrive('H', "fixed");
    Outcome o = Run({"-l", "-L"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out,
              "Removable drive: E:\n"
              "Removable drive: H:\n"
              "Removable drives: 2\n"
              "Card devices: 0\n");
    EXPECT_EQ(o.err, "");
}

// A drive without a card: the library's result is printed by name and value
// and the run exits 1.
TEST_F(Briqctl, CardAndLibraryErrorsExitOne) {
    fs::path root = AddDrive('E', "removable");
    fs::path image = dir_ / "zeros.img";
    WriteFile(image, std::string(1 << 20, '\0'));
    AddDrive('G', "removable");
    fs::create_symlink(image, map_ / "g::");

    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        // Neither an I/O file that answers nor a raw volume.
        {{"-d", "E:", "-a"}, "BRIQConnectDev(E:): BRIQ_ERR_NO_DEVICE (0x0F00000E)"},
        {{"-d", "e", "-s", "00 A4 04 00 02 3F 00"},
         "BRIQConnectDev(E:): BRIQ_ERR_NO_DEVICE (0x0F00000E)"},
        {{"-d", "Q:", "-i", "--transaction"},
         "BRIQConnectDev(Q:): BRIQ_ERR_NO_DEVICE (0x0F00000E)"},
        // A raw volume without a FAT boot sector.
        {{"-d", "G:", "-t"}, "BRIQConnectDev(G:): BRIQ_ERR_FAILED (0x0F000002)"},
        // Without -d the first card device is used, and there is none.
        {{"-a"}, "no card device found"},
    };
    for (const auto& c : cases) {
        std::string what = "args:";
        for (const auto& a : c.args) {
            what += " [" + a + "]";
        }
        Outcome o = Run(c.args);
        EXPECT_EQ(o.status, 1) << what << "\n" << o.err;
        EXPECT_EQ(o.err, "briqctl: " + c.message + "\n") << what;
        EXPECT_EQ(o.out, "") << what;
    }
    // The library did reach the drive (the checks of the usage tests can
    // fail), and took away the I/O file it made there.
    EXPECT_FALSE(SessionLocks().empty());
    EXPECT_TRUE(fs::is_empty(root));
}

// Every file under root with its contents (directories by their files).
std::map<std::string, std::string> Tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), root).string()] = ReadFile(entry.path());
        }
    }
    return files;
}

// Listing, and a failed connect, leave a drive on which no card answers with
// the same files and contents; a file that was there stays as it was, and a
// card keeps the I/O file made for it.
TEST_F(Briqctl, ListingLeavesDrivesWithoutACardAsTheyWere) {
    fs::path plain = AddDrive('E', "removable");
    WriteFile(plain / "NOTES.TXT", "keep\n");
    fs::create_directory(plain / "DCIM");
    WriteFile(plain / "DCIM" / "IMG_0001.JPG", std::string(3000, 'j'));
    fs::path had = AddDrive('H', "removable");
    WriteFile(had / "KOLV_IO.CRD", std::string(4096, 'o'));
    const auto plainBefore = Tree(plain);
    const auto hadBefore = Tree(had);

    Outcome o = Run({"-L"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "Card devices: 0\n");
    EXPECT_EQ(Tree(plain), plainBefore);
    EXPECT_EQ(Tree(had), hadBefore);
    o = Run({"-d", "E:", "-a"});
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(Tree(plain), plainBefore);

    if (!StartCards({"J:,io-type=1", "K:,never-answer"})) {
        GTEST_SKIP() << "the card simulator cannot run here: " << ReadFile(dir_ / "sim.err");
    }
    o = Run({"-L"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("Card device: J:\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("K:"), std::string::npos) << o.out;
    EXPECT_TRUE(fs::exists(map_ / "j:" / "KOLV_IO.CRD"));
    EXPECT_FALSE(fs::exists(map_ / "k:" / "KOLV_IO.CRD"));
    EXPECT_EQ(Tree(plain), plainBefore);
}

// A lock that others may read is refused by the library with a raw Win32
// error, which passes through the connect unchanged and is named in words;
// the lock file, or a lock directory open to others, is named with the reason.
TEST_F(Briqctl, RawWin32ErrorsInWords) {
    AddDrive('E', "removable");
    fs::path lock = locks_ / ("kolvw." + session_ + ".BRIQ_CREATE_FILE_MUTEX_F8901D84B57DE:");
    WriteFile(lock, "");
    ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
    Outcome o = Run({"-d", "E:", "-a"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "kolv_w: named locks refused: " + lock.string() +
                         " is open to other users (mode must be 0600)\n"
                         "briqctl: BRIQConnectDev(E:): Win32 error 5 (ERROR_ACCESS_DENIED)\n");
    fs::remove(lock);
    ASSERT_EQ(chmod(locks_.c_str(), 0777), 0);
    o = Run({"-d", "E:", "-a"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "kolv_w: named locks refused: " + locks_.string() +
                         " is writable by other users\n"
                         "briqctl: BRIQConnectDev(E:): Win32 error 5 (ERROR_ACCESS_DENIED)\n");
    ASSERT_EQ(chmod(locks_.c_str(), 0700), 0);
}

TEST_F(Briqctl, VerboseTracesLibraryCalls) {
    AddDrive('E', "removable");
    Outcome o = Run({"-v", "-l", "-d", "E:", "-a"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "Removable drive: E:\nRemovable drives: 1\n");
    EXPECT_NE(o.err.find("* BRIQListRemovableDrives(capacity 1024) = BRIQ_OK (0x00000000) in "),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("* BRIQConnectDev(E:) = BRIQ_ERR_NO_DEVICE (0x0F00000E) in "),
              std::string::npos)
        << o.err;
}

// A step that fails on a connected card ends the run there: the steps after
// it are not sent, the card is disconnected and the run exits 1.
TEST_F(Briqctl, FailedStepOnASimulatedCardStopsTheRun) {
    if (!StartCards({"E:,io-type=1", "F:,io-type=1,forced-status=0x6F"})) {
        GTEST_SKIP() << "the card simulator cannot run here: " << ReadFile(dir_ / "sim.err");
    }
    const std::string good = "00 84 00 00 08";
    Outcome o = Run({"-d", "E:", "-s", good});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find(" 90 00 : "), std::string::npos) << o.out;

    // Two bytes are no APDU: the library refuses them.
    o = Run({"-d", "E:", "-s", "00 A4", "-s", good});
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.out, "Connected: E:\n> 00 A4\n");
    EXPECT_EQ(o.err,
              "briqctl: -s argument 1: BRIQTransmit: BRIQ_ERR_INVALID_PARAMETER (0x0F000001)\n");

    // The same from a script, after a step that succeeded: its line is named.
    fs::path script = dir_ / "steps.apdu";
    WriteFile(script, good + "\n00 A4\n" + good + "\n");
    o = Run({"-d", "E:", "--transaction", "-f", script.string(), "-i"});
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.out.rfind("Connected: E:\n> 00 84 00 00 08\n< ", 0), 0u) << o.out;
    EXPECT_EQ(o.out.substr(o.out.size() - 9), "\n> 00 A4\n") << o.out;
    EXPECT_EQ(o.err, "briqctl: " + script.string() +
                         ":2: BRIQTransmit: BRIQ_ERR_INVALID_PARAMETER (0x0F000001)\n");

    // The run left the card free: the next one needs its locks.
    o = Run({"-d", "E:", "--transaction", "-s", good});
    EXPECT_EQ(o.status, 0) << o.err;

    // A card that answers every command with an error status: the connect
    // and the IO type (no command) pass, the reset is the step that fails.
    o = Run({"-d", "F:", "-t", "-a", "-s", good});
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.out, "Connected: F:\nIO type: 1\n");
    EXPECT_EQ(o.err, "briqctl: -a: BRIQResetCard: BRIQ_ERR_CARD_STATUS+0x6F (0x0FF0006F)\n");
}

// What each troubleshooting entry of the README says a user gets: media
// without a card controller, a controller that never answers, and a card
// that only volume mode reaches.
TEST_F(Briqctl, TroubleshootingResults) {
    std::string mkfs;
    for (const char* candidate : {"/usr/sbin/mkfs.fat", "/sbin/mkfs.fat", "/usr/bin/mkfs.fat"}) {
        if (access(candidate, X_OK) == 0) {
            mkfs = candidate;
        }
    }
    if (mkfs.empty()) {
        GTEST_SKIP() << "mkfs.fat (dosfstools) is missing";
    }
    if (!StartCards(
            {"F:,never-answer", "G:,never-answer,no-volume-mailbox", "H:,write-protected"})) {
        GTEST_SKIP() << "the card simulator cannot run here: " << ReadFile(dir_ / "sim.err");
    }
    // Plain media: a FAT32 and a FAT12 image behind empty roots.
    const struct {
        char letter;
        const char* options;
        const char* kib;
    } images[] = {{'J', "-F 32", "66000"}, {'K', "-F 12", "1440"}};
    for (const auto& image : images) {
        fs::path path = dir_ / (std::string(1, image.letter) + ".img");
        std::string command =
            mkfs + " " + image.options + " -C '" + path.string() + "' " + image.kib + " >/dev/null";
        ASSERT_EQ(system(command.c_str()), 0) << command;
        // No .fs entry: the file system is read from the image, as from a card.
        AddDrive(image.letter, "removable");
        std::string entry(1, image.letter);
        fs::remove(map_ / (entry + ":.fs"));
        fs::create_symlink(path, map_ / (entry + "::"));
    }

    const struct {
        const char* what;
        const char* drive;
        std::string result;
        double atLeast;  // seconds: the pauses the README states
    } cases[] = {
        {"plain FAT32 medium", "J:", "BRIQ_ERR_IO_AREA_NOT_FOUND (0x0F00000C)", 0.5},
        {"silent card without SMART_IO.CRD", "G:", "BRIQ_ERR_IO_AREA_NOT_FOUND (0x0F00000C)", 0.5},
        {"silent card with SMART_IO.CRD", "F:", "BRIQ_ERR_BAD_RESPONSE (0x0F000007)", 1.0},
        {"FAT12 medium", "K:", "BRIQ_ERR_FAILED (0x0F000002)", 0.5},
        {"no such drive", "Q:", "BRIQ_ERR_NO_DEVICE (0x0F00000E)", 0.0},
    };
    for (const auto& c : cases) {
        timespec start{}, end{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        Outcome o = Run({"-d", c.drive, "-t"});
        clock_gettime(CLOCK_MONOTONIC, &end);
        double seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                         static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
        EXPECT_EQ(o.status, 1) << c.what;
        EXPECT_EQ(o.err,
                  std::string("briqctl: BRIQConnectDev(") + c.drive + "): " + c.result + "\n")
            << c.what;
        EXPECT_GE(seconds, c.atLeast) << c.what;
        // Far from the 60 s of an APDU time-out, with room for a loaded machine.
        EXPECT_LT(seconds, 30.0) << c.what;
    }

    // A write-protected card is not a card device of the list, but connecting
    // reaches it in volume mode.
    Outcome listed = Run({"-L"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out.find("Card device: H:"), std::string::npos) << listed.out;
    Outcome reached = Run({"-d", "H:", "-t"});
    EXPECT_EQ(reached.status, 0) << reached.err;
    EXPECT_EQ(reached.out, "Connected: H:\nIO type: 1\n");
}

}  // namespace

// --watch: a line per drive and medium change, the card devices after each
// batch with -L, until Ctrl-C, which ends it with status 0.
TEST_F(Briqctl, WatchPrintsEachChangeUntilInterrupted) {
    pid_t pid = Spawn({"--watch", "-L"});
    ASSERT_TRUE(AwaitOutput("stderr", "Watching drives and media"));
    // Each batch is printed at once and its listing follows (the listing runs
    // beside the events, so the next change waits for it here).
    ASSERT_TRUE(AwaitLines("Card devices: ", 1));
    AddDrive('G', "removable");
    EXPECT_TRUE(AwaitOutput("stdout", "G: medium inserted"));
    EXPECT_TRUE(AwaitLines("Card devices: ", 2));
    WriteFile(map_ / "G:.nomedia", "");
    EXPECT_TRUE(AwaitOutput("stdout", "G: medium removed"));
    EXPECT_TRUE(AwaitLines("Card devices: ", 3));
    for (const char* suffix : {":", ":.type", ":.fs", ":.nomedia"}) {
        fs::remove(map_ / (std::string("G") + suffix));
    }
    EXPECT_TRUE(AwaitOutput("stdout", "G: drive removed"));
    kill(pid, SIGINT);
    Outcome o = Wait(pid);
    EXPECT_EQ(o.status, 0) << o.err;

    std::vector<std::string> events;
    int listings = 0;
    std::istringstream lines(o.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Card devices: ", 0) == 0) {
            ++listings;
            continue;
        }
        // "2026-12-25 10:00:00.123 G: drive added"
        ASSERT_GE(line.size(), 24u) << line;
        for (size_t i : {4, 7}) {
            EXPECT_EQ(line[i], '-') << line;
        }
        EXPECT_EQ(line[10], ' ') << line;
        EXPECT_EQ(line[19], '.') << line;
        events.push_back(line.substr(24));
    }
    const std::vector<std::string> expected = {"G: drive added", "G: medium inserted",
                                               "G: medium removed", "G: drive removed"};
    EXPECT_EQ(events, expected) << o.out;
    EXPECT_GE(listings, 4) << o.out;  // at the start and after each of three batches
}

// The registration comes before the first listing, so that a change between
// the two is shown.
TEST_F(Briqctl, WatchRegistersBeforeItLists) {
    pid_t pid = Spawn({"--watch", "-l", "-L", "-v"});
    ASSERT_TRUE(AwaitOutput("stderr", "BRIQListDevs("));
    kill(pid, SIGTERM);
    Outcome o = Wait(pid);
    EXPECT_EQ(o.status, 0) << o.err;
    size_t registered = o.err.find("* BRIQRegisterHWPNP = BRIQ_OK");
    ASSERT_NE(registered, std::string::npos) << o.err;
    EXPECT_LT(registered, o.err.find("* BRIQListRemovableDrives(")) << o.err;
    EXPECT_LT(registered, o.err.find("* BRIQListDevs(")) << o.err;
    EXPECT_EQ(o.out, "Removable drives: 0\nCard devices: 0\n");
}

// Output that cannot be written ends the watch with status 1 and a message:
// a closed standard output, and a pipe whose reader went while SIGPIPE is
// ignored (as many supervisors start their services).
TEST_F(Briqctl, WatchEndsWhenItsOutputCannotBeWritten) {
    struct Case {
        const char* what;
        std::string command;
    } cases[] = {
        {"closed", "exec \"$0\" --watch >&-"},
        {"pipe",
         "trap '' PIPE; (\"$0\" --watch; echo \"briqctl exit $?\" >&2) | head -c 1 >/dev/null"},
    };
    const char* emulator = getenv("KOLV_TEST_EMULATOR");
    if (emulator != nullptr && emulator[0] != '\0') {
        GTEST_SKIP() << "the shell runs briqctl without the emulator";
    }
    char letter = 'G';
    for (const Case& c : cases) {
        // "$0" is briqctl; the shell passes on the drive map and session.
        pid_t pid = SpawnProgram("/bin/sh", {"-c", c.command, BRIQCTL_PATH});
        ASSERT_TRUE(AwaitOutput("stderr", "Watching drives and media")) << c.what;
        AddDrive(letter, "removable");
        Outcome o = WaitAtMost(pid, 10);
        EXPECT_NE(o.err.find("briqctl: "), std::string::npos) << c.what << "\n" << o.err;
        if (std::string(c.what) == "closed") {
            EXPECT_EQ(o.status, 1) << o.err;
            EXPECT_NE(o.err.find("cannot write to standard output: Bad file descriptor"),
                      std::string::npos)
                << o.err;
        } else {
            EXPECT_NE(o.err.find("briqctl exit 1"), std::string::npos) << o.err;
        }
        ++letter;
    }
}

// Records the library had no room for while briqctl could not read (its
// output blocked) are reported once it reads again.
TEST_F(Briqctl, WatchReportsLostRecords) {
    fs::path fifo = dir_ / "stdout";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    fcntl(reader, F_SETPIPE_SZ, 4096);  // a full output after a few lines
    pid_t pid = Spawn({"--watch"});
    ASSERT_TRUE(AwaitOutput("stderr", "Watching drives and media"));
    fs::path root = dir_ / "root";
    fs::create_directory(root);
    // Nobody reads: briqctl blocks on its output, then the records pile up.
    for (int round = 0; round < 12; ++round) {
        for (char letter = 'D'; letter <= 'Z'; ++letter) {
            fs::create_directory_symlink(root, map_ / (std::string(1, letter) + ":"));
        }
        usleep(80000);
        for (char letter = 'D'; letter <= 'Z'; ++letter) {
            fs::remove(map_ / (std::string(1, letter) + ":"));
        }
        usleep(80000);
    }
    std::string out;
    bool changed = false;
    for (int i = 0; i < 1000 && out.find("events lost: ") == std::string::npos; ++i) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(reader, buffer, sizeof buffer)) > 0) {
            out.append(buffer, static_cast<size_t>(n));
        }
        if (i == 50 && !changed) {
            // Room again: the next record carries the count.
            fs::create_directory_symlink(root, map_ / "D:");
            changed = true;
        }
        usleep(10000);
    }
    kill(pid, SIGTERM);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    close(reader);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
    size_t at = out.find("events lost: ");
    ASSERT_NE(at, std::string::npos) << out.substr(0, 2000);
    EXPECT_GT(std::stoul(out.substr(at + 13)), 0ul);
}

// A drive whose server is stopped (as a hung mount) holds up only itself:
// the other drives' events still come, the stuck one is reported without
// medium, and SIGTERM ends the watch at once, also while a listing hangs on
// that drive.
TEST_F(Briqctl, WatchEndsWhileADriveServerIsStopped) {
    if (!StartCards({"E:,io-type=1"})) {
        GTEST_SKIP() << "the card simulator cannot run here: " << ReadFile(dir_ / "sim.err");
    }
    pid_t sim = static_cast<pid_t>(std::stol(ReadFile(dir_ / "sim.pid")));
    pid_t pid = Spawn({"--watch", "-L"});
    ASSERT_TRUE(AwaitLines("Card device: E:", 1));
    ASSERT_EQ(kill(sim, SIGSTOP), 0);
    AddDrive('G', "removable");  // its listing hangs on E:
    EXPECT_TRUE(AwaitOutput("stdout", "G: medium inserted"));
    EXPECT_TRUE(AwaitOutput("stdout", "E: medium removed"));
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    kill(pid, SIGTERM);
    Outcome o = WaitAtMost(pid, 10);
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    kill(sim, SIGCONT);
    double seconds =
        static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_LT(seconds, 3.0);  // 1 s by design; the margin is for a loaded machine
}
