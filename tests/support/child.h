// SPDX-License-Identifier: BSD-3-Clause
// Helper processes for cross-process tests: the test binary runs itself as
// "kolv_w_tests --child NAME ARGS..." and the registered child main runs.
#ifndef KOLV_TESTS_CHILD_H
#define KOLV_TESTS_CHILD_H

#include <sys/types.h>

#include <string>
#include <vector>

using ChildMainFn = int (*)(int argc, char** argv);

struct ChildRegistrar {
    ChildRegistrar(const char* name, ChildMainFn fn);
};

#define CHILD_MAIN(name)                                                  \
    static int ChildMain_##name(int argc, char** argv);                   \
    static ChildRegistrar childRegistrar_##name(#name, ChildMain_##name); \
    static int ChildMain_##name(int argc, char** argv)

// Runs the child named argv[0] if one is registered; -1 if none is.
int RunChildMain(int argc, char** argv);

struct ChildProcess {
    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;
    std::string pending;  // bytes read but not yet returned as a line
};

// Starts a child with its stdin and stdout connected to pipes.
bool StartChild(ChildProcess* child, const std::string& name,
                const std::vector<std::string>& args = {});
// Reads one line of the child's output (without the newline). False at end of
// output or when nothing came within the safety limit (a hung test fails
// instead of blocking the suite).
bool ReadLine(ChildProcess* child, std::string* line, int limitMs = 20000);
// Whether the child has written anything that was not read yet.
bool HasOutput(ChildProcess* child);
void SendLine(ChildProcess* child, const std::string& line);
// Waits for the child to end; its exit code, or 128 + signal.
int WaitChild(ChildProcess* child);
void KillChild(ChildProcess* child, int signal);

// Whether the kernel hands a robust mutex whose owning thread or process ended
// to the next waiter. qemu's user-mode emulation cannot register a thread's
// robust list with the host kernel, so under it such a mutex stays held and a
// test of owner death would wait forever.
bool RobustMutexesWork();

// Waits until some thread of process pid (or only thread tid, if given) sleeps
// in a futex wait, that is, blocks on a mutex. False after the safety limit.
bool WaitUntilBlocked(pid_t pid, pid_t tid = 0, int limitMs = 20000);

#endif  // KOLV_TESTS_CHILD_H
