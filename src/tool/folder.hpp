// SPDX-License-Identifier: MIT
// The folder of a run, opened once. Every file of the run (its input, its
// outputs, the checks of what their names hold, the journal and the moves)
// is reached through this one descriptor, so that renaming or replacing a
// parent folder during the run can neither move an output elsewhere nor
// split a pair across folders.
#pragma once

#include <cerrno>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cipherfile/fileio.hpp"
#include "cipherfile/naming.hpp"
#include "tool/flushes.hpp"
#include "tool/fs.hpp"
#include "tool/proven.hpp"

namespace cipherfile {

class Folder {
public:
    Folder() = default;

    // A folder that may be searched and written but not read is opened
    // O_PATH: enough for the *at calls, not for fsync (see flush).
    static Folder open(const std::string& path) {
        Folder f;
        f.path_ = path;
        f.fd_ = Fd(fs::openAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!f.fd_ && errno == EACCES) {
            f.fd_ = Fd(fs::openAt(AT_FDCWD, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            f.pathOnly_ = static_cast<bool>(f.fd_);
        }
        if (!f.fd_) f.error_ = errno;
        else if (fs::fstat(f.fd_.get(), &f.st_) != 0) f.error_ = errno, f.fd_ = Fd();
        return f;
    }

    static Folder ofPath(const std::string& path) { return open(splitPath(path).folder); }

    explicit operator bool() const noexcept { return static_cast<bool>(fd_); }
    int fd() const noexcept { return fd_.get(); }
    int error() const noexcept { return error_; }  // errno of a folder that could not be opened
    const std::string& path() const noexcept { return path_; }

    bool sameAs(const Folder& other) const noexcept {
        return fd_ && other.fd_ && sameFile(st_, other.st_);
    }

    // Puts the folder's entries on disk. A folder opened O_PATH cannot be
    // flushed itself: the file system that holds it is, through a file in
    // it.
    bool flush(int fileInIt = -1) const noexcept {
        if (!pathOnly_) return flushes::file(fd_.get());
        return fileInIt >= 0 && flushes::fileSystem(fileInIt);
    }

private:
    Fd fd_;
    std::string path_;
    struct stat st_ {};
    bool pathOnly_ = false;
    int error_ = 0;
};

// The entries of the folder `dir`, read through a descriptor of their own
// (reading moves a descriptor's position); none where the folder cannot be
// read.
class Listing {
public:
    explicit Listing(int dir) noexcept {
        const int fd = fs::openAt(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0 && (entries_ = fs::listFolder(fd)) == nullptr) ::close(fd);
    }
    ~Listing() {
        if (entries_) fs::closeListing(entries_);
    }
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;

    explicit operator bool() const noexcept { return entries_ != nullptr; }
    // The next entry's name, or nullptr after the last.
    const char* next() noexcept {
        const dirent* e = entries_ ? fs::nextEntry(entries_) : nullptr;
        return e ? e->d_name : nullptr;
    }

private:
    DIR* entries_ = nullptr;
};

}  // namespace cipherfile
