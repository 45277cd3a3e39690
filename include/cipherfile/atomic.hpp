// SPDX-License-Identifier: MIT
// Whole-buffer writes that are all or nothing and durable: the bytes go into
// an unnamed file beside the target (O_TMPFILE; a hidden named one where the
// file system has none), which is flushed and only then takes the target's
// name in one rename; the file is flushed again once it has its name, and
// then the folder. On failure the target keeps what it held, or stays
// absent, and no other file is left.
//
// After a power cut: once a write has returned, the target holds the new
// bytes whole, on every file system. Where the metadata is journaled (ext3,
// ext4 with its journal, xfs, btrfs), a cut during the write leaves the
// target as it was or whole and new. Where it is not (ext2, ext4 without a
// journal, FAT, exFAT), the second flush of the file is what keeps it: the
// check at boot clears a file that was linked in from O_TMPFILE and flushed
// only before the link, whose inode on disk has no name. A cut during the
// write may there also leave the target absent, with the new or the old
// bytes under a hidden name: a rename is not one write on such a disk.
// Either way a cut may leave one ".cipherfile-" file beside the target.
//
// Nothing here keeps process-wide state: no registry, no handler, no exit
// hook, no cached umask. Every call undoes its own work before it returns,
// so the functions are safe from several threads at once. The terminating
// signals are held back on the calling thread while a write is under way
// and taken after it: a SIGTERM, SIGINT or SIGHUP then finds the target
// either as before or whole and new, with nothing left beside it. A SIGKILL
// (or a signal taken by another thread of the process) between the hidden
// name's creation and its rename may leave one ".cipherfile-" file behind.
//
// The hidden names, the check of what a name may hold and the unnamed
// files are this write's own (atomic_detail): the programs build their
// staged outputs from the same ones, behind their own layer of calls.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cipherfile/fileio.hpp"
#include "cipherfile/naming.hpp"
#include "cipherfile/signalblock.hpp"

