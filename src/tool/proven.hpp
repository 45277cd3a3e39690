// SPDX-License-Identifier: MIT
// Reaching a file through its name, and proving that it is the file looked
// at.
//
// Two looks at one name (its status, then an open) may meet two files: the
// name may be replaced between them, by the user or by anyone else who may
// write the folder. So every check that looks at a name and then reads,
// keeps or acts on what it holds opens it here: never through a symbolic
// link, never waiting on a device or a pipe, never as a controlling
// terminal; and then compares the open file with what the look saw.
//
// Files are told apart by device and inode number, always both: a name or
// a path may lead to another file system, where the same number is another
// file. While a descriptor holds a file its number cannot go to another, so
// within a run that pair is the file's whole identity. What must be told
// apart across runs (a journal's records, read after a crash) needs more:
// identify.hpp adds the generation or birth time, or a digest of the bytes.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cipherfile/fileio.hpp"
#include "tool/fs.hpp"

namespace cipherfile {

// Whether two looks saw one file.
inline bool sameFile(const struct stat& a, const struct stat& b) noexcept { return fileio_detail::sameFile(a, b); }

// What `name` in the folder `dir` holds, itself and not through a symbolic
// link: 0, or the errno of the look (ENOENT: nothing), `st` then cleared.
inline int lookAt(int dir, const char* name, struct stat& st) noexcept {
    if (fs::fstatAt(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return 0;
    const int error = errno;
    st = {};
    return error;
}

// Whether `name` in `dir` still holds the file whose status is `st`.
inline bool stillNames(int dir, const char* name, const struct stat& st) noexcept {
    struct stat now {};
    return lookAt(dir, name, now) == 0 && sameFile(now, st);
}

// A file opened through its name, proven to be the one looked at (the
// library's, see fileio_detail::openLookedAt).
using fileio_detail::Reached;

// Opens what `name` in `dir` holds with `flags` (O_RDONLY, say), if it is
// the file that `seen` shows, through the door.
inline Reached openLookedAt(int dir, const char* name, const struct stat& seen, int flags = O_RDONLY) noexcept {
    return fileio_detail::openLookedAt<fs::openAt, fs::fstat>(dir, name, seen, flags);
}

// A descriptor for reading the file open as `fd`, whatever its name holds:
// opened afresh through /proc (a copy of `fd` only without /proc), since
// some FUSE file systems (fusefat) give stale bytes back through the handle
// that wrote them, but not through a new one. Invalid, with errno set, when
// neither can be had.
inline Fd readerOf(int fd) {
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    Fd fresh(fs::openAt(AT_FDCWD, proc, O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (fresh || errno != ENOENT) return fresh;
    return Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

// Reads the whole file open as `fd`, from its start, up to `limit` bytes
// into `text`: 0, EFBIG for a file longer than that, or the errno of a
// read.
inline int readAllOf(int fd, std::size_t limit, std::string& text) {
    text.clear();
    char piece[4096];
    for (off_t at = 0;;) {
        const ssize_t n = fs::pread(fd, piece, sizeof piece, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        if (text.size() + static_cast<std::size_t>(n) > limit) return EFBIG;
        text.append(piece, static_cast<std::size_t>(n));
        at += n;
    }
}

}  // namespace cipherfile
