// SPDX-License-Identifier: MIT
// The journal of a run on one stem: its life.
//
// A run takes its stem's journal at its start: an unnamed file, locked with
// flock before it gets the journal's name in the folder (O_TMPFILE, flock,
// linkat), so that a journal without a lock is always a dead run's. Before
// any name of an output changes, the run appends what it is about to do
// (journal_format.hpp) and flushes it. A run that ends removes its journal.
//
// A journal that exists with no lock on it is hot: its run was killed, or
// the power failed. The next run on the stem takes its lock, undoes it (or
// finishes it when every output was already in place: settle.hpp), removes
// the hidden files it left and the journal, and only then does its own
// work. Every step of that is repeatable, so a crash during recovery is
// recovered again. A journal that this run cannot read, or may not act on,
// is refused: nothing that it names is touched, and it stays until the user
// removes it.
//
// Where the file system has no unnamed files, the journal is first made
// under a hidden name of its own: the journal's name, "-" and 16 random
// hexadecimal digits. A run killed before that name goes leaves it; the
// next run on the stem there removes every such file that no live run
// holds locked.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cipherfile/fileio.hpp"
#include "tool/flushes.hpp"
#include "tool/folder.hpp"
#include "tool/fs.hpp"
#include "tool/hidden.hpp"
#include "tool/identify.hpp"
#include "tool/journal_format.hpp"
#include "tool/proven.hpp"
#include "tool/settle.hpp"
#include "tool/signals.hpp"
#include "tool/staging.hpp"
#include "tool/stemlock.hpp"

namespace cipherfile {

// The longest journal that a run reads: a run writes a few lines.
constexpr std::size_t kJournalMax = std::size_t{1} << 20;

class Journal final : public Undoable, public HiddenFileLog {
public:
    Journal() = default;
    ~Journal() { release(); }

    // Takes the stem's lock in `folder` for a run that places `outputs`
    // files, recovering a dead run's journal first. Where the folder cannot
    // be written the run goes on without a journal of its own (its outputs
    // will fail with their own messages), after recovering or refusing
    // what is there, as inspect() does. 0, or the errno to report:
    // EAGAIN when a live run kept the lock past the wait, EACCES for a
    // journal that this run may not act on.
    int acquire(const Folder& folder, const std::string& stemName, int outputs) {
        return acquire(folder, stemName, outputs, deadlineIn(kLockWaitSeconds));
    }

    // The same, waiting for a live run only until `deadline` (of
    // deadlineIn), so that the waits of one run share one bound.
    int acquire(const Folder& folder, const std::string& stemName, int outputs, double deadline) {
        of(folder, stemName);
        bool roomMade = false;
        for (;;) {
            stopIfSignalled();
            if (!file_) {
                const int error = createOwn(outputs, deadline);
                if (error == EACCES || error == EROFS || error == EPERM) return inspectUntil(deadline);
                // A full disk: a dead run's journal is recovered first, which
                // frees what it left, and the journal tried once more.
                if ((error == ENOSPC || error == EDQUOT) && !roomMade) {
                    roomMade = true;
                    if (const int r = inspectUntil(deadline)) return r;
                    continue;
                }
                if (error == EEXIST) {
                    if (const int r = takeOver(deadline)) return r;
                    continue;
                }
                if (error) return error;
            }
            if (linkOwn()) {
                // Where journals are made under their names, what dead runs
                // of an earlier kind left under hidden ones goes too.
                if (byName_) sweepTemporaries();
                return 0;
            }
            if (errno != EEXIST) return errno;
            const int r = takeOver(deadline);
            if (r != 0) {
                file_ = Fd();
                return r;
            }
        }
    }

    // For a folder that the run only reads from: recovers a dead run's
    // journal there if it may, waits for a live one, holds nothing.
    int inspect(const Folder& folder, const std::string& stemName) {
        return inspect(folder, stemName, deadlineIn(kLockWaitSeconds));
    }

    int inspect(const Folder& folder, const std::string& stemName, double deadline) {
        of(folder, stemName);
        return inspectUntil(deadline);
    }

    // The moment `seconds` from now, as the waits count time.
    static double deadlineIn(double seconds) noexcept { return lock_detail::deadlineIn(seconds); }

    bool held() const noexcept { return named_; }
    int fd() const noexcept { return file_.get(); }

