// SPDX-License-Identifier: BSD-3-Clause
// briq-cardsim: simulated memory cards behind FUSE mounts, entered in the drive map, so that
// separate processes share one card as they would share a real one.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "card_fs.h"

#include <fuse_lowlevel.h>  // fuse_session_exit

#include "drive_map.h"
#include "options.h"

namespace cardsim {
namespace {

constexpr long kFuseSuperMagic = 0x65735546;
constexpr int kExitRuntime = 1;
constexpr int kExitRefused = 2;

// Cards whose FUSE loop did not stop at shutdown (a client still holds a file open) are left
// to process exit; kept reachable here so that they do not count as leaks.
std::vector<Card*>* g_abandoned = nullptr;

void Say(const std::string& message) {
    std::fprintf(stderr, "briq-cardsim: %s\n", message.c_str());
}

std::string Absolute(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec).lexically_normal();
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') {
        s.pop_back();
    }
    return s;
}

std::string DecodeMountField(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() &&
            std::isdigit(static_cast<unsigned char>(field[i + 1]))) {
            out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

bool IsMountPoint(const std::string& dir) {
    char real[PATH_MAX];
    if (!realpath(dir.c_str(), real)) {
        return false;
    }
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point ...
        size_t pos = 0;
        for (int field = 0; field < 4 && pos != std::string::npos; ++field) {
            pos = line.find(' ', pos + 1);
        }
        if (pos == std::string::npos) {
            continue;
        }
        size_t end = line.find(' ', pos + 1);
        if (DecodeMountField(line.substr(pos + 1, end - pos - 1)) == real) {
            return true;
        }
    }
    return false;
}

// The mount directory must be absent (it is then created), or an empty directory that is not
// itself a mount point; a client would otherwise see files that are not the card's.
bool CheckMountDir(const std::string& dir, std::string* error) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        if (errno == ENOTCONN) {
            *error = dir + " is a dead FUSE mount; unmount it first (umount " + dir + ")";
        } else {
            *error = "cannot use " + dir + ": " + std::strerror(errno);
        }
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = dir + " is not a directory";
        return false;
    }
    if (IsMountPoint(dir)) {
        *error = dir + " is already a mount point";
        return false;
    }
    std::error_code ec;
    if (!std::filesystem::is_empty(dir, ec) || ec) {
        *error = dir + (ec ? " cannot be read: " + ec.message() : " is not empty");
        return false;
    }
    return true;
}

// Creates dir and missing parents; *created gets the ones made, outermost first.
bool MakeDirs(const std::string& dir, std::vector<std::string>* created) {
    std::vector<std::string> missing;
    for (std::filesystem::path p = dir; !p.empty() && p != p.root_path(); p = p.parent_path()) {
        struct stat st;
        if (stat(p.c_str(), &st) == 0) {
            break;
        }
        missing.push_back(p.string());
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
        created->push_back(*it);
    }
    return true;
}

bool WriteFileAtomically(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

void RemoveIfContains(const std::string& path, const std::string& text) {
    std::ifstream in(path);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content == text) {
        unlink(path.c_str());
    }
}

bool Mount(Card* card, const Options& options, std::string* error) {
    std::string mountOptions =
        std::string("fsname=briq-cardsim-") + card->options.letter + ",subtype=briq-cardsim";
    if (options.allowOther) {
        mountOptions += ",allow_other";
    }
    std::vector<std::string> argStrings = {"briq-cardsim", "-o", mountOptions};
    if (options.fuseDebug) {
        argStrings.push_back("-d");
    }
    std::vector<char*> argv;
    for (std::string& s : argStrings) {
        argv.push_back(s.data());
    }
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    card->fuse = fuse_new(&args, CardOperations(), sizeof(fuse_operations), card);
    fuse_opt_free_args(&args);
    if (!card->fuse) {
        *error = "cannot set up the file system of " + std::string(1, card->options.letter) + ":";
        return false;
    }
    if (fuse_mount(card->fuse, card->mountDir.c_str()) != 0) {
        fuse_destroy(card->fuse);
        card->fuse = nullptr;
        *error = "cannot mount " + card->mountDir + " (is /dev/fuse usable?)";
        return false;
    }
    card->loop = std::thread([card] {
        pthread_setname_np(pthread_self(), "cardsim-fuse");
        sigset_t kick;
        sigemptyset(&kick);
        sigaddset(&kick, SIGUSR2);
        pthread_sigmask(SIG_UNBLOCK, &kick, nullptr);
        fuse_loop_config* config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(config, 16);
        fuse_loop_mt(card->fuse, config);
        fuse_loop_cfg_destroy(config);
        {
            std::lock_guard<std::mutex> lock(card->loopMu);
            card->loopDone = true;
        }
        card->loopCv.notify_all();
        kill(getpid(), SIGUSR1);  // wakes the main thread if the mount went away by itself
    });
    return true;
}

