// SPDX-License-Identifier: BSD-3-Clause
// One simulated card served as a FUSE file system: root/ (the drive's root directory),
// volume.img (the raw volume) and control (knobs at run time).
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "back_ends.h"
#include "briq_sim.h"
#include "options.h"

namespace cardsim {

// The extended attribute that carries the hidden, system and archive bits of a root file.
constexpr char kAttributesXattr[] = "user.kolvw.attributes";

struct Card {
    Card() = default;
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;
    ~Card();

    CardOptions options;
    std::string mountDir;  // absolute
    // The card application behind the controller (null: the built-in card); opened after the
    // medium, which calls it through backEndTable.
    std::unique_ptr<BackEnd> backEnd;
    briqsim::CardBackEnd backEndTable;
    briqsim::Medium* medium = nullptr;
    time_t startTime = 0;

    // The daemon's own copy of the medium switches: the sim reports a removed medium and an
    // out-of-memory alike, and opens on a removed medium should say "no medium".
    std::atomic<bool> removed{false};
    std::atomic<bool> writeProtected{false};
    std::function<void(bool removed)> onRemovedChanged;  // e.g. the drive map's nomedia entry

    // Held across every write and the draining of the sim's command log that follows it, so
    // that no command record is lost between reading the log and clearing it.
    std::mutex writeMu;
    int logFd = -1;
    std::atomic<uint64_t> commands{0};
    std::mutex controlMu;  // read-modify-write of the knobs

    struct fuse* fuse = nullptr;
    std::thread loop;
    std::mutex loopMu;
    std::condition_variable loopCv;
    bool loopDone = false;
};

// Builds the medium from card.options; false when the volume geometry is impossible.
bool CreateCardMedium(Card* card);

// Operations for fuse_new(); the private data is the Card.
const fuse_operations* CardOperations();

}  // namespace cardsim