    // Appends lines; they count once sync() has returned.
    bool append(const std::string& lines) noexcept {
        std::size_t done = 0;
        while (done < lines.size()) {
            const ssize_t n = fs::write(file_.get(), lines.data() + done, lines.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Written back without waiting for the file system's journal, so that
    // a later flush of another file carries these lines in the same journal
    // commit; sync() then has nothing left to wait for.
    bool writeBack() noexcept { return flushes::writtenBack(file_.get()); }

    bool sync() noexcept { return flushes::data(file_.get()); }

    // A hidden file of the fallback, recorded and flushed before it exists.
    // The journal's own name goes on disk first, once: a hidden file whose
    // name outlived a crash that the journal's did not would be nobody's.
    bool willCreate(const std::string& name) noexcept override {
        if (!named_) return true;
        if (!nameOnDisk_) {
            if (folder_ && !folder_->flush(file_.get())) return false;
            nameOnDisk_ = true;
        }
        std::string line;
        journal_detail::appendLine(line, "temp " + name);
        return append(line) && sync();
    }

    // What `target` holds is about to go aside by a plain rename, which
    // a power cut may tear (recovery.hpp): recorded and flushed first.
    bool willMoveAside(const std::string& target) noexcept {
        if (!named_) return true;
        std::string hex, line;
        appendHex(hex, reinterpret_cast<const unsigned char*>(target.data()), target.size());
        journal_detail::appendLine(line, "aside " + hex);
        return append(line) && sync();
    }

    // The journal stays for the next run: what it describes could not all
    // be undone or finished.
    void keep() noexcept { keep_ = true; }

    // The run is over: the journal goes, and the lock with it.
    void release() noexcept {
        if (named_ && !keep_) removeOwn();
        named_ = false;
        file_ = Fd();
    }

    void undoNow() noexcept override { release(); }

private:
    // The journal of `stemName` in `folder`.
    void of(const Folder& folder, const std::string& stemName) {
        dir_ = folder.fd();
        folder_ = &folder;
        stem_ = stemName;
        name_ = journalName(stemName);
    }

    std::string header(int outputs) const { return journalHeader(outputs); }

    // An unnamed, locked file holding the header.
    int createOwn(int outputs, double deadline) {
        file_ = Fd(fs::openUnnamed(dir_));
        if (!file_ && unnamedFilesUnsupported(errno)) return createNamed(outputs, deadline);
        if (!file_) return errno;
        if (!ownerOnly(file_.get()) || !lock_detail::lockNow(file_.get()) || !append(header(outputs))) return fail();
        return 0;
    }

    // 0600 whatever the umask: the next run trusts no journal of any other
    // mode. A file system without modes has nothing to set.
    static bool ownerOnly(int fd) noexcept {
        return fs::fchmod(fd, 0600) == 0 || errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS;
    }

    // Without unnamed files: made and locked under the journal's own name
    // while the folder's lock keeps other runs from looking, so that the
    // lock is on the very file that the name reaches (on some FUSE file
    // systems two names of one file are two files to the kernel's locks),
    // no other name is needed (FAT and exFAT have neither links nor
    // renames that refuse to replace), and nothing is left to remove
    // should the run die here: an unlocked journal is a dead run's, whose
    // empty or cut-short text says nothing. EEXIST: a journal is there.
    int createNamed(int outputs, double deadline) {
        const lock_detail::FolderLock making(dir_, LOCK_EX, deadline);
        if (making.timedOut()) return EAGAIN;
        file_ = Fd(fs::openAt(dir_, name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file_) return errno;
        if (!ownerOnly(file_.get()) || !lock_detail::lockNow(file_.get()) || !append(header(outputs))) {
            const int error = errno;
            fs::unlinkAt(dir_, name_.c_str());
            file_ = Fd();
            return error;
        }
        byName_ = true;
        return 0;
    }

    // Removes the hidden files of the journal that dead runs on the stem
    // left (killed before the name went): each one that no live run holds
    // locked, still under its name. Only where journals are made named
    // first, since only there are there such files, and after a dead run's
    // journal was recovered. A folder that cannot be read cannot be listed:
    // what is there stays.
    void sweepTemporaries() const noexcept {
        Listing folder(dir_);
        const std::string prefix = journalTemporaryPrefix(stem_);
        while (const char* name = folder.next()) {
            if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0 || std::strlen(name) != prefix.size() + 16)
                continue;
            struct stat seen {};
            if (lookAt(dir_, name, seen) != 0) continue;
            const Reached file = openLookedAt(dir_, name, seen);
            if (!file || !S_ISREG(file.st.st_mode) || file.st.st_uid != ::geteuid() || !lock_detail::lockNow(file.fd.get()))
                continue;
            if (stillNames(dir_, name, file.st)) fs::unlinkAt(dir_, name, 0);
        }
    }

    int fail() {
        const int error = errno;
        file_ = Fd();
        return error;
    }

    bool linkOwn() {
        named_ = byName_ || fs::linkUnnamed(file_.get(), dir_, name_.c_str());
        return named_;
    }

    int inspectUntil(double deadline) {
        for (;;) {
            stopIfSignalled();
            struct stat st {};
            if (lookAt(dir_, name_.c_str(), st) == ENOENT) return 0;
            const int r = takeOver(deadline);
            if (r != 0) return r;
        }
    }

    // What the journal's name holds: gone, a live run's (waited for until the
    // deadline), or a dead run's, recovered here. 0 to look again.
    int takeOver(double deadline) {
        Fd other;
        int tried = 0;  // the first try's errno
        {
            const lock_detail::FolderLock looking(dir_, LOCK_SH, deadline);
            if (looking.timedOut()) return EAGAIN;
            other = Fd(fs::openAt(dir_, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            if (!other) return errno == ENOENT ? 0 : errno == ELOOP ? EACCES : errno;
            tried = fs::flock(other.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
        }
        struct stat st {};
        if (fs::fstat(other.get(), &st) != 0) return errno;
        if (!S_ISREG(st.st_mode)) return EACCES;
        for (; tried != 0; tried = fs::flock(other.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : errno) {
            if (tried == EINTR) continue;
            if (tried != EWOULDBLOCK) return tried;
            if (lock_detail::monotonicNow() >= deadline) return EAGAIN;
            lock_detail::nap();
            stopIfSignalled();
            // The live run may have ended and removed its journal meanwhile.
            if (!stillNames(dir_, name_.c_str(), st)) return 0;
        }
        // Locked: still the journal under that name?
        if (!stillNames(dir_, name_.c_str(), st) || fs::fstat(other.get(), &st) != 0 || st.st_nlink == 0) return 0;
        if (st.st_uid != ::geteuid() || !madeByThisSystem(other.get(), st)) return EACCES;
        if (fs::faccessAt(dir_, ".", W_OK | X_OK, AT_EACCESS) != 0) return errno == EROFS ? EROFS : EACCES;
        std::string text;
        if (const int error = readAllOf(other.get(), kJournalMax, text)) return error == EFBIG ? EACCES : EIO;
        const JournalText p = parseJournal(text, stem_);
        if (!p.wellFormed) return EACCES;
        if (const int error = recover(p, other.get(), static_cast<std::uint64_t>(st.st_dev))) return error;
        if (fs::unlinkAt(dir_, name_.c_str(), 0) != 0 && errno != ENOENT) return errno;
        // A dead run may have left the journal's hidden file beside it (a
        // second name of the journal, locked with it until now).
        other = Fd();
        sweepTemporaries();
        return 0;
    }

    // Whether the journal (open as `fd`, `st` its status) is one that a run
    // of this system made: 0600, as every run makes its journal, where the
    // file system keeps modes; and one name, or two where the other is the
    // journal's own hidden file of a run killed before that went (which the
    // sweep then removes). A file of the user's that someone else may write
    // and has linked here is none.
    bool madeByThisSystem(int fd, const struct stat& st) const {
        const bool modesKept = !identify_detail::inodeNumbersUnstableAt(fd);
        if (modesKept && (st.st_mode & 07777) != 0600) return false;
        if (st.st_nlink == 1) return true;
        if (st.st_nlink != 2) return false;
        Listing folder(dir_);
        const std::string prefix = journalTemporaryPrefix(stem_);
        bool found = false;
        while (const char* name = folder.next()) {
            found = found || (std::strncmp(name, prefix.c_str(), prefix.size()) == 0 && stillNames(dir_, name, st));
        }
        return found;
    }

    // Finishes the dead run when all of its outputs were in place, else
    // undoes it, newest first; then removes its hidden files (recovery.hpp
    // says how). What was done is flushed before the journal may go; a
    // journal that must stay gives the errno to report.
    int recover(const JournalText& p, int journalFd, std::uint64_t dev) const {
        bool changed = false;
        int error = settle_detail::settle(dir_, p, dev, RecoveryMode::Decide, changed);
        if (changed && folder_ && !folder_->flush(journalFd) && !error) error = errno;
        return error;
    }

    // The journal's name goes, trying once more after a failure.
    void removeOwn() noexcept {
        if (fs::unlinkAt(dir_, name_.c_str()) != 0 && errno != ENOENT) fs::unlinkAt(dir_, name_.c_str());
    }

    int dir_ = -1;
    const Folder* folder_ = nullptr;
    bool nameOnDisk_ = false;  // the folder flushed since the journal got its name
    std::string stem_;
    std::string name_;
    Fd file_;
    bool byName_ = false;  // made under its name (createNamed)
    bool named_ = false;
    bool keep_ = false;
};

}  // namespace cipherfile