// The mount answers once the loop has done the FUSE handshake; only then may the drive map
// point at it, or an early client would write into the directory underneath.
bool WaitLive(Card* card, std::string* error) {
    struct statfs fs;
    struct stat st;
    const std::string root = card->mountDir + "/root";
    if (statfs(card->mountDir.c_str(), &fs) != 0 || fs.f_type != kFuseSuperMagic ||
        stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = "the mount at " + card->mountDir + " does not answer";
        return false;
    }
    return true;
}

void IgnoreSignal(int) {}

// Ends the card's FUSE loop. The loop thread waits for its workers on a semaphore that only a
// finishing worker posts, and idle workers sit in read(2) until a request comes; a signal to
// the loop thread makes it notice the exit flag and cancel them, so clients that still hold
// files open do not keep the daemon alive.
bool StopLoop(Card* card) {
    if (!card->fuse || !card->loop.joinable()) {
        return true;
    }
    fuse_session_exit(fuse_get_session(card->fuse));
    std::unique_lock<std::mutex> lock(card->loopMu);
    for (int i = 0; i < 60 && !card->loopDone; ++i) {
        pthread_kill(card->loop.native_handle(), SIGUSR2);
        card->loopCv.wait_for(lock, std::chrono::milliseconds(50),
                              [card] { return card->loopDone; });
    }
    return card->loopDone;
}

class Server {
  public:
    explicit Server(Options options) : options_(std::move(options)) {}

    int Run();

  private:
    int Prepare();
    int Start();
    int Serve();
    void Shutdown();
    bool Daemonize();
    void NotifyReady();

    Options options_;
    std::vector<std::unique_ptr<Card>> cards_;
    std::vector<DriveEntry> entries_;
    std::vector<bool> entryWritten_;
    std::vector<std::string> createdDirs_;
    std::string pidText_;
    int daemonPipe_ = -1;
};

int Server::Prepare() {
    std::string error;
    options_.mountBase = Absolute(options_.mountBase);
    if (!options_.noDosDevices) {
        options_.dosDevices = Absolute(options_.dosDevices);
    }
    if (!options_.pidFile.empty()) {
        options_.pidFile = Absolute(options_.pidFile);
    }
    if (!options_.readyFile.empty()) {
        options_.readyFile = Absolute(options_.readyFile);
    }
    if (options_.readyFd >= 0 && fcntl(options_.readyFd, F_GETFD) < 0) {
        Say("--ready-fd " + std::to_string(options_.readyFd) + " is not an open descriptor");
        return kExitRefused;
    }

    for (const CardOptions& o : options_.cards) {
        auto card = std::make_unique<Card>();
        card->options = o;
        const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(o.letter)));
        card->mountDir = Absolute(
            o.mountDir.empty() ? options_.mountBase + "/" + std::string(1, lower) : o.mountDir);
        for (const auto& other : cards_) {
            if (other->mountDir == card->mountDir) {
                Say("drives " + std::string(1, other->options.letter) + ": and " +
                    std::string(1, o.letter) + ": would share the mount " + card->mountDir);
                return kExitRefused;
            }
        }
        if (!CheckMountDir(card->mountDir, &error)) {
            Say(error);
            return kExitRefused;
        }
        if (!options_.noDosDevices && !CheckDriveFree(options_.dosDevices, o.letter, &error)) {
            Say(error);
            return kExitRefused;
        }
        if (!o.commandLog.empty()) {
            const std::string path = Absolute(o.commandLog);
            card->logFd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (card->logFd < 0) {
                Say("cannot open the command log " + path + ": " + std::strerror(errno));
                return kExitRefused;
            }
        }
        if (!CreateCardMedium(card.get())) {
            Say("drive " + std::string(1, o.letter) +
                ": the volume geometry is impossible with these settings");
            return kExitRefused;
        }
        card->startTime = time(nullptr);

        DriveEntry entry;
        entry.letter = o.letter;
        entry.root = card->mountDir + "/root";
        entry.volume = card->mountDir + "/volume.img";
        entry.fsName = o.fat16 ? "FAT" : "FAT32";
        entry.noMedia = o.removed;
        if (!options_.noDosDevices) {
            const std::string dir = options_.dosDevices;
            const char letter = o.letter;
            card->onRemovedChanged = [dir, letter](bool removed) {
                SetNoMedia(dir, letter, removed);
            };
        }
        entries_.push_back(entry);
        entryWritten_.push_back(false);
        cards_.push_back(std::move(card));
    }
    return 0;
}

