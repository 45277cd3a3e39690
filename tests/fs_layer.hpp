// SPDX-License-Identifier: MIT
// A layer of the machinery's file system (tool/fs.hpp) that hands every
// call on to the next one: a test's implementation derives from it and
// overrides only what it changes, and so stacks on whatever was installed
// before it (a recorder, a crash model) without bypassing it.
#pragma once

#include "tool/fs.hpp"

namespace fstest {

// Passes file system calls along a chain of FileSystem objects linked by next_, leaving arguments
// and results as they are. With no next given, the chain ends in the object's own real_. A derived
// class changes a call by overriding its method, and reaches the rest of the chain through next_
// or the Layer method it replaced. Nothing runs after a forwarded call returns, so the errno it
// set still stands for the caller. A virtual method added to FileSystem needs a forwarder here
// too, or the base version runs and next_ is passed by.
class Layer : public cipherfile::fs::FileSystem {
public:
    // The calls go on to `next` (nullptr: the real ones).
    explicit Layer(cipherfile::fs::FileSystem* next = nullptr) : next_(next ? next : &real_) {}
    // A copy's next_ could still point at the real_ inside the object it was copied from, and
    // would dangle once that object is gone. Declaring this also leaves the class without an
    // implicit move.
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    int openAt(int dir, const char* name, int flags, mode_t mode) noexcept override { return next_->openAt(dir, name, flags, mode); }
    ssize_t write(int fd, const void* data, std::size_t length) noexcept override { return next_->write(fd, data, length); }
    int fdatasync(int fd) noexcept override { return next_->fdatasync(fd); }
    int fsync(int fd) noexcept override { return next_->fsync(fd); }
    int syncfs(int fd) noexcept override { return next_->syncfs(fd); }
    int syncFileRange(int fd, off_t from, off_t length, unsigned flags) noexcept override { return next_->syncFileRange(fd, from, length, flags); }
    int linkAt(int fromDir, const char* from, int toDir, const char* to, int flags) noexcept override { return next_->linkAt(fromDir, from, toDir, to, flags); }
    int renameAt(int fromDir, const char* from, int toDir, const char* to, unsigned flags) noexcept override { return next_->renameAt(fromDir, from, toDir, to, flags); }
    int unlinkAt(int dir, const char* name, int flags) noexcept override { return next_->unlinkAt(dir, name, flags); }
    int mkdirAt(int dir, const char* name, mode_t mode) noexcept override { return next_->mkdirAt(dir, name, mode); }
    int fchmod(int fd, mode_t mode) noexcept override { return next_->fchmod(fd, mode); }
    int flock(int fd, int operation) noexcept override { return next_->flock(fd, operation); }
    int fstat(int fd, struct stat* st) noexcept override { return next_->fstat(fd, st); }
    int fstatAt(int dir, const char* name, struct stat* st, int flags) noexcept override { return next_->fstatAt(dir, name, st, flags); }
    int fstatfs(int fd, struct statfs* st) noexcept override { return next_->fstatfs(fd, st); }
    DIR* openDirectory(const char* path) noexcept override { return next_->openDirectory(path); }
    int statx(int dir, const char* name, int flags, unsigned mask, struct statx* st) noexcept override { return next_->statx(dir, name, flags, mask, st); }
    int nameToHandleAt(int dir, const char* name, file_handle* handle, int* mount, int flags) noexcept override { return next_->nameToHandleAt(dir, name, handle, mount, flags); }
    int faccessAt(int dir, const char* name, int mode, int flags) noexcept override { return next_->faccessAt(dir, name, mode, flags); }
    ssize_t read(int fd, void* into, std::size_t length) noexcept override { return next_->read(fd, into, length); }
    ssize_t pread(int fd, void* into, std::size_t length, off_t at) noexcept override { return next_->pread(fd, into, length, at); }
    int fchown(int fd, uid_t owner, gid_t group) noexcept override { return next_->fchown(fd, owner, group); }
    ssize_t fgetxattr(int fd, const char* name, void* value, std::size_t size) noexcept override { return next_->fgetxattr(fd, name, value, size); }
    int fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags) noexcept override { return next_->fsetxattr(fd, name, value, size, flags); }
    int fremovexattr(int fd, const char* name) noexcept override { return next_->fremovexattr(fd, name); }
    int fadvise(int fd, off_t from, off_t length, int advice) noexcept override { return next_->fadvise(fd, from, length, advice); }
    // The stream that comes back is later given to nextEntry and closeListing, which go down the
    // same chain. A derived class that hands out a stream of its own has to override those as
    // well.
    DIR* listFolder(int fd) noexcept override { return next_->listFolder(fd); }
    dirent* nextEntry(DIR* folder) noexcept override { return next_->nextEntry(folder); }
    int closeListing(DIR* folder) noexcept override { return next_->closeListing(folder); }

protected:
    cipherfile::fs::FileSystem real_;
    // Not owned: nothing here deletes it, so an object passed in has to outlive this one. The
    // constructor never leaves it null, which is why the forwarders use it unchecked.
    cipherfile::fs::FileSystem* next_;
};

}  // namespace fstest