namespace cipherfile {

struct WriteResult {
    enum Status { Ok, OpenFailed, WriteFailed };
    Status status = Ok;
    int error = 0;  // errno of the failing call
    explicit operator bool() const noexcept { return status == Ok; }
};

// ---- Permission bits --------------------------------------------------------

// The umask as /proc tells it, read at each call, without calling umask(),
// which would change it for a moment under every other thread. Without
// /proc, the strictest.
inline mode_t currentUmask() noexcept {
    FILE* status = std::fopen("/proc/self/status", "re");
    if (!status) return 077;
    char line[256];
    mode_t mask = 077;
    while (std::fgets(line, sizeof line, status)) {
        unsigned value = 0;
        if (std::sscanf(line, "Umask: %o", &value) == 1) {
            mask = static_cast<mode_t>(value & 0777);
            break;
        }
    }
    std::fclose(status);
    return mask;
}

constexpr mode_t kKeyFileMode = 0600;

// For a write that has no source: a replaced regular file of the running
// user keeps its bits, anything else gets what fopen "wb" gives a new file
// under `mask`. A symbolic link is never followed to decide.
inline mode_t modeForReplacing(int dir, const std::string& name, mode_t mask) noexcept {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
        return st.st_mode & 0777;
    return 0666 & ~mask;
}

// How the whole-buffer writes, which have no source, choose the bits.
enum class Permissions {
    LikeFopen,  // a new file gets 0666 under the umask; a replaced file of the user's keeps its bits
    OwnerOnly,  // always 0600: for key files
};

// ---- The file on its way in ------------------------------------------------

namespace atomic_detail {

// Every hidden file of the write starts so.
constexpr const char* kHiddenPrefix = ".cipherfile-";

// A hidden name for a file on its way in or out, unique in its folder.
inline std::string hiddenName() {
    unsigned char random[8] = {};
    if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        static std::atomic<unsigned> counter{0};
        const unsigned long long fallback = (static_cast<unsigned long long>(::getpid()) << 20) ^ ++counter;
        for (std::size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<unsigned char>(fallback >> (8 * i));
    }
    std::string name = kHiddenPrefix;
    appendHex(name, random, sizeof random);
    return name;
}

// The calls below as the kernel makes them. The templates take them as
// arguments, so that a caller with a layer of its own in front of the
// system calls (the programs') puts that layer there instead.
inline int fstatAtDirect(int dir, const char* name, struct stat* st, int flags) noexcept {
    return ::fstatat(dir, name, st, flags);
}
inline int faccessAtDirect(int dir, const char* name, int mode, int flags) noexcept {
    return ::faccessat(dir, name, mode, flags);
}
inline int openAtDirect(int dir, const char* name, int flags, mode_t mode) noexcept {
    return ::openat(dir, name, flags, mode);
}
inline int linkAtDirect(int fromDir, const char* from, int toDir, const char* to, int flags) noexcept {
    return ::linkat(fromDir, from, toDir, to, flags);
}

// Whether the name may be replaced as fopen "wb" would: absent, or anything
// but a folder that the user may write; a symbolic link is replaced itself,
// never followed. 0, or the errno of the refusal. What the name holds is
// given back in `seen` (st_ino 0 when absent).
template <auto StatAt = fstatAtDirect, auto AccessAt = faccessAtDirect>
int checkReplaceable(int dir, const std::string& name, struct stat& seen) noexcept {
    seen = {};
    if (StatAt(dir, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        seen = {};
        return error == ENOENT ? 0 : error;
    }
    if (S_ISDIR(seen.st_mode)) return EISDIR;
    if (!S_ISLNK(seen.st_mode) && AccessAt(dir, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    return 0;
}

// An unnamed file (O_TMPFILE) in the folder `dir`, private to its owner;
// -1, with errno set, when it cannot be had. unnamedFilesUnsupported()
// tells the errno of a file system that has none, where a hidden named file
// stands in.
template <auto OpenAt = openAtDirect>
int openUnnamed(int dir) noexcept {
    return OpenAt(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

inline bool unnamedFilesUnsupported(int error) noexcept {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// Gives the unnamed file `fd` the name `name` in the folder `dir`. linkat
// with AT_EMPTY_PATH needs a privilege that most users lack; the /proc path
// needs none. Allocates nothing.
template <auto LinkAt = linkAtDirect>
bool linkUnnamed(int fd, int dir, const char* name) noexcept {
    if (LinkAt(fd, "", dir, name, AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOENT && errno != EPERM) return false;
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return LinkAt(AT_FDCWD, proc, dir, name, AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace atomic_detail

// Writes all of `length` bytes, in pieces the kernel takes. 0, or an errno.
inline int writeAll(int fd, const unsigned char* data, std::size_t length) noexcept {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd, data + done, std::min(length - done, kIoPiece));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return ENOSPC;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

namespace atomic_detail {

inline int fsyncDirect(int fd) noexcept { return ::fsync(fd); }
inline int syncfsDirect(int fd) noexcept { return ::syncfs(fd); }

// A folder opened once for every step of a write, through the calls it is
// given (the system's own by default). A folder that may be searched and
// written but not read is opened O_PATH, which cannot be flushed itself:
// its file system is, through a file in it.
template <auto OpenAt = openAtDirect, auto Fsync = fsyncDirect, auto Syncfs = syncfsDirect>
class FolderOf {
public:
    FolderOf() = default;
    explicit FolderOf(const std::string& path) noexcept {
        fd_ = Fd(OpenAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
        if (!fd_ && errno == EACCES) {
            fd_ = Fd(OpenAt(AT_FDCWD, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
            pathOnly_ = static_cast<bool>(fd_);
        }
    }

    explicit operator bool() const noexcept { return static_cast<bool>(fd_); }
    int fd() const noexcept { return fd_.get(); }

    // Puts the folder's entries on disk; where it is open O_PATH, the whole
    // file system through `fileInIt` (none: false).
    bool flush(int fileInIt) const noexcept {
        if (!pathOnly_) return Fsync(fd_.get()) == 0;
        return fileInIt >= 0 && Syncfs(fileInIt) == 0;
    }

private:
    Fd fd_;
    bool pathOnly_ = false;
};

// The file on its way in, and the hidden name it holds while it has one:
// removed when the write ends without the rename.
class Incoming {
public:
    explicit Incoming(int dir) noexcept : dir_(dir) {}
    Incoming(const Incoming&) = delete;
    Incoming& operator=(const Incoming&) = delete;
    ~Incoming() {
        if (!hidden_.empty()) ::unlinkat(dir_, hidden_.c_str(), 0);
    }

    // An unnamed file, or a hidden named one where there are none. 0, or
    // an errno.
    int open() {
        file_ = Fd(openUnnamed(dir_));
        if (file_ || !unnamedFilesUnsupported(errno)) return file_ ? 0 : errno;
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = hiddenName();
            file_ = Fd(::openat(dir_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (file_) {
                hidden_ = std::move(name);
                return 0;
            }
            if (errno != EEXIST) break;
        }
        return errno;
    }

    // The hidden name that the rename takes from: the unnamed file is
    // linked there first. 0, or an errno.
    int name() {
        if (!hidden_.empty()) return 0;
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = hiddenName();
            if (linkUnnamed(file_.get(), dir_, name.c_str())) {
                hidden_ = std::move(name);
                return 0;
            }
            if (errno != EEXIST) break;
        }
        return errno;
    }

    // The rename has taken the hidden name.
    void placed() noexcept { hidden_.clear(); }

    int fd() const noexcept { return file_.get(); }
    const std::string& hidden() const noexcept { return hidden_; }
    bool close() noexcept { return file_.close(); }

private:
    int dir_;
    Fd file_;
    std::string hidden_;
};

// Gives the file at `hidden` the name `target`, which held `seen` when it
// was checked (st_ino 0: nothing). What the name holds is checked again
// right at the move (what an exchange brings out must pass the same check),
// and a name that changes under the check is looked at again, a few times. Where the target held a file, the names are exchanged
// (`exchanged`), so that what the target held stays under the hidden name
// until the caller lets it go; a file system without the exchange gets a
// plain rename.
inline WriteResult moveIn(int dir, const std::string& hidden, const std::string& target, struct stat seen,
                          bool& exchanged) noexcept {
    exchanged = false;
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (attempt > 0)
            if (const int refused = checkReplaceable(dir, target, seen)) return {WriteResult::OpenFailed, refused};
        if (seen.st_ino == 0) {
            if (::renameat2(dir, hidden.c_str(), dir, target.c_str(), RENAME_NOREPLACE) == 0) return {};
            if (errno == EEXIST) continue;
        } else if (::renameat2(dir, hidden.c_str(), dir, target.c_str(), RENAME_EXCHANGE) == 0) {
            // What came out is what was checked, or another file that passes
            // the same check (another writer's, say); anything else goes
            // back.
            struct stat swapped {};
            if (checkReplaceable(dir, hidden, swapped) == 0 && swapped.st_ino != 0) {
                exchanged = true;
                return {};
            }
            if (::renameat2(dir, hidden.c_str(), dir, target.c_str(), RENAME_EXCHANGE) != 0)
                return {WriteResult::WriteFailed, errno};
            continue;
        } else if (errno == ENOENT) {
            seen = {};
            continue;
        }
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return {WriteResult::WriteFailed, errno};
        if (const int refused = checkReplaceable(dir, target, seen)) return {WriteResult::OpenFailed, refused};
        if (::renameat(dir, hidden.c_str(), dir, target.c_str()) != 0) return {WriteResult::WriteFailed, errno};
        return {};
    }
    return {WriteResult::OpenFailed, EAGAIN};
}

}  // namespace atomic_detail

// Writes the bytes to `path` all or nothing, and durably: on failure the
// target keeps what it held (or stays absent) and no other file is left.
// Refuses, as fopen "wb" would, a folder or a file the user may not write;
// a symbolic link at the name is replaced itself, never followed.
inline WriteResult writeFileAtomically(const std::string& path, const unsigned char* data, std::size_t length,
                                       Permissions permissions = Permissions::LikeFopen) {
    using namespace atomic_detail;
    const PathParts parts = splitPath(path);
    if (!isEntryName(parts.name)) return {WriteResult::OpenFailed, EISDIR};
    const FolderOf<> folder(parts.folder);
    if (!folder) return {WriteResult::OpenFailed, errno};
    const int dir = folder.fd();
    struct stat seen {};
    if (const int refused = checkReplaceable(dir, parts.name, seen)) return {WriteResult::OpenFailed, refused};
    const mode_t mode = permissions == Permissions::OwnerOnly ? kKeyFileMode
                                                              : modeForReplacing(dir, parts.name, currentUmask());

    const SignalBlock block;
    Incoming incoming(dir);
    if (const int error = incoming.open()) return {WriteResult::OpenFailed, error};
    if (const int error = writeAll(incoming.fd(), data, length)) return {WriteResult::WriteFailed, error};
    if (::fchmod(incoming.fd(), mode) != 0 && errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS)
        return {WriteResult::OpenFailed, errno};
    if (::fdatasync(incoming.fd()) != 0) return {WriteResult::WriteFailed, errno};
    if (const int error = incoming.name()) return {WriteResult::WriteFailed, error};
    bool exchanged = false;
    if (const WriteResult r = moveIn(dir, incoming.hidden(), parts.name, seen, exchanged); !r) return r;
    // What the target held now sits under the hidden name (or is gone, where
    // the file system cannot exchange names); it goes once the new name is
    // on disk, and comes back if it cannot be put there. The file is
    // flushed again now that it has a name, before its folder: without a
    // journal, the flush before the link wrote an inode without one, which
    // the check at boot clears.
    if (::fsync(incoming.fd()) != 0 || !folder.flush(incoming.fd())) {
        const int error = errno;
        if (exchanged && ::renameat2(dir, incoming.hidden().c_str(), dir, parts.name.c_str(), RENAME_EXCHANGE) == 0)
            folder.flush(incoming.fd());
        else if (!exchanged)
            incoming.placed();
        return {WriteResult::WriteFailed, error};
    }
    if (!exchanged) incoming.placed();
    if (!incoming.close()) return {WriteResult::WriteFailed, errno};
    return {};
}

}  // namespace cipherfile
