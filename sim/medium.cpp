// SPDX-License-Identifier: BSD-3-Clause
// The medium as the host sees it: a raw volume and a root directory of files, with the card
// controller behind both mailboxes. One mutex serialises everything on a medium.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>

#include "sim_internal.h"

namespace briqsim {

using internal::Clock;
using internal::Controller;
using internal::VolumeImage;

namespace internal {
// Serves one medium through two views, a raw volume addressed by byte offset and a list of files
// held in memory, and passes mailbox accesses from either view to the same controller. The views
// share no storage: writing a file leaves the volume's sectors alone, and the reverse. Apart from
// creation, destruction and VolumeSize, the public calls do their work inside Locked, which holds
// the medium's mutex and turns exceptions into a status. A successful write then runs the card
// jobs it left, after the mutex is released but before the write returns.
struct FileNode {
    FileId id = 0;
    std::string name;
    std::vector<uint8_t> data;
    uint32_t attributes = 0;
};
}  // namespace internal
using internal::FileNode;

struct Medium {
    // Guards the members below. It is not recursive, so code running inside Locked must not call
    // another public function on the same medium.
    std::mutex mu;
    Clock clock;
    bool writeProtected = false;
    // Makes volume and file I/O fail with kIoError but discards nothing; clearing it brings back
    // the same contents and controller state.
    bool removed = false;
    VolumeImage volume;
    // FindByName and FindById return pointers into this vector. They hold only under the lock and
    // until a file is added or erased.
    std::vector<FileNode> files;
    // Starts at 1 because FileOpen reports 0 when it fails. Deleting a file does not give its id
    // back, so an old id does not reach a new file of the same name.
    FileId nextId = 1;
    Controller ctl;
};

namespace internal {
uint64_t Clock::Now() const {
    if (nowUs) {
        return nowUs(ctx);
    }
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}
}  // namespace internal

namespace {

// Runs the card jobs the last write left, each without the medium's lock: a back end may take
// its time (or reach this very medium through another process) while the medium stays usable.
void RunCardJobs(Medium* m) {
    try {
        std::unique_lock<std::mutex> lock(m->mu);
        internal::CardJob job;
        // Taking a job needs the lock, so each pass must end with the lock held again. The loop
        // also picks up jobs that became available while an earlier one ran.
        while (internal::TakeCardJob(&m->ctl, &job)) {
            lock.unlock();
            internal::RunCardJob(&job);
            // FinishCardJob changes the controller, which other threads may have used in the
            // meantime; its state can differ from when the job was taken.
            lock.lock();
            internal::FinishCardJob(&m->ctl, m->clock, &job);
        }
    } catch (const std::bad_alloc&) {
        // The command stays busy; the host's poll budget ends it.
    }
}

// Attribute bits outside this mask are dropped without an error. The attributes are only stored
// and reported; writing and deleting do not consult them.
constexpr uint32_t kAttrMask = kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive;
constexpr uint64_t kMaxFileSize = 0xFFFFFFFF;  // what a FAT directory entry can record

// Runs body under the medium's lock; memory exhaustion becomes kIoError rather than an
// exception crossing the interface.
template <typename F>
int Locked(Medium* m, F&& body) {
    if (!m) {
        return kInvalid;
    }
    try {
        std::lock_guard<std::mutex> lock(m->mu);
        return body();
    } catch (...) {
        return kIoError;
    }
}

// The knobs and the state the tests and the daemon set or read, removed medium or not.
template <typename F>
int Update(Medium* m, F&& change) {
    return Locked(m, [&] {
        change();
        return int{kOk};
    });
}

template <typename T, typename F>
int Report(Medium* m, T* out, F&& fill) {
    if (!out) {
        return kInvalid;
    }
    return Update(m, fill);
}

// Folds only ASCII letters, so "Smart" equals "SMART" while other bytes must match exactly. The
// size test comes first because std::equal takes the second range's length on trust.
bool SameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Root-directory name, or empty when it is not one.
std::string RootName(const char* name) {
    if (!name) {
        return {};
    }
    if (*name == '\\' || *name == '/') {
        ++name;
    }
    std::string s(name);
    if (s.size() > 255 || s.find_first_of("\\/") != std::string::npos) {
        return {};
    }
    return s;
}

FileNode* FindByName(Medium* m, const std::string& name) {
    for (FileNode& f : m->files) {
        if (SameName(f.name, name)) {
            return &f;
        }
    }
    return nullptr;
}

FileNode* FindById(Medium* m, FileId id) {
    for (FileNode& f : m->files) {
        if (f.id == id) {
            return &f;
        }
    }
    return nullptr;
}

// Decided by name at each access, so any file created under this name acts as the mailbox,
// including one created again after deletion.
bool IsMailbox(const FileNode& f) {
    return SameName(f.name, kFileMailboxName);
}

void SetDone(size_t* done, size_t n) {
    if (done) {
        *done = n;
    }
}

// Runs body under the lock while the medium is in its slot; a removed medium fails every
// access as a pulled card does.
template <typename F>
int Present(Medium* m, F&& body) {
    return Locked(m, [&] {
        if (m->removed) {
            return int{kIoError};
        }
        return body();
    });
}

// A file of the root directory, named by its name (kNotFound when absent) or by the id an open
// gave (kInvalid when stale). An empty name is one RootName refused.
struct FileRef {
    bool byName;
    std::string name;
    FileId id;
};

FileRef ByName(const char* name) {
    return {true, RootName(name), 0};
}

FileRef ById(FileId id) {
    return {false, {}, id};
}

// kWriteData: the mailbox still takes commands on a write-protected medium.
enum class Access { kRead, kWrite, kWriteData };

// The common opening of every file operation: the name, the lock, the removed medium, the
// lookup and the write protection, in that order; then body(file).
template <typename F>
int OnFile(Medium* m, const FileRef& ref, Access access, F&& body) {
    if (ref.byName && ref.name.empty()) {
        return kInvalid;
    }
    return Present(m, [&] {
        FileNode* f = ref.byName ? FindByName(m, ref.name) : FindById(m, ref.id);
        if (!f) {
            return int{ref.byName ? kNotFound : kInvalid};
        }
        if (access != Access::kRead && m->writeProtected &&
            !(access == Access::kWriteData && IsMailbox(*f))) {
            return int{kWriteProtected};
        }
        return body(f);
    });
}

}  // namespace

Medium* CreateMedium(const MediumConfig& config) {
    try {
        auto m = std::make_unique<Medium>();
        if (!internal::BuildFatImage(config.volume, &m->volume)) {
            return nullptr;
        }
        m->clock = Clock{config.nowUs, config.clockCtx};
        m->writeProtected = config.writeProtected;
        internal::InitController(&m->ctl, config.card, config.knobs);
        return m.release();
    } catch (...) {
        return nullptr;
    }
}

void DestroyMedium(Medium* medium) {
    // No other call may still be running on the medium, including a write that is busy with card
    // jobs, because it will take the mutex again.
    delete medium;
}

uint64_t VolumeSize(Medium* m) {
    if (!m) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(m->mu);
    return m->volume.totalSectors * kSectorSize;
}

// The part of [offset, offset + n) that lies in SMART_IO.CRD, as a mailbox range.
static bool VolumeMailboxPart(const VolumeImage& v, uint64_t offset, size_t n, uint64_t* from,
                              uint64_t* to) {
    if (!v.hasIoFile) {
        return false;
    }
    *from = std::max(offset, v.ioOffset);
    *to = std::min(offset + n, v.ioOffset + v.ioSize);
    return *from < *to;
}

int VolumeRead(Medium* m, uint64_t offset, void* buffer, size_t length, size_t* done) {
    SetDone(done, 0);
    if (!buffer && length) {
        return kInvalid;
    }
    return Present(m, [&] {
        const uint64_t size = m->volume.totalSectors * kSectorSize;
        size_t n =
            offset >= size ? 0 : static_cast<size_t>(std::min<uint64_t>(length, size - offset));
        auto* out = static_cast<uint8_t*>(buffer);
        internal::ReadSectors(m->volume, offset, out, n);
        uint64_t from, to;
        if (VolumeMailboxPart(m->volume, offset, n, &from, &to)) {
            internal::ControllerOnRead(&m->ctl, m->clock, from - m->volume.ioOffset,
                                       out + (from - offset), to - from);
        }
        SetDone(done, n);
        return int{kOk};
    });
}

int VolumeWrite(Medium* m, uint64_t offset, const void* data, size_t length, size_t* done) {
    SetDone(done, 0);
    if (!data && length) {
        return kInvalid;
    }
    const int rc = Present(m, [&] {
        const uint64_t size = m->volume.totalSectors * kSectorSize;
        size_t n =
            offset >= size ? 0 : static_cast<size_t>(std::min<uint64_t>(length, size - offset));
        uint64_t from, to;
        const bool mailbox = VolumeMailboxPart(m->volume, offset, n, &from, &to);
        // Protection guards the storage; the controller still takes what is
        // written wholly into its mailbox.
        if (m->writeProtected && !(mailbox && from == offset && to == offset + n)) {
            return int{kWriteProtected};
        }
        const auto* in = static_cast<const uint8_t*>(data);
        internal::WriteSectors(&m->volume, offset, in, n);
        if (mailbox) {
            internal::ControllerOnWrite(&m->ctl, m->clock, MailboxKind::kVolume,
                                        from - m->volume.ioOffset, in + (from - offset), to - from);
        }
        SetDone(done, n);
        return int{kOk};
    });
    if (rc == kOk) {
        RunCardJobs(m);
    }
    return rc;
}

int MailboxOffsetInVolume(Medium* m, uint64_t* offset, uint64_t* size) {
    if (!offset) {
        return kInvalid;
    }
    return Locked(m, [&] {
        if (!m->volume.hasIoFile) {
            return int{kNotFound};
        }
        *offset = m->volume.ioOffset;
        if (size) {
            *size = m->volume.ioSize;
        }
        return int{kOk};
    });
}

int FileOpen(Medium* m, const char* name, bool create, uint32_t attributes, FileId* id) {
    if (!id) {
        return kInvalid;
    }
    *id = 0;
    std::string n = RootName(name);
    if (n.empty()) {
        return kInvalid;
    }
    return Present(m, [&] {
        FileNode* f = FindByName(m, n);
        if (!create) {
            if (!f) {
                return int{kNotFound};
            }
            *id = f->id;
            return int{kOk};
        }
        if (m->writeProtected) {
            return int{kWriteProtected};
        }
        if (f) {
            return int{kExists};
        }
        FileNode node;
        node.id = m->nextId++;
        node.name = n;
        node.attributes = (attributes & kAttrMask) | kAttrArchive;
        m->files.push_back(std::move(node));
        *id = m->files.back().id;
        return int{kOk};
    });
}

int FileRead(Medium* m, FileId id, uint64_t offset, void* buffer, size_t length, size_t* done) {
    SetDone(done, 0);
    if (!buffer && length) {
        return kInvalid;
    }
    return OnFile(m, ById(id), Access::kRead, [&](FileNode* f) {
        size_t n = offset >= f->data.size()
                       ? 0
                       : static_cast<size_t>(std::min<uint64_t>(length, f->data.size() - offset));
        auto* out = static_cast<uint8_t*>(buffer);
        if (n) {
            std::memcpy(out, f->data.data() + offset, n);
        }
        if (IsMailbox(*f)) {
            internal::ControllerOnRead(&m->ctl, m->clock, offset, out, n);
        }
        SetDone(done, n);
        return int{kOk};
    });
}

int FileWrite(Medium* m, FileId id, uint64_t offset, const void* data, size_t length,
              size_t* done) {
    SetDone(done, 0);
    if (!data && length) {
        return kInvalid;
    }
    const int rc = OnFile(m, ById(id), Access::kWriteData, [&](FileNode* f) {
        if (length == 0) {
            return int{kOk};
        }
        if (offset > kMaxFileSize || length > kMaxFileSize - offset) {
            return int{kInvalid};
        }
        if (offset + length > f->data.size()) {
            f->data.resize(offset + length, 0);
        }
        const auto* in = static_cast<const uint8_t*>(data);
        std::memcpy(f->data.data() + offset, in, length);
        if (IsMailbox(*f)) {
            internal::ControllerOnWrite(&m->ctl, m->clock, MailboxKind::kFile, offset, in, length);
        }
        SetDone(done, length);
        return int{kOk};
    });
    if (rc == kOk) {
        RunCardJobs(m);
    }
    return rc;
}

int FileSize(Medium* m, FileId id, uint64_t* size) {
    if (!size) {
        return kInvalid;
    }
    return OnFile(m, ById(id), Access::kRead, [&](FileNode* f) {
        *size = f->data.size();
        return int{kOk};
    });
}

int FileSetSize(Medium* m, FileId id, uint64_t size) {
    return OnFile(m, ById(id), Access::kWrite, [&](FileNode* f) {
        if (size > kMaxFileSize) {
            return int{kInvalid};
        }
        f->data.resize(size, 0);
        return int{kOk};
    });
}

int FileGetAttributes(Medium* m, const char* name, uint32_t* attributes) {
    if (!attributes) {
        return kInvalid;
    }
    return OnFile(m, ByName(name), Access::kRead, [&](FileNode* f) {
        *attributes = f->attributes;
        return int{kOk};
    });
}

int FileSetAttributes(Medium* m, const char* name, uint32_t attributes) {
    return OnFile(m, ByName(name), Access::kWrite, [&](FileNode* f) {
        f->attributes = attributes & kAttrMask;
        return int{kOk};
    });
}

int FileDelete(Medium* m, const char* name) {
    return OnFile(m, ByName(name), Access::kWrite, [&](FileNode* f) {
        m->files.erase(m->files.begin() + (f - m->files.data()));
        return int{kOk};
    });
}

int FileList(Medium* m, std::vector<FileInfo>* files) {
    if (!files) {
        return kInvalid;
    }
    return Present(m, [&] {
        files->clear();
        for (const FileNode& f : m->files) {
            files->push_back({f.name, f.data.size(), f.attributes});
        }
        return int{kOk};
    });
}

int SetWriteProtected(Medium* m, bool on) {
    return Update(m, [&] { m->writeProtected = on; });
}

int SetMediumRemoved(Medium* m, bool removed) {
    return Update(m, [&] { m->removed = removed; });
}

int SetCardKnobs(Medium* m, const CardKnobs& knobs) {
    return Update(m, [&] { m->ctl.knobs = knobs; });
}

int GetCardKnobs(Medium* m, CardKnobs* knobs) {
    return Report(m, knobs, [&] { *knobs = m->ctl.knobs; });
}

int SetCardStateByte(Medium* m, uint8_t stateByte) {
    return Update(m, [&] { m->ctl.state = stateByte; });
}

int GetCardStatus(Medium* m, CardStatus* status) {
    return Report(m, status, [&] {
        status->stateByte = m->ctl.state;
        status->primed = m->ctl.primed;
        status->primingWritesSeen = m->ctl.primingSeen;
        status->longCommandMode = m->ctl.longMode;
        status->coldResets = m->ctl.coldResets;
        status->warmResets = m->ctl.warmResets;
        status->recoveries = m->ctl.recoveries;
        status->resetCommands = m->ctl.resetCommands;
    });
}

int GetCommandLog(Medium* m, std::vector<CommandRecord>* log) {
    return Report(m, log, [&] { *log = m->ctl.log; });
}

int ClearCommandLog(Medium* m) {
    return Update(m, [&] { m->ctl.log.clear(); });
}

}  // namespace briqsim
