// SPDX-License-Identifier: MIT
// Names as the folder spells them. In a folder that ignores case (FAT,
// exFAT, NTFS mounted with ignore_case), "report.key" reaches the file
// listed as "Report.key". A file replaced under the run's own spelling
// leaves the listed spelling in the kernel's cache of names: on FUSE, that
// entry goes on reaching the replaced file for as long as the cache keeps
// it (a second by default), and a user who opens Report.key at once reads
// the old key. So an output replaces a file under the name that the folder
// lists, and the run's own spelling, which its checks looked up, is looked
// up again in the file system once the output has its name.
#pragma once

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tool/folder.hpp"
#include "tool/fs.hpp"

namespace cipherfile {

// The character in lower case if it is an ASCII capital: the one folding
// of case that every folder that ignores case makes.
inline char asciiLower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

namespace spelling_detail {

inline bool equalIgnoringAsciiCase(const std::string& a, const char* b) noexcept {
    std::size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return i == a.size() && b[i] == '\0';
}

// `name` with the case of each ASCII letter swapped; empty if it has none.
inline std::string swappedCase(const std::string& name) {
    std::string swapped = name;
    bool letters = false;
    for (char& c : swapped) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A'), letters = true;
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a'), letters = true;
    }
    return letters ? swapped : std::string();
}

// Whether two spellings reach one file. A FUSE file system served by path
// (exfat-fuse) numbers each spelling's node apart: there, what the file
// shows of itself stands for its number.
inline bool spellingsMeet(const struct stat& a, const struct stat& b) noexcept {
    if (a.st_dev != b.st_dev) return false;
    if (a.st_ino == b.st_ino) return true;
    return a.st_mode == b.st_mode && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Whether the folder `dir` has something under `name` in swapped case
// (`other`, as fstatat sees it). Where case counts, that costs one lookup
// that finds nothing.
inline bool reachedInSwappedCase(int dir, const std::string& name, struct stat& other) {
    const std::string swapped = swappedCase(name);
    return !swapped.empty() && fs::fstatAt(dir, swapped.c_str(), &other, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace spelling_detail

// Whether the folder `dir` reaches the file `name` (`seen`) under the name
// in swapped case as well: case is ignored there.
inline bool caseIgnoredFor(int dir, const std::string& name, const struct stat& seen) {
    struct stat other {};
    return spelling_detail::reachedInSwappedCase(dir, name, other) && spelling_detail::spellingsMeet(other, seen);
}

// The name under which the folder `dir` lists the file that `name` reaches
// (`seen`, as fstatat saw it), when that differs from `name` only in ASCII
// case; `name` itself otherwise, and wherever case counts. A folder where
// case counts costs one lookup: the name in swapped case, which reaches
// the same file only where case is ignored.
inline std::string spellingInFolder(int dir, const std::string& name, const struct stat& seen) {
    using namespace spelling_detail;
    struct stat other {};
    if (!caseIgnoredFor(dir, name, seen)) return name;
    Listing entries(dir);
    std::string listed;
    int matches = 0;
    while (const char* entry = entries.next()) {
        if (!equalIgnoringAsciiCase(name, entry)) continue;
        if (name == entry) {
            matches = 0;  // listed as spelled
            break;
        }
        listed = entry;
        ++matches;
    }
    if (matches != 1) return name;
    // Still the very file: the name, not a look-alike next to it.
    return fs::fstatAt(dir, listed.c_str(), &other, AT_SYMLINK_NOFOLLOW) == 0 && spellingsMeet(other, seen) ? listed : name;
}

// Has the kernel look `name` up again in the folder `dir`: a cached entry
// for it that still reaches a file it no longer names is dropped. A
// creation that must find the name taken makes the kernel check its entry
// with the file system first; should the name be free after all, the empty
// folder that it made goes again.
inline void lookUpAgain(int dir, const std::string& name) noexcept {
    if (fs::mkdirAt(dir, name.c_str(), 0700) == 0) fs::unlinkAt(dir, name.c_str(), AT_REMOVEDIR);
}

// Before a run looks at what an output's name holds: in a folder that
// ignores case, the kernel's entry for the run's spelling may still reach
// what another spelling replaced meanwhile (its size, its bytes), and is
// looked up again first.
inline void refreshSpelling(int dir, const std::string& name) {
    struct stat seen {}, other {};
    // Not caseIgnoredFor: what the run's spelling shows may be the stale
    // entry itself.
    if (fs::fstatAt(dir, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0 &&
        spelling_detail::reachedInSwappedCase(dir, name, other))
        lookUpAgain(dir, name);
}

}  // namespace cipherfile
