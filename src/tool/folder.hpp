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

#include "cipherfile/atomic.hpp"
#include "cipherfile/fileio.hpp"
#include "cipherfile/naming.hpp"
#include "tool/flushes.hpp"
#include "tool/fs.hpp"
#include "tool/proven.hpp"

namespace cipherfile {

namespace folder_detail {

// The flushes of a folder, as flushes.hpp makes them.
inline int flushFile(int fd) noexcept { return flushes::file(fd) ? 0 : -1; }
inline int flushFileSystem(int fd) noexcept { return flushes::fileSystem(fd) ? 0 : -1; }

// The library's folder of a write, through the door.
using Opened = atomic_detail::FolderOf<fs::openAt, flushFile, flushFileSystem>;

}  // namespace folder_detail

class Folder {
public:
    Folder() = default;

    // A folder that may be searched and written but not read is opened
    // O_PATH: enough for the *at calls, not for fsync (see flush).
    static Folder open(const std::string& path) {
        Folder f;
        f.path_ = path;
        f.opened_ = folder_detail::Opened(path);
        if (!f.opened_) f.error_ = errno;
        else if (fs::fstat(f.opened_.fd(), &f.st_) != 0) f.error_ = errno, f.opened_ = folder_detail::Opened();
        return f;
    }

    static Folder ofPath(const std::string& path) { return open(splitPath(path).folder); }

    explicit operator bool() const noexcept { return static_cast<bool>(opened_); }
    int fd() const noexcept { return opened_.fd(); }
    int error() const noexcept { return error_; }  // errno of a folder that could not be opened
    const std::string& path() const noexcept { return path_; }

    bool sameAs(const Folder& other) const noexcept { return opened_ && other.opened_ && sameFile(st_, other.st_); }

    // Puts the folder's entries on disk. A folder opened O_PATH cannot be
    // flushed itself: the file system that holds it is, through a file in
    // it.
    bool flush(int fileInIt = -1) const noexcept { return opened_.flush(fileInIt); }

private:
    folder_detail::Opened opened_;
    std::string path_;
    struct stat st_ {};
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
