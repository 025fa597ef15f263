// SPDX-License-Identifier: BSD-3-Clause
// The helper-process machinery: a registry of child mains, a child started as
// this very program with pipes on its stdin and stdout, and waits on its
// threads' kernel state.
#include "child.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

namespace {

// The registrars are static objects in other source files, whose order of construction is not
// fixed. A static inside a function is built on first use, so the map exists whichever registrar
// runs first.
std::map<std::string, ChildMainFn>& Registry() {
    static std::map<std::string, ChildMainFn> registry;
    return registry;
}

// A monotonic clock, so that setting the system time neither shortens nor stretches a deadline.
long NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

bool ThreadBlockedInFutex(const std::string& taskDir) {
    std::ifstream wchan(taskDir + "/wchan");
    std::string where;
    std::getline(wchan, where);
    if (where.find("futex") != std::string::npos) {
        return true;
    }
    std::ifstream syscall(taskDir + "/syscall");
    std::string number;
    syscall >> number;
    // The numbers differ by processor. A wait for a byte lock of a card's
    // file blocks in fcntl.
    return number == std::to_string(SYS_futex) || number == std::to_string(SYS_fcntl);
}

}  // namespace

ChildRegistrar::ChildRegistrar(const char* name, ChildMainFn fn) {
    Registry()[name] = fn;
}

// argv[0] must be the child's name here, not the program's path.
int RunChildMain(int argc, char** argv) {
    auto it = Registry().find(argv[0]);
    if (it == Registry().end()) {
        return -1;
    }
    return it->second(argc, argv);
}

bool StartChild(ChildProcess* child, const std::string& name,
                const std::vector<std::string>& args) {
    std::vector<std::string> all = {"/proc/self/exe", "--child", name};
    all.insert(all.end(), args.begin(), args.end());
    // A program built for another processor runs under an emulator, which
    // the kernel does not start for it: the child goes through it too.
    const char* emulator = getenv("KOLV_TEST_EMULATOR");
    if (emulator != nullptr && emulator[0] != '\0') {
        // The path is resolved now because, once the emulator runs, the link would lead to the
        // emulator itself. readlink adds no terminator, hence the explicit length.
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) {
            return false;
        }
        all[0] = std::string(self, static_cast<size_t>(n));
        all.insert(all.begin(), emulator);
    }
    // These pointers reach into the strings of all, which must not change from here until execv.
    std::vector<char*> argv;
    for (auto& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    // The argument list was built before the fork, so only plain system calls remain here. _exit
    // skips the exit handlers and stdio buffers copied from the parent, which would otherwise run
    // or be written twice.
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent drops the child's ends. If it kept out[1], reading would never meet end of
    // output, since a writer would still exist.
    close(in[0]);
    close(out[1]);
    child->pid = pid;
    child->toChild = in[1];
    child->fromChild = out[0];
    return true;
}

bool ReadLine(ChildProcess* child, std::string* line, int limitMs) {
    long deadline = NowMs() + limitMs;
    for (;;) {
        // Text already read is served first, as one read may bring several lines: from "a\nb\nc"
        // this call returns "a" and leaves "b\nc" pending.
        size_t nl = child->pending.find('\n');
        if (nl != std::string::npos) {
            *line = child->pending.substr(0, nl);
            child->pending.erase(0, nl + 1);
            return true;
        }
        long left = deadline - NowMs();
        if (left <= 0) {
            return false;
        }
        struct pollfd p = {child->fromChild, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) {
            // A timeout or an interrupted poll goes round again, and the deadline check above
            // decides whether to give up.
            continue;
        }
        char buffer[256];
        ssize_t n = read(child->fromChild, buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        child->pending.append(buffer, static_cast<size_t>(n));
    }
}

bool HasOutput(ChildProcess* child) {
    // ReadLine may have taken more than one line out of the pipe, so an empty pipe alone does not
    // mean that nothing is left.
    if (!child->pending.empty()) {
        return true;
    }
    struct pollfd p = {child->fromChild, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

void SendLine(ChildProcess* child, const std::string& line) {
    std::string data = line + "\n";
    if (write(child->toChild, data.data(), data.size()) < 0) {
        perror("write to child");
    }
}

int WaitChild(ChildProcess* child) {
    // Closing the child's stdin before the wait lets a child that reads until end of input finish;
    // the other order could wait forever. The -1 keeps a descriptor from being closed twice.
    if (child->toChild >= 0) {
        close(child->toChild);
        child->toChild = -1;
    }
    int status = 0;
    waitpid(child->pid, &status, 0);
    if (child->fromChild >= 0) {
        close(child->fromChild);
        child->fromChild = -1;
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    // A child ended by SIGKILL, signal 9, gives 137.
    return 128 + WTERMSIG(status);
}

// Only sends the signal; WaitChild is still needed to collect the child and close its pipes.
void KillChild(ChildProcess* child, int signal) {
    kill(child->pid, signal);
}

bool RobustMutexesWork() {
    // The C library registers every thread's list when the thread starts.
    void* head = nullptr;
    size_t length = 0;
    return syscall(SYS_get_robust_list, 0, &head, &length) == 0 && head != nullptr;
}

bool WaitUntilBlocked(pid_t pid, pid_t tid, int limitMs) {
    long deadline = NowMs() + limitMs;
    std::string base = "/proc/" + std::to_string(pid) + "/task";
    while (NowMs() < deadline) {
        if (tid != 0) {
            if (ThreadBlockedInFutex(base + "/" + std::to_string(tid))) {
                return true;
            }
        } else if (DIR* dir = opendir(base.c_str())) {
            bool blocked = false;
            // The task directory is read afresh each round because threads come and go; one
            // blocked thread is enough.
            while (struct dirent* e = readdir(dir)) {
                if (e->d_name[0] != '.' && ThreadBlockedInFutex(base + "/" + e->d_name)) {
                    blocked = true;
                }
            }
            closedir(dir);
            if (blocked) {
                return true;
            }
        }
        usleep(1000);
    }
    return false;
}
