// SPDX-License-Identifier: BSD-3-Clause
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/standin.h"
#include "support/temp_dir.h"

namespace {

// The counter is raised before use, so the first name in process 1234 ends in _1234_1. The pid
// keeps test processes running at the same time apart, and the atomic counter keeps calls apart
// even when they come from several threads.
std::string UniqueName(const char* base) {
    static std::atomic<int> counter{0};
    return std::string(base) + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

using MutexTest = StandInTest;

TEST_F(MutexTest, SameNameOpensTheSameMutexAndReportsIt) {
    std::string name = UniqueName("KOLV_TEST_SAME");
    HANDLE a = osCreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(a, nullptr);
    // A successful create also sets the last error: 0 for a new mutex, ERROR_ALREADY_EXISTS for
    // one that was there. It has to be read before the next os call, and the handle is valid in
    // both cases.
    EXPECT_EQ(osGetLastError(), 0u);
    HANDLE b = osCreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(osGetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    HANDLE c = osOpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
    ASSERT_NE(c, nullptr);
    // Owning it through one handle is owning it through all (same thread).
    EXPECT_EQ(osWaitForSingleObject(a, INFINITE), WAIT_OBJECT_0);
    // The probe needs a second thread, because a wait from the owning thread would succeed and add
    // a level. The zero timeout makes it return at once instead of blocking the join below.
    std::thread other([&] { EXPECT_EQ(osWaitForSingleObject(c, 0), WAIT_TIMEOUT); });
    other.join();
    // Taken through a and given back through b: the release counts for the mutex, not for the
    // handle that was waited on.
    EXPECT_TRUE(osReleaseMutex(b));
    for (HANDLE h : {a, b, c}) {
        EXPECT_TRUE(osCloseHandle(h));
    }
    PosixRemoveNamedMutex(name.c_str());
}

TEST_F(MutexTest, NameErrors) {
    EXPECT_EQ(osCreateMutexA(nullptr, FALSE, "BAD\\NAME"), nullptr);
    EXPECT_EQ(osGetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // Open never creates, so a name fresh from UniqueName has to be absent. The temporary string
    // lives until the call has returned, which keeps its c_str() valid.
    EXPECT_EQ(osOpenMutexA(SYNCHRONIZE, FALSE, UniqueName("KOLV_TEST_NONE").c_str()), nullptr);
    EXPECT_EQ(osGetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // One character more than MAX_PATH, so the length alone is the reason for the refusal.
    std::string longName(MAX_PATH + 1, 'N');
    EXPECT_EQ(osCreateMutexA(nullptr, FALSE, longName.c_str()), nullptr);
    EXPECT_EQ(osGetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
}

TEST_F(MutexTest, OwnershipIsCountedPerThreadAndOthersCannotRelease) {
    std::string name = UniqueName("KOLV_TEST_OWNER");
    // TRUE makes the creating thread the owner at once, so the count goes 1 here, 2 after the
    // wait, stays 2 through the other thread's failed release, then 1 and 0 with the two releases
    // that follow. Only at 0 can another thread take it.
    HANDLE h = osCreateMutexA(nullptr, TRUE, name.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(osWaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);  // second level
    std::thread other([&] {
        EXPECT_FALSE(osReleaseMutex(h));
        EXPECT_EQ(osGetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
        EXPECT_EQ(osWaitForSingleObject(h, 0), WAIT_TIMEOUT);
    });
    other.join();
    EXPECT_TRUE(osReleaseMutex(h));
    std::thread stillHeld([&] { EXPECT_EQ(osWaitForSingleObject(h, 0), WAIT_TIMEOUT); });
    stillHeld.join();
    EXPECT_TRUE(osReleaseMutex(h));
    // With the count at 0 a further release fails, even in the thread that was the owner a moment
    // ago.
    EXPECT_FALSE(osReleaseMutex(h));
    // Taking the mutex from a new thread shows that it is really free. The thread must release it
    // before ending, or it would leave the mutex abandoned.
    std::thread free([&] {
        EXPECT_EQ(osWaitForSingleObject(h, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(osReleaseMutex(h));
    });
    free.join();
    osCloseHandle(h);
    PosixRemoveNamedMutex(name.c_str());
}

TEST_F(MutexTest, OwnerThreadEndingAbandonsTheMutexToTheNextWaiter) {
    // Abandonment depends on the kernel marking the lock when its owner thread exits. Where that
    // does not work, the endless wait after the join could block the whole run, so the check comes
    // before any lock is taken.
    if (!RobustMutexesWork()) {
        GTEST_SKIP() << "no robust futexes here (user-mode emulation)";
    }
    std::string name = UniqueName("KOLV_TEST_ABANDON");
    HANDLE h = osCreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(h, nullptr);
    // The thread ends while still owning the mutex. The join makes sure it is gone before the next
    // wait, so the result does not depend on timing.
    std::thread owner([&] { EXPECT_EQ(osWaitForSingleObject(h, INFINITE), WAIT_OBJECT_0); });
    owner.join();
    // WAIT_ABANDONED still hands over ownership, so a release is due just as after WAIT_OBJECT_0.
    // The mark is reported once: after that release the next wait is an ordinary one.
    EXPECT_EQ(osWaitForSingleObject(h, INFINITE), WAIT_ABANDONED);
    EXPECT_TRUE(osReleaseMutex(h));
    EXPECT_EQ(osWaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);  // consistent again
    EXPECT_TRUE(osReleaseMutex(h));
    osCloseHandle(h);
    PosixRemoveNamedMutex(name.c_str());
}

TEST_F(MutexTest, LockFileIsPrivateToTheUser) {
    std::string name = UniqueName("KOLV_TEST_MODE");
    HANDLE h = osCreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(h, nullptr);
    char path[4096];
    ASSERT_EQ(PosixNamedMutexPath(name.c_str(), path, sizeof path), 0);
    struct stat st;
    ASSERT_EQ(stat(path, &st), 0) << path;
    // The mask drops the file type bits that st_mode also carries. The comparison is exact, so a
    // single extra permission bit for group or others fails it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    osCloseHandle(h);
    ASSERT_EQ(PosixRemoveNamedMutex(name.c_str()), 0);
}

// A lock file as another program left it: head, then zeros.
void WriteLockFile(const std::string& name, const std::vector<uint8_t>& head) {
    char path[4096];
    ASSERT_EQ(PosixNamedMutexPath(name.c_str(), path, sizeof path), 0);
    // The file is 128 bytes long whatever the head is: with a head of 8 bytes, bytes 8 to 127 stay
    // zero. The head must not be longer than that, since std::copy does not grow the vector.
    std::vector<uint8_t> bytes(128, 0);
    std::copy(head.begin(), head.end(), bytes.begin());
    // O_EXCL makes the open fail if the file exists already, so the test cannot mistake a
    // left-over for the file it plants. The mode is the one LockFileIsPrivateToTheUser expects of
    // the library's own files.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// Returns at most n bytes: a short read shortens the vector and a failed one (-1, raised to 0)
// empties it. If the path or the open fails, n zeros come back, which equal none of the heads
// planted below, so a vanished file shows up as a mismatch.
std::vector<uint8_t> ReadLockFileHead(const std::string& name, size_t n) {
    char path[4096];
    std::vector<uint8_t> bytes(n, 0);
    if (PosixNamedMutexPath(name.c_str(), path, sizeof path) == 0) {
        int fd = open(path, O_RDONLY);
        if (fd >= 0) {
            bytes.resize(static_cast<size_t>(std::max<ssize_t>(read(fd, bytes.data(), n), 0)));
            close(fd);
        }
    }
    return bytes;
}

// A 32-bit program, or one of the other 64-bit processor, lays the same lock
// file out otherwise (pointer width, where the mutex lies and its size): such
// a lock, or a file that is no lock of ours, is refused and left as it is. A
// lock of the earlier format (no layout word) is made anew.
TEST_F(MutexTest, LockFileOfAnotherLayoutIsRefusedAndKept) {
    const uint8_t otherMutexSize = sizeof(pthread_mutex_t) == 40 ? 48 : 40;
    struct Case {
        const char* what;
        std::vector<uint8_t> head;  // magic, layout (little-endian)
        DWORD error;                // 0: usable
    } cases[] = {
        {"i386", {0x32, 0x58, 0x4D, 0x4B, 24, 0, 16, 4}, ERROR_ACCESS_DENIED},
        {"other 64-bit processor",
         {0x32, 0x58, 0x4D, 0x4B, otherMutexSize, 0, 16, 8},
         ERROR_ACCESS_DENIED},
        {"not a lock", {'A', 'B', 'C', 'D', 1, 2, 3, 4}, ERROR_FILE_CORRUPT},
        {"earlier format", {0x58, 0x54, 0x4D, 0x4B, 0, 0, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = UniqueName("KOLV_TEST_LAYOUT");
        WriteLockFile(name, c.head);
        HANDLE h = osCreateMutexA(nullptr, FALSE, name.c_str());
        if (c.error == 0) {
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(osWaitForSingleObject(h, 0), WAIT_OBJECT_0);
            EXPECT_TRUE(osReleaseMutex(h));
            osCloseHandle(h);
        } else {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(osGetLastError(), c.error);
            EXPECT_EQ(ReadLockFileHead(name, c.head.size()), c.head);
            if (h != nullptr) {
                osCloseHandle(h);
            }
        }
        PosixRemoveNamedMutex(name.c_str());
    }
}

// Lock objects that are not whole lock files of this user are refused at
// once (a waiter never hangs on them), with one line on stderr that names the
// file and the reason, and are left as they are. A lock cut to its header is
// one of them: sizing it up again would give a mutex nobody initialised.
TEST_F(MutexTest, BadLockObjectsAreRefusedNamingTheFileAndTheReason) {
    struct Case {
        const char* what;
        void (*make)(const char* name, const char* path);
        DWORD error;
        const char* reason;
    } cases[] = {
        {"cut to its header",
         [](const char* name, const char* path) {
             // A whole lock made by another process, then cut to magic and
             // layout.
             ChildProcess maker;
             ASSERT_TRUE(StartChild(&maker, "open_mutex", {name}));
             std::string line;
             ASSERT_TRUE(ReadLine(&maker, &line));
             ASSERT_EQ(line, "opened 0");
             EXPECT_EQ(WaitChild(&maker), 0);
             ASSERT_EQ(truncate(path, 8), 0);
         },
         ERROR_FILE_CORRUPT, "is truncated"},
        {"garbage",
         [](const char*, const char* path) {
             int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
             std::vector<uint8_t> junk(256, 0xA5);
             EXPECT_EQ(write(fd, junk.data(), junk.size()), 256);
             close(fd);
         },
         ERROR_FILE_CORRUPT, "holds no lock of ours"},
        {"mode 0644",
         [](const char*, const char* path) {
             close(open(path, O_WRONLY | O_CREAT | O_EXCL, 0600));
             chmod(path, 0644);
         },
         ERROR_ACCESS_DENIED, "is open to other users (mode must be 0600)"},
        {"symbolic link",
         [](const char*, const char* path) { EXPECT_EQ(symlink("/dev/null", path), 0); },
         ERROR_ACCESS_DENIED, "is a symbolic link"},
        {"FIFO", [](const char*, const char* path) { EXPECT_EQ(mkfifo(path, 0600), 0); },
         ERROR_ACCESS_DENIED, "is not a regular file"},
        {"directory", [](const char*, const char* path) { EXPECT_EQ(mkdir(path, 0700), 0); },
         ERROR_ACCESS_DENIED, "is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = UniqueName("KOLV_TEST_BAD");
        char path[4096];
        ASSERT_EQ(PosixNamedMutexPath(name.c_str(), path, sizeof path), 0);
        c.make(name.c_str(), path);
        struct stat before;
        ASSERT_EQ(lstat(path, &before), 0);
        for (int attempt = 0; attempt < 2; ++attempt) {
            testing::internal::CaptureStderr();
            HANDLE h = osCreateMutexA(nullptr, FALSE, name.c_str());
            DWORD error = osGetLastError();
            std::string said = testing::internal::GetCapturedStderr();
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(error, c.error);
            if (attempt == 0) {
                EXPECT_EQ(said, std::string("kolv_w: named locks refused: ") + path + " " +
                                    c.reason + "\n");
            } else {
                EXPECT_EQ(said, "") << "said once";
            }
        }
        struct stat after;
        ASSERT_EQ(lstat(path, &after), 0);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mode, before.st_mode);
        if (S_ISDIR(after.st_mode)) {
            rmdir(path);
        } else {
            unlink(path);
        }
    }
}

// Points the stand-in at another lock directory for one test.
class LockDirectoryTest : public StandInTest {
  protected:
    // hadSaved_ tells an unset variable from one that is set but empty, so that TearDown can
    // restore either state. The value is copied because a later setenv may invalidate the pointer
    // from getenv.
    void SetUp() override {
        const char* saved = getenv("XDG_RUNTIME_DIR");
        hadSaved_ = saved != nullptr;
        saved_ = hadSaved_ ? saved : "";
    }
    // Runs after a failed ASSERT too, so a test that stops half way does not leave its directory
    // to the next one. The variable is restored before the base class cleans up.
    void TearDown() override {
        if (hadSaved_) {
            setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
        StandInTest::TearDown();
    }
    bool hadSaved_ = false;
    std::string saved_;
};

TEST_F(LockDirectoryTest, UnsafeDirectoriesAreRefusedNamingThePath) {
    TempDir temp;
    struct Case {
        const char* what;
        mode_t mode;  // 0: not created
        bool otherOwner;
        bool accepted;
    } cases[] = {
        {"private", 0700, false, true},
        {"readable by others", 0755, false, true},
        {"writable by others", 0777, false, false},
        {"writable by the group", 0770, false, false},
        {"missing", 0, false, false},
        {"another user's", 0700, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // c refers into the array, so &c - cases is its index and the directories are d0 to d5. No
        // case inherits the mode or owner of another.
        std::string dir = temp.Sub(std::string("d") + std::to_string(&c - cases));
        if (c.mode != 0) {
            ASSERT_EQ(mkdir(dir.c_str(), c.mode), 0);
            // With a umask of 022, mkdir alone would turn 0777 into 0755, which is a mode the
            // table expects to be accepted.
            ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);  // past the umask
        }
        if (c.otherOwner && (geteuid() != 0 || chown(dir.c_str(), 65534, 65534) != 0)) {
            continue;  // only root can give a directory away
        }
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        std::string name = UniqueName("KOLV_TEST_PLACE");
        testing::internal::CaptureStderr();
        HANDLE h = osCreateMutexA(nullptr, FALSE, name.c_str());
        // Saved at once, before the calls that fetch the captured text could change it.
        DWORD error = osGetLastError();
        std::string said = testing::internal::GetCapturedStderr();
        if (c.accepted) {
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(said, "");
            struct stat st;
            // For session S and name N the file is kolvw.S.N in the chosen directory. BRIQ_SESSION
            // must be set here, since a null from getenv cannot be appended to a string.
            EXPECT_EQ(stat((dir + "/kolvw." + getenv("BRIQ_SESSION") + "." + name).c_str(), &st),
                      0);
            osCloseHandle(h);
        } else {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
            EXPECT_NE(said.find(dir), std::string::npos) << said;
        }
    }
}

TEST_F(LockDirectoryTest, WithoutRuntimeDirectoryAPrivateOneInTmpIsUsed) {
    unsetenv("XDG_RUNTIME_DIR");
    std::string name = UniqueName("KOLV_TEST_FALLBACK");
    HANDLE h = osCreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(h, nullptr);
    std::string dir = "/tmp/kolvw-" + std::to_string(geteuid());
    struct stat st;
    // lstat looks at the entry itself, so a link to a directory would fail the S_ISDIR check
    // instead of passing as its target.
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    char path[4096];
    ASSERT_EQ(PosixNamedMutexPath(name.c_str(), path, sizeof path), 0);
    // rfind with position 0 compares only at the start of the string, so 0 means that the path
    // begins with the directory and npos that it does not.
    EXPECT_EQ(std::string(path).rfind(dir + "/", 0), 0u) << path;
    osCloseHandle(h);
    EXPECT_EQ(PosixRemoveNamedMutex(name.c_str()), 0);
}

// In a mount namespace of its own with a fresh /tmp, prepares the /tmp
// fallback lock directory as argv[1] says (a mode such as 0755, "link": a
// link to a private directory, "file": a plain file) and creates a lock
// without XDG_RUNTIME_DIR. Prints "skip", or the handle's presence, the error
// and then what the library wrote to stderr.
CHILD_MAIN(fallback_lock_dir) {
    // The order matters: first a mount table of its own, then private propagation, and only then
    // the new /tmp. Without the middle step the mount could spread to the namespace the process
    // came from. Lacking the rights for any of these ends in "skip", not in a failure.
    if (argc < 2 || unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
        printf("skip\n");
        return 0;
    }
    unsetenv("XDG_RUNTIME_DIR");
    std::string dir = "/tmp/kolvw-" + std::to_string(geteuid());
    std::string kind = argv[1];
    bool made = true;
    if (kind == "link") {
        // The link's target is a proper 0700 directory, so only the link itself can be the reason
        // for a refusal.
        made = mkdir("/tmp/elsewhere", 0700) == 0 && symlink("/tmp/elsewhere", dir.c_str()) == 0;
    } else if (kind == "file") {
        int fd = open(dir.c_str(), O_CREAT | O_WRONLY, 0600);
        made = fd >= 0 && close(fd) == 0;
    } else {
        // Read as octal, and set again by chmod because the umask may clear bits that mkdir was
        // given.
        mode_t mode = static_cast<mode_t>(strtoul(kind.c_str(), nullptr, 8));
        made = mkdir(dir.c_str(), mode) == 0 && chmod(dir.c_str(), mode) == 0;
    }
    if (!made || freopen("/tmp/said", "w", stderr) == nullptr) {
        printf("setup failed\n");
        return 1;
    }
    HANDLE h = osCreateMutexA(nullptr, FALSE, "KOLV_TEST_FALLBACK_MODE");
    DWORD error = osGetLastError();
    // Text may still sit in the stream's buffer, and the file is read back through a separate
    // stream.
    fflush(stderr);
    std::ifstream in("/tmp/said");
    std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // FallbackInTmpMustBePrivate compares this first line word for word, so the two have to change
    // together.
    printf("handle %d error %u\n%s", h != nullptr ? 1 : 0, static_cast<unsigned>(error),
           said.c_str());
    return 0;
}

// The /tmp fallback must be the user's own directory closed to everyone else
// (not merely to others' writes, as the runtime directory may be), and not a
// link someone planted.
TEST_F(LockDirectoryTest, FallbackInTmpMustBePrivate) {
    const struct {
        const char* kind;
        bool accepted;
        const char* why;
    } cases[] = {
        {"0700", true, ""},
        {"0755", false, "is open to other users (mode must be 0700)"},
        {"0750", false, "is open to other users (mode must be 0700)"},
        {"0701", false, "is open to other users (mode must be 0700)"},
        {"link", false, "is not a directory"},
        {"file", false, "is not a directory"},
    };
    std::string dir = "/tmp/kolvw-" + std::to_string(geteuid());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        ChildProcess child;
        // A new child for each case means a fresh /tmp each time, so the directory made for one
        // kind is not there for the next.
        ASSERT_TRUE(StartChild(&child, "fallback_lock_dir", {c.kind}));
        std::string line;
        ASSERT_TRUE(ReadLine(&child, &line));
        if (line == "skip") {
            // The child is waited for before the skip, because GTEST_SKIP returns from the test.
            EXPECT_EQ(WaitChild(&child), 0);
            GTEST_SKIP() << "needs a mount namespace of its own (root)";
        }
        std::string said;
        ReadLine(&child, &said);
        EXPECT_EQ(WaitChild(&child), 0);
        if (c.accepted) {
            EXPECT_EQ(line, "handle 1 error 0");
            EXPECT_EQ(said, "");
        } else {
            EXPECT_EQ(line, "handle 0 error " + std::to_string(ERROR_ACCESS_DENIED));
            EXPECT_EQ(said, "kolv_w: named locks refused: " + dir + " " + c.why);
        }
    }
}

// Another local user cannot create a lock's name before its owner does, nor
// use one that exists: the directory keeps them out.
TEST_F(LockDirectoryTest, AnotherUserCannotSquatOrOpenALockName) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as a second user";
    }
    std::string name = UniqueName("KOLV_TEST_SQUAT");
    char path[4096];
    ASSERT_EQ(PosixNamedMutexPath(name.c_str(), path, sizeof path), 0);
    // Forks because a process that gives up root this way cannot take it back. The exit code keeps
    // outcomes apart: 0 opened, 1 refused, 2 could not change user, and -1 for a child that did
    // not exit normally. Expecting exactly 1 keeps a failed setup from passing as a refusal.
    auto asNobody = [&](int flags) {
        pid_t pid = fork();
        if (pid == 0) {
            // The group goes first: after setuid the process no longer has the right to change it.
            if (setgid(65534) != 0 || setuid(65534) != 0) {
                _exit(2);
            }
            int fd = open(path, flags, 0666);
            _exit(fd >= 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(asNobody(O_RDWR | O_CREAT | O_EXCL), 1);  // name not taken first
    HANDLE h = osCreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(osGetLastError(), 0u);  // created by its owner
    EXPECT_EQ(asNobody(O_RDWR), 1);   // and not opened by the other user
    osCloseHandle(h);
    EXPECT_EQ(PosixRemoveNamedMutex(name.c_str()), 0);
}

TEST_F(MutexTest, UnnamedMutexIsPrivate) {
    HANDLE a = osCreateMutexA(nullptr, TRUE, nullptr);
    ASSERT_NE(a, nullptr);
    HANDLE b = osCreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(b, nullptr);
    // This thread owns a meanwhile, so if the two null names led to one mutex, the wait on b would
    // time out.
    std::thread other([&] {
        EXPECT_EQ(osWaitForSingleObject(b, 0), WAIT_OBJECT_0);  // not the same as a
        EXPECT_TRUE(osReleaseMutex(b));
    });
    other.join();
    EXPECT_TRUE(osReleaseMutex(a));
    osCloseHandle(a);
    osCloseHandle(b);
}

}  // namespace
