// SPDX-License-Identifier: BSD-3-Clause
#include "cardsim_env.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace cardsim_test {
namespace {

constexpr long kFuseSuperMagic = 0x65735546;

// Polls waitpid until the child exits or the time is up; -1 on timeout, crash or signal.
int WaitChild(pid_t pid, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (r < 0) {
            return -1;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void ExecDaemon(const std::vector<std::string>& args, const std::string& errPath) {
    std::vector<char*> argv;
    std::string path = BRIQ_CARDSIM_PATH;
    argv.push_back(path.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int null = open("/dev/null", O_RDWR);
    if (err >= 0) {
        dup2(err, STDERR_FILENO);
    }
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
    }
    execv(argv[0], argv.data());
    _exit(127);
}

// O_DIRECT needs an aligned buffer; 4096 also covers devices with 4 KiB blocks. The caller
// releases it with free().
void* AlignedSector() {
    void* p = nullptr;
    return posix_memalign(&p, 4096, 512) == 0 ? p : nullptr;
}

uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t Le32(const uint8_t* p) {
    // Each byte is widened to unsigned before shifting, as a top byte of 0x80 or more would
    // otherwise shift into the sign bit of an int.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

CardSim::CardSim() {
    std::string pattern = "/tmp/cardsim-test-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        std::abort();
    }
    dir_ = pattern;
    dos_ = dir_ + "/dosdevices";
    mnt_ = dir_ + "/mnt";
    mkdir(dos_.c_str(), 0755);
}

CardSim::~CardSim() {
    if (pid_ > 0 && Stop(SIGTERM) < 0 && pid_ > 0) {
        kill(pid_, SIGKILL);
        WaitChild(pid_, 5000);
        pid_ = -1;
    }
    // A daemon that died without unmounting leaves its mounts behind; detach them so that
    // removing the directory cannot reach into (or hang on) a dead file system.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(mnt_, ec)) {
        if (IsMounted(e.path().string())) {
            umount2(e.path().c_str(), MNT_DETACH);
        }
    }
    std::filesystem::remove_all(dir_, ec);
}

std::string CardSim::Mount(char letter) const {
    return mnt_ + "/" + std::string(1, static_cast<char>(std::tolower(letter)));
}

std::vector<std::string> CardSim::DefaultArgs() const {
    return {"--dosdevices", dos_, "--mount-dir", mnt_};
}

void CardSim::Launch(const std::vector<std::string>& args, bool withDefaults) {
    std::vector<std::string> all = withDefaults ? DefaultArgs() : std::vector<std::string>{};
    all.insert(all.end(), args.begin(), args.end());
    const std::string errPath = Path("stderr");
    pid_ = fork();
    if (pid_ == 0) {
        ExecDaemon(all, errPath);
    }
}

::testing::AssertionResult CardSim::Start(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) {
        return ::testing::AssertionFailure() << "pipe";
    }
    std::vector<std::string> all = args;
    all.push_back("--ready-fd");
    all.push_back(std::to_string(fds[1]));
    Launch(all);
    close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    char buf[16] = {};
    ssize_t n = 0;
    if (poll(&p, 1, 10000) == 1) {
        n = read(fds[0], buf, sizeof buf - 1);
    }
    close(fds[0]);
    if (n == 6 && std::string(buf) == "ready\n") {
        return ::testing::AssertionSuccess();
    }
    int status = WaitChild(pid_, 2000);
    if (status != -1) {
        pid_ = -1;
    }
    return ::testing::AssertionFailure()
           << "daemon not ready (exit " << status << "): " << Stderr();
}

int CardSim::Stop(int sig) {
    if (pid_ <= 0) {
        return -1;
    }
    kill(pid_, sig);
    int status = WaitChild(pid_, 10000);
    if (status != -1 || kill(pid_, 0) != 0) {
        pid_ = -1;
    }
    return status;
}

int CardSim::WaitExit(int timeoutMs) {
    if (pid_ <= 0) {
        return -1;
    }
    int status = WaitChild(pid_, timeoutMs);
    if (status != -1) {
        pid_ = -1;
    }
    return status;
}

std::string CardSim::Stderr() const {
    return ReadText(Path("stderr"));
}

int RunToExit(const std::vector<std::string>& argv, const std::string& stderrPath, int timeoutMs) {
    pid_t pid = fork();
    if (pid == 0) {
        ExecDaemon(argv, stderrPath);
    }
    int status = WaitChild(pid, timeoutMs);
    if (status == -1 && kill(pid, 0) == 0) {
        kill(pid, SIGKILL);
        WaitChild(pid, 2000);
    }
    return status;
}

int RunInChild(const std::function<int()>& body, int timeoutMs) {
    pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    int status = WaitChild(pid, timeoutMs);
    if (status == -1 && kill(pid, 0) == 0) {
        kill(pid, SIGKILL);
        WaitChild(pid, 2000);
    }
    return status;
}

Sector CommandSector(uint8_t code, uint16_t sequence, uint32_t pid) {
    Sector s{};
    std::memcpy(s.data(), "IO*WRITE*HEADER*", 16);
    uint8_t* h = s.data() + 16;
    h[3] = code;
    h[6] = static_cast<uint8_t>(sequence >> 8);
    h[7] = static_cast<uint8_t>(sequence);
    for (int i = 0; i < 4; ++i) {
        h[8 + i] = static_cast<uint8_t>(pid >> (8 * i));
    }
    return s;
}

uint16_t Sequence(const Sector& s) {
    return static_cast<uint16_t>(s[22] << 8 | s[23]);
}

uint32_t Pid(const Sector& s) {
    return Le32(s.data() + 24);
}

bool IsResponse(const Sector& s) {
    return std::memcmp(s.data(), "RESPONSE*FROM*IO", 16) == 0;
}

bool WriteSector(int fd, uint64_t offset, const Sector& sector) {
    void* buf = AlignedSector();
    if (!buf) {
        return false;
    }
    std::memcpy(buf, sector.data(), 512);
    bool ok = pwrite(fd, buf, 512, static_cast<off_t>(offset)) == 512;
    free(buf);
    return ok;
}

bool ReadSector(int fd, uint64_t offset, Sector* sector) {
    void* buf = AlignedSector();
    if (!buf) {
        return false;
    }
    bool ok = pread(fd, buf, 512, static_cast<off_t>(offset)) == 512;
    if (ok) {
        std::memcpy(sector->data(), buf, 512);
    }
    free(buf);
    return ok;
}

int OpenDirect(const std::string& path, int flags) {
    int fd = open(path.c_str(), flags | O_DIRECT);
    if (fd < 0 && errno == EINVAL) {
        fd = open(path.c_str(), flags);
    }
    return fd;
}

::testing::AssertionResult CreateIoFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
        return ::testing::AssertionFailure() << "create " << path << ": " << strerror(errno);
    }
    std::vector<uint8_t> zeros(0x7F000, 0);
    bool ok = fsetxattr(fd, "user.kolvw.attributes", "34", 2, 0) == 0;
    ok = ok && write(fd, zeros.data(), zeros.size()) == static_cast<ssize_t>(zeros.size());
    int err = errno;
    close(fd);
    if (!ok) {
        return ::testing::AssertionFailure() << "fill " << path << ": " << strerror(err);
    }
    return ::testing::AssertionSuccess();
}

