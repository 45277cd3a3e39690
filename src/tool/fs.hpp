// SPDX-License-Identifier: MIT
// The programs' one door to the file system. Every call of the machinery
// that creates, writes, flushes, links, renames, removes, changes the mode,
// owner or attributes of, or locks a file, and every look that a decision
// rests on (status, identity, access, attributes, listings, the bytes of a
// journal or of a file compared), goes through the functions here, so that
// the tests can put another implementation behind them: one that records
// each call, to check the order of a run's calls, or one that models what a
// crash would leave, or one that fails a chosen call.
//
// Nothing is installed in a normal run: each function then is the system
// call itself, inline, behind one test of a pointer. An implementation is
// installed only while no other thread of the process makes these calls
// (before a run, after it), and must itself be safe from several threads:
// the pass writes its output from a thread of its own.
//
// The installed library (include/cipherfile) makes its own calls directly:
// it does not depend on this layer.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "cipherfile/atomic.hpp"

namespace cipherfile {
namespace fs {

// What an implementation provides. The methods of this class are the real
// calls: an implementation overrides what it changes and hands on to
// another one (`next`, by default these) for the rest.
class FileSystem {
public:
    virtual ~FileSystem() = default;

    // openat(2); `mode` counts only when the flags create a file. A path
    // from the working folder (AT_FDCWD) is opened with open(2).
    virtual int openAt(int dir, const char* name, int flags, mode_t mode) noexcept {
        return dir == AT_FDCWD ? ::open(name, flags, mode) : ::openat(dir, name, flags, mode);
    }
    virtual ssize_t write(int fd, const void* data, std::size_t length) noexcept { return ::write(fd, data, length); }
    virtual int fdatasync(int fd) noexcept { return ::fdatasync(fd); }
    virtual int fsync(int fd) noexcept { return ::fsync(fd); }
    virtual int syncfs(int fd) noexcept { return ::syncfs(fd); }
    virtual int syncFileRange(int fd, off_t from, off_t length, unsigned flags) noexcept {
        return ::sync_file_range(fd, from, length, flags);
    }
    virtual int linkAt(int fromDir, const char* from, int toDir, const char* to, int flags) noexcept {
        return ::linkat(fromDir, from, toDir, to, flags);
    }
    // renameat(2) for flags 0, else renameat2(2).
    virtual int renameAt(int fromDir, const char* from, int toDir, const char* to, unsigned flags) noexcept {
        return flags == 0 ? ::renameat(fromDir, from, toDir, to) : ::renameat2(fromDir, from, toDir, to, flags);
    }
    virtual int unlinkAt(int dir, const char* name, int flags) noexcept { return ::unlinkat(dir, name, flags); }
    virtual int mkdirAt(int dir, const char* name, mode_t mode) noexcept { return ::mkdirat(dir, name, mode); }
    virtual int fchmod(int fd, mode_t mode) noexcept { return ::fchmod(fd, mode); }
    virtual int flock(int fd, int operation) noexcept { return ::flock(fd, operation); }
    virtual int fstat(int fd, struct stat* st) noexcept { return ::fstat(fd, st); }
    virtual int fstatAt(int dir, const char* name, struct stat* st, int flags) noexcept {
        return ::fstatat(dir, name, st, flags);
    }
    // The kind of file system that holds `fd` (f_type), and a listing of a
    // folder by path: what tells whether it journals its metadata.
    virtual int fstatfs(int fd, struct statfs* st) noexcept { return ::fstatfs(fd, st); }
    virtual DIR* openDirectory(const char* path) noexcept { return ::opendir(path); }
    // statx(2), name_to_handle_at(2): a file's birth time and handle.
    virtual int statx(int dir, const char* name, int flags, unsigned mask, struct statx* st) noexcept {
        return ::statx(dir, name, flags, mask, st);
    }
    virtual int nameToHandleAt(int dir, const char* name, file_handle* handle, int* mount, int flags) noexcept {
        return ::name_to_handle_at(dir, name, handle, mount, flags);
    }
    virtual int faccessAt(int dir, const char* name, int mode, int flags) noexcept {
        return ::faccessat(dir, name, mode, flags);
    }
    virtual ssize_t read(int fd, void* into, std::size_t length) noexcept { return ::read(fd, into, length); }
    virtual ssize_t pread(int fd, void* into, std::size_t length, off_t at) noexcept {
        return ::pread(fd, into, length, at);
    }
    virtual int fchown(int fd, uid_t owner, gid_t group) noexcept { return ::fchown(fd, owner, group); }
    virtual ssize_t fgetxattr(int fd, const char* name, void* value, std::size_t size) noexcept {
        return ::fgetxattr(fd, name, value, size);
    }
    virtual int fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags) noexcept {
        return ::fsetxattr(fd, name, value, size, flags);
    }
    virtual int fremovexattr(int fd, const char* name) noexcept { return ::fremovexattr(fd, name); }
    virtual int fadvise(int fd, off_t from, off_t length, int advice) noexcept {
        return ::posix_fadvise(fd, from, length, advice);
    }
    // The entries of a folder open as `fd`, which the stream then owns
    // (fdopendir(3)); the next one (readdir(3)); the stream closed.
    virtual DIR* listFolder(int fd) noexcept { return ::fdopendir(fd); }
    virtual dirent* nextEntry(DIR* folder) noexcept { return ::readdir(folder); }
    virtual int closeListing(DIR* folder) noexcept { return ::closedir(folder); }
};

namespace detail {
// The implementation in use; none: the real calls, inline.
inline FileSystem* installed = nullptr;
}  // namespace detail

// Puts `implementation` behind every call (nullptr: the real calls again);
// gives back the one it replaces.
inline FileSystem* install(FileSystem* implementation) noexcept {
    FileSystem* previous = detail::installed;
    detail::installed = implementation;
    return previous;
}

inline FileSystem* installed() noexcept { return detail::installed; }

#define CIPHERFILE_FS_CALL(method, real, ...)                                        \
    do {                                                                             \
        if (FileSystem* const f = detail::installed; __builtin_expect(f != nullptr, 0)) \
            return f->method(__VA_ARGS__);                                           \
        return real(__VA_ARGS__);                                                    \
    } while (0)

inline int openAt(int dir, const char* name, int flags, mode_t mode = 0) noexcept {
    if (FileSystem* const f = detail::installed; __builtin_expect(f != nullptr, 0))
        return f->openAt(dir, name, flags, mode);
    return dir == AT_FDCWD ? ::open(name, flags, mode) : ::openat(dir, name, flags, mode);
}
inline ssize_t write(int fd, const void* data, std::size_t length) noexcept {
    CIPHERFILE_FS_CALL(write, ::write, fd, data, length);
}
inline int fdatasync(int fd) noexcept { CIPHERFILE_FS_CALL(fdatasync, ::fdatasync, fd); }
inline int fsync(int fd) noexcept { CIPHERFILE_FS_CALL(fsync, ::fsync, fd); }
inline int syncfs(int fd) noexcept { CIPHERFILE_FS_CALL(syncfs, ::syncfs, fd); }
inline int syncFileRange(int fd, off_t from, off_t length, unsigned flags) noexcept {
    CIPHERFILE_FS_CALL(syncFileRange, ::sync_file_range, fd, from, length, flags);
}
inline int linkAt(int fromDir, const char* from, int toDir, const char* to, int flags) noexcept {
    CIPHERFILE_FS_CALL(linkAt, ::linkat, fromDir, from, toDir, to, flags);
}
inline int unlinkAt(int dir, const char* name, int flags = 0) noexcept {
    CIPHERFILE_FS_CALL(unlinkAt, ::unlinkat, dir, name, flags);
}
inline int mkdirAt(int dir, const char* name, mode_t mode) noexcept {
    CIPHERFILE_FS_CALL(mkdirAt, ::mkdirat, dir, name, mode);
}
inline int fchmod(int fd, mode_t mode) noexcept { CIPHERFILE_FS_CALL(fchmod, ::fchmod, fd, mode); }
inline int flock(int fd, int operation) noexcept { CIPHERFILE_FS_CALL(flock, ::flock, fd, operation); }
inline int fstat(int fd, struct stat* st) noexcept { CIPHERFILE_FS_CALL(fstat, ::fstat, fd, st); }
inline int fstatAt(int dir, const char* name, struct stat* st, int flags) noexcept {
    CIPHERFILE_FS_CALL(fstatAt, ::fstatat, dir, name, st, flags);
}
inline int fstatfs(int fd, struct statfs* st) noexcept { CIPHERFILE_FS_CALL(fstatfs, ::fstatfs, fd, st); }
inline DIR* openDirectory(const char* path) noexcept { CIPHERFILE_FS_CALL(openDirectory, ::opendir, path); }
inline int statx(int dir, const char* name, int flags, unsigned mask, struct statx* st) noexcept {
    CIPHERFILE_FS_CALL(statx, ::statx, dir, name, flags, mask, st);
}
inline int nameToHandleAt(int dir, const char* name, file_handle* handle, int* mount, int flags) noexcept {
    CIPHERFILE_FS_CALL(nameToHandleAt, ::name_to_handle_at, dir, name, handle, mount, flags);
}
inline int faccessAt(int dir, const char* name, int mode, int flags) noexcept {
    CIPHERFILE_FS_CALL(faccessAt, ::faccessat, dir, name, mode, flags);
}
inline ssize_t read(int fd, void* into, std::size_t length) noexcept { CIPHERFILE_FS_CALL(read, ::read, fd, into, length); }
inline ssize_t pread(int fd, void* into, std::size_t length, off_t at) noexcept {
    CIPHERFILE_FS_CALL(pread, ::pread, fd, into, length, at);
}
inline int fchown(int fd, uid_t owner, gid_t group) noexcept { CIPHERFILE_FS_CALL(fchown, ::fchown, fd, owner, group); }
inline ssize_t fgetxattr(int fd, const char* name, void* value, std::size_t size) noexcept {
    CIPHERFILE_FS_CALL(fgetxattr, ::fgetxattr, fd, name, value, size);
}
inline int fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags) noexcept {
    CIPHERFILE_FS_CALL(fsetxattr, ::fsetxattr, fd, name, value, size, flags);
}
inline int fremovexattr(int fd, const char* name) noexcept { CIPHERFILE_FS_CALL(fremovexattr, ::fremovexattr, fd, name); }
inline int fadvise(int fd, off_t from, off_t length, int advice) noexcept {
    CIPHERFILE_FS_CALL(fadvise, ::posix_fadvise, fd, from, length, advice);
}
inline DIR* listFolder(int fd) noexcept { CIPHERFILE_FS_CALL(listFolder, ::fdopendir, fd); }
inline dirent* nextEntry(DIR* folder) noexcept { CIPHERFILE_FS_CALL(nextEntry, ::readdir, folder); }
inline int closeListing(DIR* folder) noexcept { CIPHERFILE_FS_CALL(closeListing, ::closedir, folder); }

#undef CIPHERFILE_FS_CALL

// renameat(2) for flags 0 (RENAME_NOREPLACE and RENAME_EXCHANGE otherwise).
inline int renameAt(int fromDir, const char* from, int toDir, const char* to, unsigned flags = 0) noexcept {
    if (FileSystem* const f = detail::installed; __builtin_expect(f != nullptr, 0))
        return f->renameAt(fromDir, from, toDir, to, flags);
    return flags == 0 ? ::renameat(fromDir, from, toDir, to) : ::renameat2(fromDir, from, toDir, to, flags);
}

// ---- The steps that the machinery builds from them ---------------------------

// An unnamed file (O_TMPFILE) in the folder `dir`, private to its owner,
// and its name given, as the library's atomic write makes them, through
// this layer: -1 and false, with errno set, on failure (see
// unnamedFilesUnsupported in tool/hidden.hpp). Allocates nothing.
inline int openUnnamed(int dir) noexcept { return atomic_detail::openUnnamed<openAt>(dir); }

inline bool linkUnnamed(int fd, int dir, const char* name) noexcept {
    return atomic_detail::linkUnnamed<linkAt>(fd, dir, name);
}

}  // namespace fs
}  // namespace cipherfile
