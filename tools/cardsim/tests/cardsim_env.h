// SPDX-License-Identifier: BSD-3-Clause
// Test harness for briq-cardsim: runs the daemon on a temporary directory and talks to its
// mounts with plain POSIX I/O, from this process and from forked children.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cardsim_test {

using Sector = std::array<uint8_t, 512>;

class CardSim {
  public:
    CardSim();
    ~CardSim();  // stops the daemon and removes its mounts whatever state the test left
    CardSim(const CardSim&) = delete;
    CardSim& operator=(const CardSim&) = delete;

    // Starts the daemon on this directory (--dosdevices, --mount-dir, --ready-fd are added)
    // and waits until it reports ready.
    ::testing::AssertionResult Start(const std::vector<std::string>& args);
    // Starts it without waiting.
    void Launch(const std::vector<std::string>& args, bool withDefaults = true);
    // Sends sig and waits for the exit; returns the exit status, -1 on timeout or crash.
    int Stop(int sig = SIGTERM);
    // Waits for the launched process to exit by itself.
    int WaitExit(int timeoutMs);
    bool Running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    std::string Stderr() const;
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    const std::string& dir() const { return dir_; }
    std::string Dos(const std::string& name) const { return dos_ + "/" + name; }
    std::string Mount(char letter) const;
    std::string Root(char letter) const { return Mount(letter) + "/root"; }
    std::string Volume(char letter) const { return Mount(letter) + "/volume.img"; }
    std::string IoFile(char letter) const { return Root(letter) + "/KOLV_IO.CRD"; }
    std::string Control(char letter) const { return Mount(letter) + "/control"; }

    std::vector<std::string> DefaultArgs() const;

  private:
    std::string dir_, dos_, mnt_;
    pid_t pid_ = -1;
};

// Runs a command to its exit (at most timeoutMs); returns the exit status or -1.
int RunToExit(const std::vector<std::string>& argv, const std::string& stderrPath,
              int timeoutMs = 10000);

// Runs body in a forked child; returns its result (0 = success) or -1 on a crash or timeout.
int RunInChild(const std::function<int()>& body, int timeoutMs = 10000);

Sector CommandSector(uint8_t code, uint16_t sequence, uint32_t pid);
uint16_t Sequence(const Sector& s);  // response bytes 22-23
uint32_t Pid(const Sector& s);       // response bytes 24-27
bool IsResponse(const Sector& s);

// Whole-sector transfers through an aligned buffer, so that O_DIRECT descriptors work.
bool WriteSector(int fd, uint64_t offset, const Sector& sector);
bool ReadSector(int fd, uint64_t offset, Sector* sector);
// open(2) with O_DIRECT, falling back without it when refused.
int OpenDirect(const std::string& path, int flags);

// Creates the I/O file as the library does: O_EXCL, the attribute, 0x7F000 zero bytes.
::testing::AssertionResult CreateIoFile(const std::string& path);

// Byte offset of SMART_IO.CRD's data, found by reading the FAT structures of the image;
// 0 when there is none.
uint64_t FindVolumeMailbox(const std::string& volume);

std::string ReadText(const std::string& path);
bool WriteText(const std::string& path, const std::string& text);
bool IsMounted(const std::string& path);
bool IsFuse(const std::string& path);

}  // namespace cardsim_test