// The parent stays until the child reports ready (exit 0) or fails (its exit status), so that
// "briq-cardsim --daemon ..." returns with the cards usable.
bool Server::Daemonize() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid > 0) {
        close(fds[1]);
        char buf[8];
        ssize_t n;
        do {
            n = read(fds[0], buf, sizeof buf);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            _exit(0);
        }
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
            _exit(WEXITSTATUS(status) ? WEXITSTATUS(status) : kExitRuntime);
        }
        _exit(kExitRuntime);
    }
    close(fds[0]);
    daemonPipe_ = fds[1];
    setsid();
    if (chdir("/") != 0) {
        return false;
    }
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        close(null);
    }
    return true;
}

int Server::Start() {
    std::string error;
    // Back ends start threads and libraries that must not cross the daemon's fork, and come up
    // before the mounts so that the first command finds its card.
    if (!PrepareCac(options_.cards, &error)) {
        Say(error);
        return kExitRefused;
    }
    for (auto& card : cards_) {
        card->backEnd = OpenBackEnd(card->options, &error);
        if (!error.empty()) {
            Say(error);
            return kExitRefused;
        }
    }
    for (auto& card : cards_) {
        if (!MakeDirs(card->mountDir, &createdDirs_)) {
            Say("cannot create " + card->mountDir + ": " + std::strerror(errno));
            return kExitRuntime;
        }
        if (!Mount(card.get(), options_, &error)) {
            Say(error);
            return kExitRuntime;
        }
    }
    for (auto& card : cards_) {
        if (!WaitLive(card.get(), &error)) {
            Say(error);
            return kExitRuntime;
        }
    }
    if (!options_.noDosDevices) {
        for (size_t i = 0; i < cards_.size(); ++i) {
            if (!WriteDriveEntries(options_.dosDevices, entries_[i], &error)) {
                entryWritten_[i] = true;  // partly written: remove what is there
                Say(error);
                return kExitRuntime;
            }
            entryWritten_[i] = true;
        }
    }
    // A relay must not end at one of our own cards: its APDUs would come back to it.
    std::vector<ResetCounter> own;
    for (auto& card : cards_) {
        briqsim::Medium* medium = card->medium;
        own.push_back([medium] {
            briqsim::CardStatus status;
            GetCardStatus(medium, &status);
            return uint64_t{status.resetCommands};
        });
    }
    for (auto& card : cards_) {
        if (card->backEnd && !CheckRelay(card->backEnd.get(), own, &error)) {
            Say("drive " + std::string(1, card->options.letter) + ": " + error);
            return kExitRefused;
        }
    }
    return 0;
}

