// SPDX-License-Identifier: MIT
// The recording implementation of the machinery's file system (tool/fs.hpp):
// hands every call on and writes one trace line for it, in the format that
// order.hpp reads (that of the fault library's trace mode). It can also play
// a file system without unnamed files, and a folder that may be written but
// not read, so that the machinery's other paths are traced too.
#pragma once

#include <cerrno>
#include <mutex>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "order.hpp"
#include "tool/fs.hpp"

namespace order {

// Sits between the caller and next_: a method typically makes the call first, then gives its
// outcome to record, directly or through the helpers recorded and named. There descriptors and
// folders become inode numbers in a Call, which line formats and which is appended to trace_ for
// trace to hand back. The methods share options_ and next_, both set at construction, and trace_,
// guarded by mutex_. An Installed object puts the recorder in force, so the recorder has to
// outlive it.
class Recorder final : public cipherfile::fs::FileSystem {
public:
    // Both limits are played in openAt alone, before next_ is asked; openDirectory goes on to
    // next_ whatever readableFolders says.
    struct Options {
        bool unnamedFiles = true;     // false: O_TMPFILE fails with EOPNOTSUPP
        bool readableFolders = true;  // false: a folder opened by path for reading gives EACCES
    };

    explicit Recorder(Options options, cipherfile::fs::FileSystem* next = nullptr)
        : options_(options), next_(next ? next : &real_) {}
    Recorder() : Recorder(Options{}) {}

    // Installed for its lifetime.
    struct Installed {
        // Installing does not chain to the implementation displaced: calls still go to the next_
        // given at construction, and the old one is kept only to be put back. Nested Installed
        // objects must end in reverse order, or a recorder whose turn is over is put back.
        explicit Installed(Recorder& r) : previous(cipherfile::fs::install(&r)) {}
        ~Installed() { cipherfile::fs::install(previous); }
        cipherfile::fs::FileSystem* previous;
    };

    // Copies under the lock, so it can be called while other threads still record.
    std::string trace() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return trace_;
    }

