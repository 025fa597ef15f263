// SPDX-License-Identifier: BSD-3-Clause
#include "drive_map.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace cardsim {
namespace {

char Lower(char letter) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
}

// Entry name in the letter's case as given.
std::string Name(char letter, const char* suffix) {
    return std::string(1, letter) + ":" + suffix;
}

std::string Join(const std::string& dir, const std::string& name) {
    return dir + "/" + name;
}

// The temporary file sits in the same directory as the final name, since rename cannot cross file
// systems. The process id keeps two simulators from sharing one.
std::string TempName(const std::string& dir, const std::string& name) {
    return Join(dir, "." + name + ".tmp" + std::to_string(getpid()));
}

bool MakeDirs(const std::string& dir) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        partial = dir.substr(0, pos);
        if (!partial.empty() && mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return true;
}

bool ReadLink(const std::string& path, std::string* target) {
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) {
        return false;
    }
    target->assign(buf, static_cast<size_t>(n));
    return true;
}

bool PutLink(const std::string& dir, const std::string& name, const std::string& target,
             std::string* error) {
    const std::string tmp = TempName(dir, name);
    // symlink fails on an existing name, so a leftover with the same process id has to go first.
    unlink(tmp.c_str());
    if (symlink(target.c_str(), tmp.c_str()) != 0 ||
        rename(tmp.c_str(), Join(dir, name).c_str()) != 0) {
        *error = "cannot write " + Join(dir, name) + ": " + std::strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool PutWord(const std::string& dir, const std::string& name, const std::string& word,
             std::string* error) {
    const std::string tmp = TempName(dir, name);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && write(fd, word.data(), word.size()) == static_cast<ssize_t>(word.size());
    if (fd >= 0) {
        ok = close(fd) == 0 && ok;
    }
    if (!ok || rename(tmp.c_str(), Join(dir, name).c_str()) != 0) {
        *error = "cannot write " + Join(dir, name) + ": " + std::strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

void RemoveLinkTo(const std::string& path, const std::string& target) {
    std::string now;
    if (ReadLink(path, &now) && now == target) {
        unlink(path.c_str());
    }
}

}  // namespace

bool CheckDriveFree(const std::string& dir, char letter, std::string* error) {
    const char lower = Lower(letter);
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    for (char l : {lower, upper}) {
        for (const char* suffix : {"", ":"}) {
            const std::string path = Join(dir, Name(l, suffix));
            struct stat st;
            if (lstat(path.c_str(), &st) != 0) {
                continue;
            }
            std::string target;
            const bool link = S_ISLNK(st.st_mode) && ReadLink(path, &target);
            if (link && stat(path.c_str(), &st) != 0) {
                continue;  // stale: replaced (or removed) when the drive is entered
            }
            *error = "drive " + std::string(1, upper) + ": is already in the drive map (" + path +
                     (link ? " -> " + target : "") + ")";
            return false;
        }
    }
    return true;
}

bool WriteDriveEntries(const std::string& dir, const DriveEntry& entry, std::string* error) {
    if (!MakeDirs(dir)) {
        *error = "cannot create the drive map directory " + dir + ": " + std::strerror(errno);
        return false;
    }
    // Stale entries of either case from a crashed run would shadow or confuse the new ones.
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(entry.letter)));
    for (const char* suffix : {"", ":", ".type", ".fs", ".nomedia"}) {
        unlink(Join(dir, Name(upper, suffix)).c_str());
    }
    SetNoMedia(dir, entry.letter, entry.noMedia);
    return PutWord(dir, Name(Lower(entry.letter), ".type"), "removable", error) &&
           PutWord(dir, Name(Lower(entry.letter), ".fs"), entry.fsName, error) &&
           PutLink(dir, Name(Lower(entry.letter), ":"), entry.volume, error) &&
           PutLink(dir, Name(Lower(entry.letter), ""), entry.root, error);
}

void SetNoMedia(const std::string& dir, char letter, bool noMedia) {
    const std::string path = Join(dir, Name(Lower(letter), ".nomedia"));
    if (noMedia) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            close(fd);
        }
    } else {
        unlink(path.c_str());
    }
}

void RemoveDriveEntries(const std::string& dir, const DriveEntry& entry) {
    // The root link goes first, so the drive disappears before the entries that describe it.
    RemoveLinkTo(Join(dir, Name(Lower(entry.letter), "")), entry.root);
    RemoveLinkTo(Join(dir, Name(Lower(entry.letter), ":")), entry.volume);
    unlink(Join(dir, Name(Lower(entry.letter), ".type")).c_str());
    unlink(Join(dir, Name(Lower(entry.letter), ".fs")).c_str());
    unlink(Join(dir, Name(Lower(entry.letter), ".nomedia")).c_str());
}

}  // namespace cardsim
