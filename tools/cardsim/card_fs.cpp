// SPDX-License-Identifier: BSD-3-Clause
#include "card_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <sstream>
#include <vector>

namespace cardsim {
namespace {

using namespace briqsim;

// The bits the attributes xattr may carry. Setting drops anything outside this mask and getting
// hides it, so a caller of the xattr can neither change nor see the read-only bit there.
constexpr uint32_t kXattrBits = kAttrHidden | kAttrSystem | kAttrArchive;

// The numeric value goes into the upper half of a file handle. kNone stays 0, so a handle that was
// never filled in decodes to kNone and OpRead and OpWrite answer EBADF.
enum class Node { kNone, kTop, kRootDir, kRootFile, kVolume, kControl };

// File handles carry the node kind above the sim's file id.
uint64_t MakeFh(Node node, FileId id) {
    // The shift binds tighter than the OR: kRootFile (3) with id 5 gives 0x300000005. The id must
    // fit in 32 bits, or it would spill into the node kind.
    return uint64_t{static_cast<uint32_t>(node)} << 32 | id;
}
Node FhNode(uint64_t fh) {
    return static_cast<Node>(fh >> 32);
}
FileId FhId(uint64_t fh) {
    // The cast is what strips the node kind, so it needs a FileId no wider than 32 bits.
    return static_cast<FileId>(fh);
}

// Maps a path to its node by plain string comparison and sets *name only for kRootFile. A null
// path, which libfuse passes for an unlinked file that is still open, gives kNone, so callers with
// a handle have to ask the handle instead.
Node Classify(const char* path, std::string* name) {
    if (!path) {
        return Node::kNone;
    }
    std::string p(path);
    if (p == "/") {
        return Node::kTop;
    }
    if (p == "/root") {
        return Node::kRootDir;
    }
    if (p == "/volume.img") {
        return Node::kVolume;
    }
    if (p == "/control") {
        return Node::kControl;
    }
    // The prefix "/root/" is 6 characters long: "/root/A.TXT" gives the name "A.TXT", while
    // "/root/" alone and "/root/a/b" fall through to kNone because the name would be empty or hold
    // a second slash.
    if (p.rfind("/root/", 0) == 0 && p.size() > 6 && p.find('/', 6) == std::string::npos) {
        *name = p.substr(6);
        return Node::kRootFile;
    }
    return Node::kNone;
}

// Works only on a thread that is serving a FUSE request, since the context belongs to the request.
// OpInit has to return this same pointer for it to stay valid.
Card* Self() {
    return static_cast<Card*>(fuse_get_context()->private_data);
}

// Opening and lookup on a removed medium say "no medium"; transfers say I/O error, as a
// block device does when its card is pulled.
int Errno(Card* c, int rc, bool transfer = false) {
    switch (rc) {
        case kOk:
            return 0;
        case kNotFound:
            return -ENOENT;
        case kExists:
            return -EEXIST;
        case kWriteProtected:
            return -EROFS;
        case kIoError:
            return c->removed && !transfer ? -ENOMEDIUM : -EIO;
        // In a transfer the caller holds a handle, so an invalid id is reported as a stale handle.
        // Elsewhere it is a bad argument, except that OpGetattr, OpOpen and OpUnlink turn kInvalid
        // into ENOENT before they get here. Unlisted codes share this branch.
        case kInvalid:
        default:
            return transfer ? -ESTALE : -EINVAL;
    }
}

bool Writing(int flags) {
    // O_RDONLY is 0 and cannot be tested as a bit, so the access mode is masked out and compared;
    // O_WRONLY and O_RDWR both count as writing.
    return (flags & O_ACCMODE) != O_RDONLY;
}

// The owner is the user running this process, not the caller, and OpChown accepts the same ids.
// All three times are the card's start time because none are stored per file.
void FillCommon(Card* c, struct stat* st) {
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_atime = st->st_mtime = st->st_ctime = c->startTime;
    st->st_blksize = kSectorSize;
}

void FillFile(Card* c, struct stat* st, uint64_t size, uint32_t attributes) {
    FillCommon(c, st);
    // Read-only is shown (and set) as the write permission bits.
    st->st_mode = S_IFREG | ((attributes & kAttrReadOnly) ? 0444 : 0644);
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(size);
    // st_blocks counts 512-byte units whatever st_blksize says, rounded up: 0 bytes give 0, 512
    // give 1 and 513 give 2.
    st->st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
}

// Records every command sector the last write produced; writeMu must be held.
void DrainCommandLog(Card* c) {
    std::vector<CommandRecord> log;
    if (GetCommandLog(c->medium, &log) != kOk || log.empty()) {
        return;
    }
    // The log was copied above and is emptied here in a second call. Holding writeMu across both
    // keeps another write from adding records in between, which would be cleared without being
    // counted.
    ClearCommandLog(c->medium);
    // Counted before the logFd check, so the control file's "commands" figure grows even when no
    // log file is open.
    c->commands += log.size();
    if (c->logFd < 0) {
        return;
    }
    static const char kHex[] = "0123456789abcdef";
    std::string lines;
    // Each record becomes one line: drive letter, mailbox kind, offset in decimal, then the first
    // 64 bytes of the sector as 128 hex digits. A byte 0xa7 is written high half first, as "a7".
    for (const CommandRecord& rec : log) {
        lines += c->options.letter;
        lines += rec.mailbox == MailboxKind::kFile ? ": file " : ": volume ";
        lines += std::to_string(rec.offset);
        lines += ' ';
        for (size_t i = 0; i < 64; ++i) {
            lines += kHex[rec.sector[i] >> 4];
            lines += kHex[rec.sector[i] & 15];
        }
        lines += '\n';
    }
    // One append per batch keeps lines whole when several cards share a log file.
    const char* p = lines.data();
    size_t left = lines.size();
    // write may accept only part of the batch, so the loop continues from where it stopped. On an
    // error other than EINTR the rest of the batch is given up; the card write that produced it
    // keeps its own result.
    while (left > 0) {
        ssize_t n = write(c->logFd, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// ---- control file ----------------------------------------------------------------------------

template <typename T>
std::string OptionalText(const std::optional<T>& v) {
    return v ? std::to_string(*v) : "off";
}

// "off", or the entries joined by ',': a piece number, or s<status> for a sector without one.
std::string OfferingText(const std::vector<OfferedSector>& offering) {
    // An empty list is spelled "off", the same word ParseOffering turns back into an empty list.
    // Pieces 1 and 2 followed by a sector without a piece and with status 7 give "1,2,s7".
    if (offering.empty()) {
        return "off";
    }
    std::string text;
    for (const OfferedSector& o : offering) {
        if (!text.empty()) {
            text += ',';
        }
        // Appended in two steps: GCC 12 -O2 misreads "s" + to_string as an overlapping copy.
        if (o.piece == 0) {
            text += 's';
        }
        text += std::to_string(o.piece != 0 ? o.piece : o.status);
    }
    return text;
}

// Declared ahead of its definition because ParseOffering uses it first.
bool ParseUnsigned(const std::string& s, uint64_t max, uint64_t* out);

// Reads the text OfferingText writes. *out is cleared first and may be partly filled when this
// returns false, so callers must pass a copy they can throw away, as WriteControl does with its
// local knobs.
bool ParseOffering(const std::string& value, std::vector<OfferedSector>* out) {
    out->clear();
    if (value == "off") {
        return true;
    }
    std::istringstream in(value);
    std::string item;
    while (std::getline(in, item, ',')) {
        uint64_t n = 0;
        // A malformed status such as "s" or "s999" also fails the piece branch, because strtoull
        // finds no digits before the 's', and so ends in the refusal below.
        if (!item.empty() && item[0] == 's' && ParseUnsigned(item.substr(1), 0xFF, &n)) {
            out->push_back(OfferStatus(static_cast<uint8_t>(n)));
        } else if (ParseUnsigned(item, 0xFFFF, &n) && n > 0) {
            // Piece 0 is refused because a zero piece number marks a status entry. An empty item,
            // as in "1,,2", is refused as well.
            out->push_back(OfferPiece(static_cast<uint32_t>(n)));
        } else {
            return false;
        }
    }
    return !out->empty();
}

// Builds the whole text afresh for each read request. WriteControl accepts the settable keys in
// the same spelling, but refuses the report-only ones such as "drive", "primed" and "commands", so
// this text cannot be written back as it stands.
std::string ControlText(Card* c) {
    CardStatus status;
    CardKnobs knobs;
    GetCardStatus(c->medium, &status);
    GetCardKnobs(c->medium, &knobs);
    char state[8];
    snprintf(state, sizeof state, "0x%02x", status.stateByte);
    std::ostringstream out;
    out << "drive " << c->options.letter << ":\n"
        << "state " << state << "\n"
        << "primed " << status.primed << "\n"
        << "priming-writes " << status.primingWritesSeen << "\n"
        << "long-mode " << status.longCommandMode << "\n"
        << "cold-resets " << status.coldResets << "\n"
        << "warm-resets " << status.warmResets << "\n"
        << "commands " << c->commands.load() << "\n"
        << "removed " << c->removed.load() << "\n"
        << "write-protected " << c->writeProtected.load() << "\n"
        << "busy " << knobs.busyReplies << "\n"
        << "delay-us " << knobs.answerDelayUs << "\n"
        << "forced-status " << knobs.forcedStatus << "\n"
        << "never-answer " << knobs.neverAnswer << "\n"
        << "always-busy " << knobs.alwaysBusy << "\n"
        << "answer-pid " << OptionalText(knobs.answerPid) << "\n"
        << "answer-sequence " << OptionalText(knobs.answerSequence) << "\n"
        << "answer-length " << OptionalText(knobs.answerLength) << "\n"
        << "offering " << OfferingText(knobs.offering) << "\n"
        << "stay-idle " << knobs.stayIdle << "\n"
        << "shaped-answers " << knobs.shapedAnswers << "\n";
    return out.str();
}

bool ParseUnsigned(const std::string& s, uint64_t max, uint64_t* out) {
    // strtoull would accept "-1" and wrap it to a huge value, so signs are turned away first. Base
    // 0 below allows prefixes: "0x10" is 16 and "010" is 8.
    if (s.empty() || s[0] == '-' || s[0] == '+') {
        return false;
    }
    // strtoull reports overflow only through errno and leaves it alone on success, so an old error
    // has to be cleared first. *end is nonzero when text such as the "x" in "12x" is left over.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (errno || *end || v > max) {
        return false;
    }
    *out = v;
    return true;
}

// Applies "KEY VALUE" lines; nothing is applied unless every line is understood.
int WriteControl(Card* c, const char* data, size_t size) {
    std::lock_guard<std::mutex> lock(c->controlMu);
    // Starts from the card's current knobs, so keys the text does not mention keep their values
    // when the whole set is stored at the end.
    CardKnobs knobs;
    if (GetCardKnobs(c->medium, &knobs) != kOk) {
        return -EIO;
    }
    // These are not part of CardKnobs and have their own setters. They wait here until every line
    // has parsed; an empty optional means the key was not given.
    std::optional<bool> removed, writeProtected;
    std::optional<uint8_t> state;

    std::istringstream in(std::string(data, size));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, value, extra;
        if (!(words >> key)) {
            continue;
        }
        // A line must hold exactly two words, so a missing value or a third word fails the entire
        // write. Blank lines were skipped above.
        if (!(words >> value) || (words >> extra)) {
            return -EINVAL;
        }
        uint64_t n = 0;
        // Takes 1/yes/on and 0/no/off. Anything else returns false, which makes the key's branch
        // below fail.
        auto flag = [&](bool* out) {
            if (value == "1" || value == "yes" || value == "on") {
                *out = true;
            } else if (value == "0" || value == "no" || value == "off") {
                *out = false;
            } else {
                return false;
            }
            return true;
        };
        // "off", or a number that fits the field.
        auto optional = [&](auto* out) {
            using T = typename std::remove_reference_t<decltype(*out)>::value_type;
            if (value == "off") {
                out->reset();
            } else if (ParseUnsigned(value, std::numeric_limits<T>::max(), &n)) {
                *out = static_cast<T>(n);
            } else {
                return false;
            }
            // The upper limit comes from the type inside the optional, so a field of a different
            // width needs no change here: a uint8_t field would accept 0 to 255.
            return true;
        };
        bool b = false;
        // Each branch tests the key and parses its value in one condition, so a known key with a
        // bad value falls through to EINVAL just like an unknown key. The branches with empty
        // bodies have already stored their result through the pointer passed in the condition.
        // When a key is repeated, the last line wins.
        if (key == "removed" && flag(&b)) {
            removed = b;
        } else if (key == "write-protected" && flag(&b)) {
            writeProtected = b;
        } else if (key == "never-answer" && flag(&b)) {
            knobs.neverAnswer = b;
        } else if (key == "always-busy" && flag(&b)) {
            knobs.alwaysBusy = b;
        } else if (key == "state" && ParseUnsigned(value, 0xFF, &n)) {
            state = static_cast<uint8_t>(n);
        } else if (key == "busy" && ParseUnsigned(value, 0xFFFFFFFF, &n)) {
            knobs.busyReplies = static_cast<uint32_t>(n);
        } else if (key == "delay-us" && ParseUnsigned(value, UINT64_MAX / 2, &n)) {
            knobs.answerDelayUs = n;
        } else if (key == "forced-status" && (value == "-1" || value == "off")) {
            knobs.forcedStatus = -1;
        } else if (key == "forced-status" && ParseUnsigned(value, 0xFF, &n)) {
            knobs.forcedStatus = static_cast<int>(n);
        } else if (key == "answer-pid" && optional(&knobs.answerPid)) {
        } else if (key == "answer-sequence" && optional(&knobs.answerSequence)) {
        } else if (key == "answer-length" && optional(&knobs.answerLength)) {
        } else if (key == "offering" && ParseOffering(value, &knobs.offering)) {
        } else if (key == "stay-idle" && flag(&b)) {
            knobs.stayIdle = b;
        } else if (key == "shaped-answers" && value == "-1") {
            knobs.shapedAnswers = -1;
        } else if (key == "shaped-answers" && ParseUnsigned(value, 0x7FFFFFFF, &n)) {
            knobs.shapedAnswers = static_cast<int>(n);
        } else {
            return -EINVAL;
        }
    }
    // From here on nothing returns an error, which is what makes the write all or nothing. Any new
    // check belongs in the loop above.
    SetCardKnobs(c->medium, knobs);
    if (state) {
        SetCardStateByte(c->medium, *state);
    }
    if (writeProtected) {
        SetWriteProtected(c->medium, *writeProtected);
        // OpOpen and ControlText read this copy rather than asking the medium, so it has to change
        // together with it.
        c->writeProtected = *writeProtected;
    }
    // Acts only on a real change: writing "removed 1" twice calls onRemovedChanged once. The
    // callback runs with controlMu held, so it must not write to this card's control file and wait
    // for the result, which would deadlock.
    if (removed && *removed != c->removed) {
        SetMediumRemoved(c->medium, *removed);
        c->removed = *removed;
        if (c->onRemovedChanged) {
            c->onRemovedChanged(*removed);
        }
    }
    // The whole request was consumed; a smaller count would make the caller send the rest again as
    // a separate write.
    return static_cast<int>(size);
}

// ---- operations ------------------------------------------------------------------------------

void* OpInit(fuse_conn_info* conn, fuse_config* cfg) {
    // Every read and write has to reach the card: no page cache, no write-back, no cached
    // attributes or names (the mailbox's contents change under every reader).
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->auto_cache = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->ac_attr_timeout_set = 0;
    // The sim has no rename, so an unlinked open file cannot be hidden away; its handle goes
    // stale instead (and its calls come without a path).
    cfg->hard_remove = 1;
    conn->want &= ~(FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_AUTO_INVAL_DATA);
    // Pieces of one direct write must arrive in order, not as parallel requests.
    conn->want &= ~FUSE_CAP_ASYNC_DIO;
    // With this capability O_TRUNC arrives in OpOpen's flags. Without it the kernel sends a
    // separate truncate to 0, which OpTruncate refuses for volume.img, while OpOpen simply ignores
    // the flag there.
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) {
        conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    }
    // Whole multi-sector frames and the I/O file's initial fill in one request where possible.
    conn->max_write = 1u << 20;
    // What init returns becomes private_data for later requests, so returning anything but the
    // same pointer would break Self().
    return fuse_get_context()->private_data;
}

int OpGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
    Card* c = Self();
    std::memset(st, 0, sizeof *st);
    std::string name;
    Node node = Classify(path, &name);
    // An unlinked open file arrives without a path, and only its handle still tells what it is.
    if (!path && fi) {
        node = FhNode(fi->fh);
    }
    switch (node) {
        case Node::kTop:
        case Node::kRootDir:
            FillCommon(c, st);
            st->st_mode = S_IFDIR | 0755;
            // Directory link counts follow the usual rule of 2 plus one per subdirectory: the top
            // holds "root", and the root directory holds none.
            st->st_nlink = node == Node::kTop ? 3 : 2;
            return 0;
        case Node::kVolume:
            FillFile(c, st, VolumeSize(c->medium), 0);
            return 0;
        case Node::kControl:
            // The size is shown as 0 although reads return text. That works because the file is
            // opened with direct_io, where the kernel does not stop a read at st_size.
            FillFile(c, st, 0, 0);
            return 0;
        case Node::kRootFile: {
            uint64_t size = 0;
            uint32_t attributes = 0;
            if (!path) {  // an unlinked file still open
                int rc = FileSize(c->medium, FhId(fi->fh), &size);
                if (rc != kOk) {
                    return rc == kInvalid ? -ESTALE : Errno(c, rc);
                }
                // Attributes are looked up by name and this file no longer has one, so it is shown
                // without read-only.
                FillFile(c, st, size, 0);
                return 0;
            }
            FileId id = 0;
            // The open is used only to check that the name exists and get its id. Each following
            // step runs only while rc is still kOk, so the first failure is the one mapped below.
            int rc = FileOpen(c->medium, name.c_str(), false, 0, &id);
            if (rc == kOk) {
                rc = FileSize(c->medium, id, &size);
            }
            if (rc == kOk) {
                rc = FileGetAttributes(c->medium, name.c_str(), &attributes);
            }
            if (rc == kInvalid) {  // a name the root directory cannot hold, or deleted meanwhile
                return -ENOENT;
            }
            if (rc != kOk) {
                return Errno(c, rc);
            }
            FillFile(c, st, size, attributes);
            return 0;
        }
        case Node::kNone:
            break;
    }
    return -ENOENT;
}

int OpReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
              fuse_readdir_flags) {
    Card* c = Self();
    std::string name;
    Node node = Classify(path, &name);
    if (node != Node::kTop && node != Node::kRootDir) {
        return -ENOTDIR;
    }
    std::vector<std::string> names;
    if (node == Node::kTop) {
        names = {"root", "volume.img", "control"};
    } else {
        std::vector<FileInfo> files;
        int rc = FileList(c->medium, &files);
        if (rc != kOk) {
            return Errno(c, rc);
        }
        for (const FileInfo& f : files) {
            names.push_back(f.name);
        }
    }
    fill(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
    fill(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
    for (const std::string& n : names) {
        // Passing offset 0 for every entry makes libfuse collect the full list and page it out
        // itself, which is why the requested offset is ignored. A nonzero result means no more
        // entries can be taken.
        if (fill(buf, n.c_str(), nullptr, 0, fuse_fill_dir_flags{})) {
            break;
        }
    }
    return 0;
}

// Set on every open so that reads and writes go to the handlers with their own sizes. The control
// file depends on it, as its reported size of 0 would otherwise end cached reads at once.
void DirectIo(fuse_file_info* fi) {
    fi->direct_io = 1;
    fi->keep_cache = 0;
}

int OpOpen(const char* path, fuse_file_info* fi) {
    Card* c = Self();
    std::string name;
    Node node = Classify(path, &name);
    switch (node) {
        case Node::kRootFile: {
            FileId id = 0;
            int rc = FileOpen(c->medium, name.c_str(), false, 0, &id);
            // A name the root directory cannot hold cannot exist either, so an open reports it as
            // not found.
            if (rc == kInvalid) {
                return -ENOENT;
            }
            if (rc != kOk) {
                return Errno(c, rc);
            }
            // A write-protected medium refuses write access to its files up front.
            if (Writing(fi->flags) && c->writeProtected) {
                return -EROFS;
            }
            // Comes after the write-protect check, so a refused open leaves the contents alone.
            if (fi->flags & O_TRUNC) {
                rc = FileSetSize(c->medium, id, 0);
                if (rc != kOk) {
                    return Errno(c, rc);
                }
            }
            fi->fh = MakeFh(node, id);
            break;
        }
        case Node::kVolume:
            // Like a raw volume: it opens for writing even when protected (writes then fail),
            // but not without a medium; O_TRUNC means nothing to it.
            if (c->removed) {
                return -ENOMEDIUM;
            }
            fi->fh = MakeFh(node, 0);
            break;
        case Node::kControl:
            // No check for a removed medium here: the control file has to stay usable then, since
            // writing "removed 0" to it is how the medium is put back.
            fi->fh = MakeFh(node, 0);
            break;
        case Node::kTop:
        case Node::kRootDir:
            return -EISDIR;
        case Node::kNone:
            return -ENOENT;
    }
    DirectIo(fi);
    return 0;
}

int OpCreate(const char* path, mode_t mode, fuse_file_info* fi) {
    Card* c = Self();
    std::string name;
    if (Classify(path, &name) != Node::kRootFile) {
        return -EPERM;  // the root directory is the only one that holds files
    }
    // Only the write bits matter: mode 0444 creates a read-only file, while 0644 or 0200 creates a
    // normal one.
    const uint32_t attributes = (mode & 0222) ? 0 : kAttrReadOnly;
    FileId id = 0;
    int rc = FileOpen(c->medium, name.c_str(), true, attributes, &id);
    if (rc == kExists && !(fi->flags & O_EXCL)) {
        // Another process created it since the lookup; O_CREAT alone opens it.
        rc = FileOpen(c->medium, name.c_str(), false, 0, &id);
        // The file that was found may already have contents, which a newly created one would not,
        // so O_TRUNC has to be carried out here.
        if (rc == kOk && (fi->flags & O_TRUNC)) {
            rc = FileSetSize(c->medium, id, 0);
        }
    }
    if (rc != kOk) {
        // A name the root directory cannot hold comes out as EINVAL here, unlike in OpOpen, where
        // it is ENOENT.
        return Errno(c, rc);
    }
    fi->fh = MakeFh(Node::kRootFile, id);
    DirectIo(fi);
    return 0;
}

int OpRead(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    Card* c = Self();
    if (offset < 0) {
        return -EINVAL;
    }
    size_t done = 0;
    int rc = kOk;
    // Works from the handle alone and ignores the path, so reads do not depend on the file still
    // having a name.
    switch (FhNode(fi->fh)) {
        case Node::kRootFile:
            rc = FileRead(c->medium, FhId(fi->fh), static_cast<uint64_t>(offset), buf, size, &done);
            break;
        case Node::kVolume:
            rc = VolumeRead(c->medium, static_cast<uint64_t>(offset), buf, size, &done);
            break;
        case Node::kControl: {
            std::string text = ControlText(c);
            // For a 400-byte text, a read of 4096 bytes at offset 300 returns 100 bytes, and one
            // at offset 400 returns 0, the end of the file.
            if (static_cast<uint64_t>(offset) < text.size()) {
                done = std::min(size, text.size() - static_cast<size_t>(offset));
                std::memcpy(buf, text.data() + offset, done);
            }
            break;
        }
        default:
            return -EBADF;
    }
    if (rc != kOk) {
        return Errno(c, rc, true);
    }
    return static_cast<int>(done);
}

int OpWrite(const char*, const char* data, size_t size, off_t offset, fuse_file_info* fi) {
    Card* c = Self();
    if (offset < 0) {
        return -EINVAL;
    }
    const Node node = FhNode(fi->fh);
    // Handled before writeMu is taken, so changing a knob does not wait here for a card write in
    // progress. The offset is not passed on: each request is parsed as a complete text and must
    // hold whole lines.
    if (node == Node::kControl) {
        return WriteControl(c, data, size);
    }
    size_t done = 0;
    int rc = kOk;
    {
        // Held over both the write and the drain, so the log drained below belongs to this write
        // and records from concurrent writes keep their order.
        std::lock_guard<std::mutex> lock(c->writeMu);
        if (node == Node::kRootFile) {
            rc = FileWrite(c->medium, FhId(fi->fh), static_cast<uint64_t>(offset), data, size,
                           &done);
        } else if (node == Node::kVolume) {
            rc = VolumeWrite(c->medium, static_cast<uint64_t>(offset), data, size, &done);
        } else {
            return -EBADF;
        }
        // Runs before rc is checked, so commands that reached the card ahead of a failure are
        // still counted and logged.
        DrainCommandLog(c);
    }
    if (rc != kOk) {
        return Errno(c, rc, true);
    }
    if (done == 0 && size > 0) {
        return -ENOSPC;  // at or past the end of the volume
    }
    return static_cast<int>(done);
}

int OpTruncate(const char* path, off_t size, fuse_file_info* fi) {
    Card* c = Self();
    if (size < 0) {
        return -EINVAL;
    }
    std::string name;
    // The handle is preferred, since it still works for an unlinked file that has no path.
    Node node = fi ? FhNode(fi->fh) : Classify(path, &name);
    switch (node) {
        case Node::kRootFile: {
            FileId id = 0;
            int rc = kOk;
            if (fi) {
                id = FhId(fi->fh);
            } else {
                rc = FileOpen(c->medium, name.c_str(), false, 0, &id);
            }
            if (rc == kOk) {
                rc = FileSetSize(c->medium, id, static_cast<uint64_t>(size));
            }
            return Errno(c, rc);
        }
        case Node::kVolume:
            // The volume has a fixed size, so only a truncate to the size it already has succeeds.
            return static_cast<uint64_t>(size) == VolumeSize(c->medium) ? 0 : -EINVAL;
        case Node::kControl:
            return 0;  // "> control" truncates before it writes
        case Node::kTop:
        case Node::kRootDir:
            return -EISDIR;
        case Node::kNone:
            break;
    }
    return -ENOENT;
}

int OpUnlink(const char* path) {
    Card* c = Self();
    std::string name;
    if (Classify(path, &name) != Node::kRootFile) {
        return -EPERM;
    }
    int rc = FileDelete(c->medium, name.c_str());
    return rc == kInvalid ? -ENOENT : Errno(c, rc);
}

int OpChmod(const char* path, mode_t mode, fuse_file_info*) {
    Card* c = Self();
    std::string name;
    if (Classify(path, &name) != Node::kRootFile) {
        return -EPERM;
    }
    uint32_t attributes = 0;
    int rc = FileGetAttributes(c->medium, name.c_str(), &attributes);
    if (rc != kOk) {
        return Errno(c, rc);
    }
    // Any one write bit makes the file writable; all three must be clear to set read-only. The
    // other attributes were read first so that they survive, and the remaining mode bits are not
    // kept, so chmod 0600 shows as 0644 afterwards.
    if (mode & 0222) {
        attributes &= ~kAttrReadOnly;
    } else {
        attributes |= kAttrReadOnly;
    }
    return Errno(c, FileSetAttributes(c->medium, name.c_str(), attributes));
}

// An id of -1 is chown's way of saying "leave this one unchanged".
int OpChown(const char*, uid_t uid, gid_t gid, fuse_file_info*) {
    // Owners are not kept; only "no change" succeeds.
    if ((uid != static_cast<uid_t>(-1) && uid != getuid()) ||
        (gid != static_cast<gid_t>(-1) && gid != getgid())) {
        return -EPERM;
    }
    return 0;
}

// Reports success for a path that Classify knows without storing anything, so tools that set
// times, such as touch, do not fail.
int OpUtimens(const char* path, const timespec*, fuse_file_info*) {
    std::string name;
    return Classify(path, &name) == Node::kNone ? -ENOENT : 0;  // no time stamps are kept
}

int OpSetxattr(const char* path, const char* xname, const char* value, size_t size, int) {
    Card* c = Self();
    std::string name;
    if (Classify(path, &name) != Node::kRootFile || std::strcmp(xname, kAttributesXattr) != 0) {
        return -ENOTSUP;
    }
    // The value comes with a length and no guaranteed terminator. Trailing NULs and newlines are
    // removed so that values written with echo or as C strings parse too.
    std::string text(value, size);
    while (!text.empty() && (text.back() == '\0' || text.back() == '\n')) {
        text.pop_back();
    }
    uint64_t bits = 0;
    // The digits-only test turns away spaces and prefixes such as "0x" that ParseUnsigned alone
    // would let through.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        !ParseUnsigned(text, 0xFFFFFFFF, &bits)) {
        return -EINVAL;
    }
    uint32_t attributes = 0;
    int rc = FileGetAttributes(c->medium, name.c_str(), &attributes);
    if (rc != kOk) {
        return Errno(c, rc);
    }
    // Read-only stays with the permission bits; the attribute carries the rest.
    attributes = (attributes & kAttrReadOnly) | (static_cast<uint32_t>(bits) & kXattrBits);
    return Errno(c, FileSetAttributes(c->medium, name.c_str(), attributes));
}

int OpGetxattr(const char* path, const char* xname, char* value, size_t size) {
    Card* c = Self();
    std::string name;
    if (Classify(path, &name) != Node::kRootFile || std::strcmp(xname, kAttributesXattr) != 0) {
        return -ENODATA;
    }
    uint32_t attributes = 0;
    int rc = FileGetAttributes(c->medium, name.c_str(), &attributes);
    if (rc != kOk) {
        return Errno(c, rc);
    }
    std::string text = std::to_string(attributes & kXattrBits);
    // A size of 0 asks how large a buffer is needed, and a buffer that is too small gets ERANGE.
    // The value is decimal text without a terminator; a file with none of these bits set gives "0"
    // rather than ENODATA.
    if (size == 0) {
        return static_cast<int>(text.size());
    }
    if (size < text.size()) {
        return -ERANGE;
    }
    std::memcpy(value, text.data(), text.size());
    return static_cast<int>(text.size());
}

int OpListxattr(const char* path, char* list, size_t size) {
    std::string name;
    if (Classify(path, &name) != Node::kRootFile) {
        return 0;
    }
    // A listing is a run of names that each end in a NUL, so the terminator counts. sizeof gives
    // that length only while kAttributesXattr is an array and not a pointer.
    const size_t need = sizeof kAttributesXattr;  // with its terminator
    if (size == 0) {
        return static_cast<int>(need);
    }
    if (size < need) {
        return -ERANGE;
    }
    std::memcpy(list, kAttributesXattr, need);
    return static_cast<int>(need);
}

int OpRemovexattr(const char* path, const char* xname) {
    Card* c = Self();
    std::string name;
    if (Classify(path, &name) != Node::kRootFile || std::strcmp(xname, kAttributesXattr) != 0) {
        return -ENODATA;
    }
    uint32_t attributes = 0;
    int rc = FileGetAttributes(c->medium, name.c_str(), &attributes);
    if (rc != kOk) {
        return Errno(c, rc);
    }
    // Removal clears every attribute except read-only. The xattr itself remains readable, and
    // OpGetxattr then returns "0".
    return Errno(c, FileSetAttributes(c->medium, name.c_str(), attributes & kAttrReadOnly));
}

int OpStatfs(const char*, struct statvfs* st) {
    Card* c = Self();
    std::memset(st, 0, sizeof *st);
    const uint64_t blocks = VolumeSize(c->medium) / kSectorSize;
    uint64_t used = 0;
    std::vector<FileInfo> files;
    // If the listing fails, used stays 0 and the call still succeeds, with the whole volume
    // reported as free.
    if (FileList(c->medium, &files) == kOk) {
        for (const FileInfo& f : files) {
            // Rounded up per file: one byte takes a whole sector and an empty file takes none.
            // Only file contents are counted, not the file system's own structures.
            used += (f.size + kSectorSize - 1) / kSectorSize;
        }
    }
    st->f_bsize = st->f_frsize = kSectorSize;
    st->f_blocks = blocks;
    // The comparison keeps the unsigned subtraction from wrapping to a huge free count.
    st->f_bfree = st->f_bavail = used < blocks ? blocks - used : 0;
    st->f_namemax = 255;
    return 0;
}

int OpFsync(const char*, int, fuse_file_info*) {
    return 0;  // nothing is buffered
}

// Nothing to free: a handle is just a number packed into fi->fh, with no allocation behind it.
int OpRelease(const char*, fuse_file_info*) {
    return 0;
}

int OpRefuse(const char*, mode_t) {
    return -EPERM;  // no directories or special files on the card
}

int OpRefuse2(const char*, const char*) {
    return -EPERM;
}

// Programs that save by writing a temporary file and renaming it over the old one get EPERM here.
int OpRename(const char*, const char*, unsigned int) {
    return -EPERM;
}

fuse_operations MakeOperations() {
    fuse_operations ops{};
    ops.init = OpInit;
    ops.getattr = OpGetattr;
    ops.readdir = OpReaddir;
    ops.open = OpOpen;
    ops.create = OpCreate;
    ops.read = OpRead;
    ops.write = OpWrite;
    ops.truncate = OpTruncate;
    ops.unlink = OpUnlink;
    ops.chmod = OpChmod;
    ops.chown = OpChown;
    ops.utimens = OpUtimens;
    ops.setxattr = OpSetxattr;
    ops.getxattr = OpGetxattr;
    ops.listxattr = OpListxattr;
    ops.removexattr = OpRemovexattr;
    ops.statfs = OpStatfs;
    ops.fsync = OpFsync;
    // No flush: nothing is buffered, and without it the kernel stops sending
    // one at every close, so a close never waits on a stopped server.
    ops.release = OpRelease;
    ops.mkdir = OpRefuse;
    ops.rmdir = [](const char*) { return -EPERM; };
    ops.symlink = OpRefuse2;
    ops.link = OpRefuse2;
    ops.rename = OpRename;
    return ops;
}

}  // namespace