    int openAt(int dir, const char* name, int flags, mode_t mode) noexcept override {
        int r;
        // On Linux O_TMPFILE contains the O_DIRECTORY bit, so the whole mask is compared; testing
        // for any common bit would refuse ordinary folder opens too.
        if (!options_.unnamedFiles && (flags & O_TMPFILE) == O_TMPFILE) {
            r = -1;
            errno = EOPNOTSUPP;
        } else if (!options_.readableFolders && dir == AT_FDCWD && (flags & O_DIRECTORY) && !(flags & O_PATH)) {
            r = -1;
            errno = EACCES;
        } else {
            r = next_->openAt(dir, name, flags, mode);
        }
        // The new descriptor is both result and fd, so a successful open is traced with the inode
        // and type of what it opened. With r = -1 the file is 0 and the type '-'.
        record(dir == AT_FDCWD ? "open" : "openat", r, r, dir, name, 0, nullptr, 0, 0, static_cast<unsigned long>(flags));
        return r;
    }
    ssize_t write(int fd, const void* data, std::size_t length) noexcept override {
        const ssize_t r = next_->write(fd, data, length);
        // The requested length takes the flags slot, and r only decides between success and
        // failure: a write of 100 out of 4096 bytes is traced as ok with 4096.
        record("write", r, fd, 0, nullptr, 0, nullptr, 0, 0, length);
        return r;
    }
    int fdatasync(int fd) noexcept override { return recorded("fdatasync", next_->fdatasync(fd), fd, 0); }
    int fsync(int fd) noexcept override { return recorded("fsync", next_->fsync(fd), fd, 0); }
    int syncfs(int fd) noexcept override { return recorded("syncfs", next_->syncfs(fd), fd, 0); }
    int syncFileRange(int fd, off_t from, off_t length, unsigned flags) noexcept override {
        return recorded("sync_file_range", next_->syncFileRange(fd, from, length, flags), fd, flags);
    }
    int linkAt(int fromDir, const char* from, int toDir, const char* to, int flags) noexcept override {
        const int r = next_->linkAt(fromDir, from, toDir, to, flags);
        record("linkat", r, -1, fromDir, from, toDir, to, inodeAt(toDir, to), inodeAt(fromDir, from),
               static_cast<unsigned long>(flags));
        return r;
    }
    int renameAt(int fromDir, const char* from, int toDir, const char* to, unsigned flags) noexcept override {
        const int r = next_->renameAt(fromDir, from, toDir, to, flags);
        // Looked up after the move: a successful plain rename normally gives the moved file in at
        // and 0 in at2, as the old name is gone. With RENAME_EXCHANGE at2 is the file swapped out.
        record(flags ? "renameat2" : "renameat", r, -1, fromDir, from, toDir, to, inodeAt(toDir, to),
               inodeAt(fromDir, from), flags);
        return r;
    }
    int unlinkAt(int dir, const char* name, int flags) noexcept override {
        // Has to come before the call: once the name is removed, the lookup would give 0.
        const unsigned long long was = inodeAt(dir, name);
        const int r = next_->unlinkAt(dir, name, flags);
        record("unlinkat", r, -1, dir, name, 0, nullptr, was, 0, static_cast<unsigned long>(flags));
        return r;
    }
    int fchmod(int fd, mode_t mode) noexcept override { return recorded("fchmod", next_->fchmod(fd, mode), fd, mode); }
    int flock(int fd, int operation) noexcept override {
        return recorded("flock", next_->flock(fd, operation), fd, static_cast<unsigned long>(operation));
    }
    // The looks: recorded too, so that a trace shows every call of a run.
    int fstat(int fd, struct stat* st) noexcept override { return recorded("fstat", next_->fstat(fd, st), fd, 0); }
    int fstatAt(int dir, const char* name, struct stat* st, int flags) noexcept override {
        return named("fstatat", next_->fstatAt(dir, name, st, flags), dir, name, flags);
    }
    int fstatfs(int fd, struct statfs* st) noexcept override { return recorded("fstatfs", next_->fstatfs(fd, st), fd, 0); }
    DIR* openDirectory(const char* path) noexcept override {
        DIR* d = next_->openDirectory(path);
        record("opendir", d ? 0 : -1, -1, AT_FDCWD, path, 0, nullptr, 0, 0, 0);
        return d;
    }
    int statx(int dir, const char* name, int flags, unsigned mask, struct statx* st) noexcept override {
        return named("statx", next_->statx(dir, name, flags, mask, st), dir, name, static_cast<unsigned long>(flags));
    }
    int nameToHandleAt(int dir, const char* name, file_handle* handle, int* mount, int flags) noexcept override {
        return named("name_to_handle_at", next_->nameToHandleAt(dir, name, handle, mount, flags), dir, name,
                     static_cast<unsigned long>(flags));
    }
    int faccessAt(int dir, const char* name, int mode, int flags) noexcept override {
        // The access mode asked for takes the flags slot; flags itself is not traced.
        return named("faccessat", next_->faccessAt(dir, name, mode, flags), dir, name, static_cast<unsigned long>(mode));
    }
    ssize_t read(int fd, void* into, std::size_t length) noexcept override {
        const ssize_t r = next_->read(fd, into, length);
        record("read", r, fd, 0, nullptr, 0, nullptr, 0, 0, length);
        return r;
    }
    ssize_t pread(int fd, void* into, std::size_t length, off_t at) noexcept override {
        const ssize_t r = next_->pread(fd, into, length, at);
        record("pread", r, fd, 0, nullptr, 0, nullptr, 0, 0, length);
        return r;
    }
    int fchown(int fd, uid_t owner, gid_t group) noexcept override {
        return recorded("fchown", next_->fchown(fd, owner, group), fd, 0);
    }
    ssize_t fgetxattr(int fd, const char* name, void* value, std::size_t size) noexcept override {
        const ssize_t r = next_->fgetxattr(fd, name, value, size);
        record("fgetxattr", r, fd, 0, nullptr, 0, nullptr, 0, 0, 0);
        return r;
    }
    int fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags) noexcept override {
        return recorded("fsetxattr", next_->fsetxattr(fd, name, value, size, flags), fd, static_cast<unsigned long>(flags));
    }
    int fremovexattr(int fd, const char* name) noexcept override {
        return recorded("fremovexattr", next_->fremovexattr(fd, name), fd, 0);
    }
    int fadvise(int fd, off_t from, off_t length, int advice) noexcept override {
        const int r = next_->fadvise(fd, from, length, advice);
        // An error number returned directly, as posix_fadvise does, is positive and would count as
        // success in record. The trace therefore gets -1, while the caller still gets r.
        recorded("fadvise", r == 0 ? 0 : -1, fd, static_cast<unsigned long>(advice));
        return r;
    }
    DIR* listFolder(int fd) noexcept override {
        char type;
        const unsigned long long folder = inodeOf(fd, type);  // before the stream owns it
        DIR* d = next_->listFolder(fd);
        record("fdopendir", d ? 0 : -1, -1, 0, nullptr, 0, nullptr, folder, 0, 0);
        return d;
    }
    dirent* nextEntry(DIR* folder) noexcept override {
        dirent* e = next_->nextEntry(folder);
        // Only an entry gets a line; a null result, at the end of the listing or on an error, is
        // returned without one.
        if (e) record("readdir", 0, ::dirfd(folder), 0, nullptr, 0, nullptr, 0, 0, 0);
        return e;
    }
    int closeListing(DIR* folder) noexcept override { return next_->closeListing(folder); }