void Server::NotifyReady() {
    if (!options_.pidFile.empty()) {
        pidText_ = std::to_string(getpid()) + "\n";
        if (!WriteFileAtomically(options_.pidFile, pidText_)) {
            Say("cannot write the pid file " + options_.pidFile);
        }
    }
    if (!options_.readyFile.empty() && !WriteFileAtomically(options_.readyFile, "ready\n")) {
        Say("cannot write the ready file " + options_.readyFile);
    }
    if (!options_.daemon) {
        for (const auto& card : cards_) {
            std::printf("%c: %s/root, %s/volume.img\n", card->options.letter,
                        card->mountDir.c_str(), card->mountDir.c_str());
        }
        std::fflush(stdout);
    }
    if (options_.readyFd >= 0) {
        if (write(options_.readyFd, "ready\n", 6) != 6) {
            Say("cannot write to --ready-fd");
        }
        close(options_.readyFd);
    }
    if (daemonPipe_ >= 0) {
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            close(null);
        }
        if (write(daemonPipe_, "ready\n", 6) != 6) {
            // The waiting parent is gone; nothing to tell.
        }
        close(daemonPipe_);
        daemonPipe_ = -1;
    }
}

int Server::Serve() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
        sigaddset(&set, s);
    }
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) {
            continue;
        }
        if (sig != SIGUSR1) {
            return 0;
        }
        for (auto& card : cards_) {
            std::lock_guard<std::mutex> lock(card->loopMu);
            if (card->loopDone) {
                Say("the mount of " + std::string(1, card->options.letter) + ": at " +
                    card->mountDir + " went away; stopping");
                return 0;
            }
        }
    }
}

void Server::Shutdown() {
    // Drive map first: no new client finds a card that is about to go.
    if (!options_.noDosDevices) {
        for (size_t i = 0; i < entries_.size(); ++i) {
            if (entryWritten_[i]) {
                RemoveDriveEntries(options_.dosDevices, entries_[i]);
            }
        }
    }
    std::vector<bool> stopped;
    for (auto& card : cards_) {
        stopped.push_back(StopLoop(card.get()));
    }
    for (auto& card : cards_) {
        if (card->fuse) {
            fuse_unmount(card->fuse);  // closes the device, which also cuts off open files
        }
    }
    for (size_t i = 0; i < cards_.size(); ++i) {
        Card* card = cards_[i].get();
        if (stopped[i]) {
            if (card->loop.joinable()) {
                card->loop.join();
            }
            if (card->fuse) {
                fuse_destroy(card->fuse);
            }
            card->fuse = nullptr;
        } else {
            Say("drive " + std::string(1, card->options.letter) +
                ": the file system loop does not stop; leaving it to process exit");
            card->loop.detach();
            if (!g_abandoned) {
                g_abandoned = new std::vector<Card*>;
            }
            g_abandoned->push_back(cards_[i].release());
        }
    }
    cards_.clear();
    // The mount folders go before the pid file does: its going tells a waiting
    // caller that nothing of the simulator is left to race its own clean-up.
    for (auto it = createdDirs_.rbegin(); it != createdDirs_.rend(); ++it) {
        rmdir(it->c_str());
    }
    if (!options_.readyFile.empty()) {
        RemoveIfContains(options_.readyFile, "ready\n");
    }
    if (!pidText_.empty()) {
        RemoveIfContains(options_.pidFile, pidText_);
    }
}

int Server::Run() {
    int rc = Prepare();
    if (rc == 0 && options_.daemon && !Daemonize()) {
        Say(std::string("cannot detach: ") + std::strerror(errno));
        rc = kExitRuntime;
    }
    if (rc == 0) {
        rc = Start();
    }
    if (rc == 0) {
        NotifyReady();
        rc = Serve();
    }
    Shutdown();
    return rc;
}

}  // namespace
}  // namespace cardsim

int main(int argc, char** argv) {
    // Signals are taken by sigwait in the main thread only; every thread started later
    // (the FUSE loops and their workers) inherits this mask.
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) {
        sigaddset(&set, s);
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    struct sigaction kick {};
    kick.sa_handler = cardsim::IgnoreSignal;  // no SA_RESTART: it is there to interrupt
    sigaction(SIGUSR2, &kick, nullptr);

    cardsim::Options options;
    std::string error;
    if (!cardsim::ParseOptions(argc, argv, &options, &error)) {
        std::fprintf(stderr, "briq-cardsim: %s\nTry 'briq-cardsim --help'.\n", error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(cardsim::UsageText(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("briq-cardsim %s\n", BRIQ_CARDSIM_VERSION);
        return 0;
    }
    cardsim::Server server(std::move(options));
    return server.Run();
}