// The medium may point at backEndTable, a member of this card. Members are destroyed after this
// body has run, so the medium is gone before the table and the back end are. A card whose medium
// was never created is handled by the null check.
Card::~Card() {
    if (medium) {
        DestroyMedium(medium);
    }
    if (logFd >= 0) {
        close(logFd);
    }
}

// Turns the options into a medium and returns false when CreateMedium yields none. The medium may
// keep pointers into *card, so the card must stay at the same address from here on.
bool CreateCardMedium(Card* card) {
    const CardOptions& o = card->options;
    MediumConfig config;
    config.volume.fat = o.fat16 ? FatKind::kFat16 : FatKind::kFat32;
    config.volume.partitioned = o.partitioned;
    config.volume.rootEntryCount = o.rootEntries;
    config.volume.withIoFile = o.volumeMailbox;
    config.card.stateByte = InitialStateByte(o);
    config.card.atr = o.atr;
    config.card.firmware = o.firmware;
    config.card.flashId = o.flashId;
    config.card.primed = o.primed;
    if (o.cardKind != CardKind::kBuiltIn) {
        // The table refers to the backEnd slot, not to an object in it, so the slot may still be
        // empty now and be filled later.
        card->backEndTable = TableFor(&card->backEnd);
        config.card.backEnd = &card->backEndTable;
    }
    config.knobs.busyReplies = o.busyReplies;
    config.knobs.answerDelayUs = o.answerDelayUs;
    config.knobs.forcedStatus = o.forcedStatus;
    config.knobs.neverAnswer = o.neverAnswer;
    config.knobs.alwaysBusy = o.alwaysBusy;
    config.writeProtected = o.writeProtected;
    card->medium = CreateMedium(config);
    if (!card->medium) {
        return false;
    }
    // Sets the copy that OpOpen checks, matching what the medium was created with.
    card->writeProtected = o.writeProtected;
    // The medium is created first and then marked removed. onRemovedChanged is not called for this
    // initial state, only for later changes through the control file.
    if (o.removed) {
        SetMediumRemoved(card->medium, true);
        card->removed = true;
    }
    return true;
}

const fuse_operations* CardOperations() {
    // One table serves every card, because the handlers find their card through private_data.
    // Being static, it stays valid until the process ends.
    static const fuse_operations ops = MakeOperations();
    return &ops;
}

}  // namespace cardsim