private:
    // Asks the kernel directly instead of next_, so the recorder's own looks neither show up in
    // the trace nor meet what a lower layer plays. Gives 0 and '-' when there is no usable
    // descriptor.
    static unsigned long long inodeOf(int fd, char& type) noexcept {
        struct stat st {};
        type = '-';
        if (fd < 0 || ::fstat(fd, &st) != 0) return 0;
        type = S_ISREG(st.st_mode) ? 'f' : S_ISDIR(st.st_mode) ? 'd' : 'o';
        return st.st_ino;
    }
    // A symbolic link yields its own inode, not its target's. 0 means that nothing was found under
    // the name.
    static unsigned long long inodeAt(int dir, const char* name) noexcept {
        struct stat st {};
        if (!name || !*name || ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
        return st.st_ino;
    }
    // AT_FDCWD is not an open descriptor, so "." is looked up in its place. The result is the
    // folder a relative name starts from, not its parent: for "a/b" it is the inode of the
    // starting folder, not of a.
    static unsigned long long folderInode(int dir) noexcept {
        char type;
        return dir == AT_FDCWD ? inodeAt(AT_FDCWD, ".") : inodeOf(dir, type);
    }

    int named(const char* call, int r, int dir, const char* name, unsigned long flags) noexcept {
        record(call, r, -1, dir, name, 0, nullptr, 0, 0, flags);
        return r;
    }

    // Callers make the file system call inside the argument for r, so it has finished before this
    // body records it.
    int recorded(const char* call, int r, int fd, unsigned long flags) noexcept {
        record(call, r, fd, 0, nullptr, 0, nullptr, 0, 0, flags);
        return r;
    }

    void record(const char* call, long result, int fd, int dir, const char* name, int dir2, const char* name2,
                unsigned long long at, unsigned long long at2, unsigned long flags) noexcept {
        // The inode lookups and the formatting below may change errno, which the caller may still
        // want to read.
        const int saved = errno;
        // Building the text can throw, and an exception leaving a noexcept function would end the
        // program; the line is dropped instead.
        try {
            Call c;
            c.call = call;
            c.ok = result >= 0;
            c.file = inodeOf(fd, c.type);
            if (name) c.dir = folderInode(dir), c.name = name;
            if (name2) c.dir2 = folderInode(dir2), c.name2 = name2;
            c.at = at;
            c.at2 = at2;
            c.flags = flags;
            const std::string text = line(c);
            // Only the append is locked. Lines from different threads stay whole, but stand in the
            // order in which they got the lock, which may differ from the order of the calls.
            std::lock_guard<std::mutex> hold(mutex_);
            trace_ += text;
        } catch (...) {
        }
        errno = saved;
    }

    Options options_;
    cipherfile::fs::FileSystem real_;
    // Not owned, and may point at this object's own real_; the mutex member keeps the class from
    // being copied, so that pointer stays valid.
    cipherfile::fs::FileSystem* next_;
    mutable std::mutex mutex_;
    std::string trace_;
};

}  // namespace order