uint64_t FindVolumeMailbox(const std::string& volume) {
    int fd = open(volume.c_str(), O_RDONLY);
    if (fd < 0) {
        return 0;
    }
    auto sector = [&](uint64_t lba, Sector* s) { return ReadSector(fd, lba * 512, s); };
    Sector s;
    uint64_t part = 0;
    uint64_t found = 0;
    if (sector(0, &s) && std::memcmp(s.data() + 54, "FAT", 3) != 0 &&
        std::memcmp(s.data() + 82, "FAT", 3) != 0 && s[0x1C2] != 0) {
        part = Le32(s.data() + 0x1C6);  // MBR: first partition
        sector(part, &s);
    }
    const uint32_t spc = s[13];
    const uint32_t reserved = Le16(s.data() + 14);
    const uint32_t fats = s[16];
    const uint32_t rootEntries = Le16(s.data() + 17);
    const uint32_t fatSize = Le16(s.data() + 22) ? Le16(s.data() + 22) : Le32(s.data() + 36);
    const bool fat32 = Le16(s.data() + 22) == 0;
    const uint64_t rootDirSectors = (rootEntries * 32 + 511) / 512;
    const uint64_t firstData = part + reserved + fats * fatSize + rootDirSectors;
    const uint64_t fixedRoot = part + reserved + fats * fatSize;

    // The root directory's sectors: a fixed area on FAT16, a cluster chain on FAT32.
    std::vector<uint64_t> rootSectors;
    if (!fat32) {
        for (uint64_t i = 0; i < rootDirSectors; ++i) {
            rootSectors.push_back(fixedRoot + i);
        }
    } else {
        uint32_t cluster = Le32(s.data() + 44);
        for (int guard = 0; guard < 64 && cluster >= 2 && cluster < 0x0FFFFFF8; ++guard) {
            for (uint32_t i = 0; i < spc; ++i) {
                rootSectors.push_back(firstData + uint64_t{cluster - 2} * spc + i);
            }
            Sector fat;
            if (!sector(part + reserved + cluster * 4 / 512, &fat)) {
                break;
            }
            cluster = Le32(fat.data() + cluster * 4 % 512) & 0x0FFFFFFF;
        }
    }
    for (uint64_t lba : rootSectors) {
        Sector d;
        if (!sector(lba, &d)) {
            break;
        }
        for (size_t e = 0; e < 512 && !found; e += 32) {
            if (d[e] == 0) {
                break;
            }
            if (d[e] == 0xE5 || std::memcmp(d.data() + e, "SMART_IOCRD", 11) != 0) {
                continue;
            }
            uint32_t cluster = uint32_t{Le16(d.data() + e + 20)} << 16 | Le16(d.data() + e + 26);
            found = (firstData + uint64_t{cluster - 2} * spc) * 512;
        }
        if (found) {
            break;
        }
    }
    close(fd);
    return found;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool WriteText(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) {
        return false;
    }
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

bool IsMounted(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, mountPoint;
        fields >> id >> parent >> dev >> root >> mountPoint;
        if (mountPoint == path) {
            return true;
        }
    }
    return false;
}

bool IsFuse(const std::string& path) {
    struct statfs fs;
    return statfs(path.c_str(), &fs) == 0 && fs.f_type == kFuseSuperMagic;
}

}  // namespace cardsim_test

int main(int argc, char** argv) {
    // A mount namespace of our own: whatever a crashed daemon leaves mounted disappears with
    // the test processes instead of staying in the host's namespace.
    if (unshare(CLONE_NEWNS) == 0) {
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    }
    // Detached daemons become our children, so that they can be waited for.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::testing::InitGoogleTest(&argc, argv);
    // Mounting, and the tests' own tmpfs mounts and detaches, need root and a FUSE device;
    // without them every test is skipped (exit 77, which CTest reports as skipped).
    if (!::testing::GTEST_FLAG(list_tests) &&
        (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)) {
        std::fprintf(stderr, "cardsim tests skipped: they need root and /dev/fuse\n");
        return 77;
    }
    return RUN_ALL_TESTS();
}
