// SPDX-License-Identifier: MIT
// Staged outputs: each output is written whole into an unnamed file in its
// target's folder (O_TMPFILE), which no other process can see and which the
// kernel removes however the process ends, and is named only by a commit
// (commit.hpp). Where the file system has no unnamed files, a hidden named
// one stands in, private to its owner until it is placed and removed if the
// run ends first.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "cipherfile/atomic.hpp"
#include "cipherfile/fileio.hpp"
#include "tool/flushes.hpp"
#include "tool/folder.hpp"
#include "tool/fs.hpp"
#include "tool/hidden.hpp"
#include "tool/proven.hpp"
#include "tool/record.hpp"
#include "tool/signals.hpp"
#include "tool/spelling.hpp"

namespace cipherfile {

// Whether the name may be replaced as fopen "wb" would (see the library's
// atomic_detail::checkReplaceable), looked at through the programs' layer
// of calls. 0, or the errno of the refusal; what the name holds is given
// back in `seen` (st_ino 0 when absent). Allocates nothing.
inline int checkReplaceable(int dir, const std::string& name, struct stat& seen) noexcept {
    return atomic_detail::checkReplaceable<fs::fstatAt, fs::faccessAt>(dir, name, seen);
}

// ---- Permission bits --------------------------------------------------------

// Read once, at start-up, before any thread: later calls return that value.
inline mode_t processUmask() noexcept {
    static const mode_t mask = currentUmask();
    return mask;
}

// An output is never more visible than its source: the source's rwx bits,
// with owner read and write added (so that the next run may replace it),
// under the umask; never set-user-ID, set-group-ID or sticky.
inline mode_t outputModeFrom(mode_t source) noexcept { return ((source & 0777) | 0600) & ~processUmask(); }

// What fopen "wb" gives a new file.
inline mode_t newFileMode() noexcept { return 0666 & ~processUmask(); }

// The group of a staged file that has no source (a key file, a
// whole-buffer write): the one it was created with.
constexpr gid_t kNoSourceGroup = static_cast<gid_t>(-1);

// Gives a staged file its bits, and nothing more: no group and no ACL entry
// may read it that could not read its source. The folder's default ACL has
// given the new file an access ACL, whose entries the bits would let in:
// that ACL goes first (POSIX ACLs; where the file system has none, nothing
// goes). A setgid folder, or a user whose group is not the source's, has
// given it another group than the source's: it takes the source's group,
// and where it may not (the user is not in that group; some FUSE file
// systems refuse every chown), its group bits go instead, without a word.
// Where the file system keeps no bits, fchmod's refusal (ENOSYS on
// fusefat) is no failure either. 0, or the errno to report.
inline int limitAccess(int fd, mode_t mode, gid_t sourceGroup) noexcept {
    if (fs::fremovexattr(fd, "system.posix_acl_access") != 0 && errno != ENODATA && errno != EOPNOTSUPP &&
        errno != ENOSYS)
        return errno;
    if (sourceGroup != kNoSourceGroup) {
        struct stat st {};
        if (fs::fstat(fd, &st) != 0) return errno;
        if (st.st_gid != sourceGroup && fs::fchown(fd, static_cast<uid_t>(-1), sourceGroup) != 0) mode &= ~mode_t{070};
    }
    if (fs::fchmod(fd, mode) != 0 && errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
    return 0;
}

// Where a run announces a hidden file before it creates it, so that the
// next run can remove it if this one is killed (journal.hpp).
class HiddenFileLog {
public:
    virtual bool willCreate(const std::string& name) noexcept = 0;

protected:
    ~HiddenFileLog() = default;
};

namespace staging_detail {

// The name of a staged file on a file system without O_TMPFILE, removed if
// the run ends first.
class NamedTemporary final : public Undoable {
public:
    NamedTemporary(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
    ~NamedTemporary() { remove(); }
    void undoNow() noexcept override { remove(); }
    const std::string& name() const noexcept { return name_; }
    void keep() noexcept { name_.clear(); }  // the name now belongs to a placed file

private:
    void remove() noexcept {
        if (!name_.empty()) fs::unlinkAt(dir_, name_.c_str());
        name_.clear();
    }
    int dir_;
    std::string name_;
};

}  // namespace staging_detail

// ---- The staged file --------------------------------------------------------

class StagedFile {
public:
    StagedFile() = default;
    StagedFile(StagedFile&&) noexcept = default;
    StagedFile& operator=(StagedFile&&) noexcept = default;

    // An output for `name` in `folder` (shown as `path`), to be given `mode`
    // when it is placed, for the group of its source (see limitAccess).
    // Refuses what fopen "wb" would refuse, without opening the target.
    static StagedFile create(const Folder& folder, const std::string& path, mode_t mode, WriteResult& result,
                             HiddenFileLog* log = nullptr, gid_t sourceGroup = kNoSourceGroup) {
        StagedFile f;
        f.sourceGroup_ = sourceGroup;
        result = f.open(folder, path, mode, log);
        return f;
    }

    // The same for a path, with a folder of its own: for the library's
    // whole-buffer writes and the tests.
    static StagedFile create(const std::string& path, Permissions permissions, WriteResult& result) {
        StagedFile f;
        f.ownFolder_ = std::make_unique<Folder>(Folder::ofPath(path));
        const std::string name = splitPath(path).name;
        const mode_t mode = permissions == Permissions::OwnerOnly ? kKeyFileMode
                            : *f.ownFolder_ && isEntryName(name) ? modeForReplacing(f.ownFolder_->fd(), name, processUmask())
                                                                 : newFileMode();
        result = f.open(*f.ownFolder_, path, mode, nullptr);
        return f;
    }

    // Appends bytes; the first failure sticks. Writeback of what was written
    // starts a few MiB behind, so that the final flush waits only for the
    // tail, and the dirty pages never pile up.
    WriteResult write(const unsigned char* data, std::size_t length) {
        std::size_t done = 0;
        while (status_ && done < length) {
            const ssize_t n = fs::write(file_.get(), data + done, std::min(length - done, kIoPiece));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) status_ = {WriteResult::WriteFailed, n < 0 ? errno : ENOSPC};
            else done += static_cast<std::size_t>(n);
        }
        written_ += done;
        writeBack();
        dropReplacedPages();
        return status_;
    }

    // Gives the unnamed file its record (origin.hpp) before it is named, so
    // that no name ever shows it without one; the commit then flushes the
    // file whole. A file system without user attributes takes none, and the
    // file is placed without it; any other failure fails the output.
    WriteResult record(const std::string& value) {
        if (!status_) return status_;
        if (fs::fsetxattr(file_.get(), kOriginAttribute, value.data(), value.size(), 0) == 0) recorded_ = true;
        else if (errno != ENOTSUP && errno != EOPNOTSUPP) status_ = {WriteResult::WriteFailed, errno};
        return status_;
    }

    // The end of the writing: every byte written back and waited for, so
    // that the commit's own flush of the file is one journal commit.
    WriteResult flush() {
        if (status_ && !flushes::writtenBack(file_.get())) status_ = {WriteResult::WriteFailed, errno};
        return status_;
    }

    // A second descriptor of the same file, for reading back what was
    // written, whatever its name holds later (see readerOf).
    Fd reader() const { return readerOf(file_.get()); }

    const std::string& path() const noexcept { return path_; }
    const std::string& name() const noexcept { return name_; }
    const Folder* ownFolder() const noexcept { return ownFolder_.get(); }
    const WriteResult& status() const noexcept { return status_; }

private:
    friend class Commit;

    static constexpr std::uint64_t kWriteBackStep = std::uint64_t{4} << 20;
    static constexpr std::uint64_t kWaitBehind = std::uint64_t{8} << 20;
    static constexpr std::uint64_t kDropStep = std::uint64_t{16} << 20;

    WriteResult open(const Folder& folder, const std::string& path, mode_t mode, HiddenFileLog* log) {
        path_ = path;
        name_ = splitPath(path).name;
        mode_ = mode;
        if (!isEntryName(name_)) return status_ = {WriteResult::OpenFailed, EISDIR};
        if (!folder) return status_ = {WriteResult::OpenFailed, folder.error()};
        dir_ = folder.fd();
        struct stat st {};
        if (const int refused = checkReplaceable(dir_, name_, st)) return status_ = {WriteResult::OpenFailed, refused};
        if (st.st_ino != 0) useTheFoldersSpelling(st);
        if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) >= kLargeBuffer) openReplaced(st);

        // Private to the owner until the commit gives the file its bits.
        file_ = Fd(fs::openUnnamed(dir_));
        if (!file_ && unnamedFilesUnsupported(errno)) {
            for (int attempt = 0; attempt < 100 && !file_; ++attempt) {
                std::string hidden = hiddenName();
                if (log && !log->willCreate(hidden)) return status_ = {WriteResult::OpenFailed, errno};
                file_ = Fd(fs::openAt(dir_, hidden.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
                if (file_) temporary_ = std::make_unique<staging_detail::NamedTemporary>(dir_, std::move(hidden));
                else if (errno != EEXIST) break;
            }
        }
        if (!file_) return status_ = {WriteResult::OpenFailed, errno};
        struct stat own {};
        if (fs::fstat(file_.get(), &own) != 0) return status_ = {WriteResult::OpenFailed, errno};
        inode_ = own.st_ino;
        return status_;
    }

    // A file to replace that the folder lists in another case is replaced
    // under that spelling (spelling.hpp).
    void useTheFoldersSpelling(const struct stat& seen) {
        std::string listed = spellingInFolder(dir_, name_, seen);
        if (listed == name_) return;
        lookUpAgain(dir_, listed);
        ownSpelling_ = std::move(name_);
        name_ = std::move(listed);
    }

    void writeBack() {
        if (!status_ || written_ < startedUpTo_ + kWriteBackStep) return;
        if (!flushes::range(file_.get(), startedUpTo_, written_ - startedUpTo_, SYNC_FILE_RANGE_WRITE)) {
            status_ = {WriteResult::WriteFailed, errno};
            return;
        }
        startedUpTo_ = written_;
        if (startedUpTo_ >= waitedUpTo_ + kWaitBehind + kWriteBackStep) {
            const std::uint64_t upTo = startedUpTo_ - kWaitBehind;
            if (!flushes::range(file_.get(), waitedUpTo_, upTo - waitedUpTo_,
                                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER))
                status_ = {WriteResult::WriteFailed, errno};
            waitedUpTo_ = upTo;
        }
    }

    // The file that the output will replace stays on disk until then, but
    // its cached pages go as the output grows: the new file's page cache
    // takes the memory that they free instead of memory that has not been
    // used for a while, which costs far more to hand out on a virtual
    // machine. It is opened read-only, never through a symbolic link, and
    // only if it is the very file that was looked at.
    void openReplaced(const struct stat& seen) {
        if (Reached old = openLookedAt(dir_, name_.c_str(), seen)) replaced_ = std::move(old.fd);
    }

    void dropReplacedPages() {
        if (!replaced_ || written_ + kDropStep <= dropped_) return;
        const std::uint64_t upTo = written_ + 2 * kDropStep;
        fs::fadvise(replaced_.get(), static_cast<off_t>(dropped_), static_cast<off_t>(upTo - dropped_),
                    POSIX_FADV_DONTNEED);
        dropped_ = upTo;
    }

    std::unique_ptr<Folder> ownFolder_;  // declared first: the rest may refer to it
    std::string path_;
    std::string name_;         // the target in the folder
    std::string ownSpelling_;  // the run's spelling of it, where the folder lists it in another case
    int dir_ = -1;  // the run's folder, which outlives its staged files
    Fd file_;
    mode_t mode_ = 0600;
    gid_t sourceGroup_ = kNoSourceGroup;
    ino_t inode_ = 0;
    bool recorded_ = false;
    std::unique_ptr<staging_detail::NamedTemporary> temporary_;
    WriteResult status_;
    Fd replaced_;
    std::uint64_t written_ = 0;
    std::uint64_t startedUpTo_ = 0;
    std::uint64_t waitedUpTo_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace cipherfile
