// SPDX-License-Identifier: MIT
// All-or-nothing outputs.
//
// An output is first staged: written whole into an unnamed file in its
// target's folder (O_TMPFILE), which no other process can see and which the
// kernel removes however the process ends. A Commit then gives staged files
// their names, one after the other, under an exclusive lock on their folder.
// Every file that a name held before is kept aside under a hidden name until
// the Commit is finished, and put back when it is undone: explicitly, when
// the Commit goes out of scope unfinished, or when the process exits (the
// library ends the process on failures) before the run has succeeded.
// Signals that would end the process are held back from the first name
// change until the Commit is finished or undone, so that an interrupted run
// still ends with whole files.
#pragma once

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cipherfile/fileio.hpp"

namespace cipherfile {

struct WriteResult {
    enum Status { Ok, OpenFailed, WriteFailed };
    Status status = Ok;
    int error = 0;  // errno of the failing call
    explicit operator bool() const noexcept { return status == Ok; }
};

// How a new or replaced file's permission bits are chosen.
enum class Permissions {
    LikeFopen,  // a new file gets 0666 under the umask; a replaced regular file keeps its 0777 bits
    OwnerOnly,  // always 0600: for key files
};

// A path cut into its folder and its last component.
struct PathParts {
    std::string folder;
    std::string name;
};

inline PathParts splitPath(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Opens a folder for the *at calls and for flock (which needs a descriptor
// that is not O_PATH). A folder that may be searched but not read still
// works, without locking.
inline Fd openFolder(const std::string& folder) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir && errno == EACCES) dir = Fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return dir;
}

// An advisory lock on a folder, shared or exclusive, released with the
// object. Where the file system cannot lock, the run goes on unlocked: the
// lock only orders concurrent runs, it is not needed for a run of its own.
class FolderLock {
public:
    FolderLock() = default;
    FolderLock(Fd folder, int operation) : folder_(std::move(folder)) {
        if (!folder_) return;
        while (::flock(folder_.get(), operation) != 0) {
            if (errno != EINTR) {
                folder_ = Fd();
                return;
            }
        }
    }

private:
    Fd folder_;  // closing it releases the lock
};

// Shared locks on the folders of the given paths, taken together so that
// what is read under them comes from one commit of another run.
inline std::vector<FolderLock> lockFoldersShared(const std::vector<std::string>& paths) {
    std::vector<FolderLock> locks;
    std::vector<std::pair<dev_t, ino_t>> seen;
    for (const auto& path : paths) {
        Fd dir = openFolder(splitPath(path).folder);
        struct stat st {};
        if (!dir || ::fstat(dir.get(), &st) != 0) continue;
        const auto id = std::make_pair(st.st_dev, st.st_ino);
        if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
        seen.push_back(id);
        locks.emplace_back(std::move(dir), LOCK_SH);
    }
    return locks;
}

// Holds back, for its lifetime, every signal that would end the process,
// except those that the process raises against itself by faulting. Job
// control keeps working. Pending signals arrive when it ends.
class SignalBlock {
public:
    SignalBlock() {
        sigset_t set;
        ::sigfillset(&set);
        for (int s : {SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT, SIGCHLD, SIGWINCH, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP,
                      SIGSYS, SIGABRT})
            ::sigdelset(&set, s);
        ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;
    ~SignalBlock() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_;
};

// A write past the file-size limit then fails with EFBIG and is reported,
// instead of the kernel ending the process with SIGXFSZ and no message.
inline void reportFileSizeLimitAsWriteFailure() { ::signal(SIGXFSZ, SIG_IGN); }

namespace commit_detail {

// A hidden name for a file on its way in or out, unique in its folder.
inline std::string hiddenName() {
    unsigned char random[8] = {};
    if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        static unsigned counter = 0;
        const unsigned long long fallback = (static_cast<unsigned long long>(::getpid()) << 20) ^ ++counter;
        for (std::size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<unsigned char>(fallback >> (8 * i));
    }
    std::string name = ".cipherfile-";
    appendHex(name, random, sizeof random);
    return name;
}

inline bool isEntry(int dir, const std::string& name, dev_t dev, ino_t ino) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// Work that must happen if the process ends before a run has succeeded.
class AtExit {
public:
    virtual void runAtExit() noexcept = 0;

protected:
    AtExit() { enrol(this); }
    AtExit(const AtExit&) = delete;
    AtExit& operator=(const AtExit&) = delete;
    ~AtExit() {
        auto& list = pending();
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }

private:
    static std::vector<AtExit*>& pending() {
        static std::vector<AtExit*> list;
        return list;
    }
    static void runAll() {
        // Newest first, as the work was done.
        auto& list = pending();
        while (!list.empty()) {
            AtExit* last = list.back();
            list.pop_back();
            last->runAtExit();
        }
    }
    static void enrol(AtExit* work) {
        auto& list = pending();  // constructed before the handler is registered, so it outlives it
        static const bool registered = std::atexit(runAll) == 0;
        static_cast<void>(registered);
        list.push_back(work);
    }
};

// The name of a staged file on a file system without O_TMPFILE, removed if
// the process ends first.
class NamedTemporary final : public AtExit {
public:
    NamedTemporary(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
    ~NamedTemporary() { remove(); }
    void runAtExit() noexcept override { remove(); }
    const std::string& name() const noexcept { return name_; }
    void keep() noexcept { name_.clear(); }  // the name now belongs to a placed file

private:
    void remove() noexcept {
        if (!name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
        name_.clear();
    }
    int dir_;
    std::string name_;
};

}  // namespace commit_detail

// An output written whole into an unnamed file beside its target.
class StagedFile {
public:
    StagedFile() = default;
    StagedFile(StagedFile&&) noexcept = default;
    StagedFile& operator=(StagedFile&&) noexcept = default;

    // Refuses what fopen "wb" would refuse (a folder in the target's place,
    // a target the user may not write, a missing folder), without opening
    // the target: a symbolic link there is replaced, never followed.
    static StagedFile create(const std::string& path, Permissions permissions, WriteResult& result) {
        StagedFile f;
        result = f.open(path, permissions);
        return f;
    }

    // Appends bytes; the first failure sticks.
    WriteResult write(const unsigned char* data, std::size_t length) {
        std::size_t done = 0;
        while (status_ && done < length) {
            const ssize_t n = ::write(file_.get(), data + done, std::min(length - done, kIoPiece));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) status_ = {WriteResult::WriteFailed, n < 0 ? errno : ENOSPC};
            else done += static_cast<std::size_t>(n);
        }
        dropReplacedPages(done);
        return status_;
    }

    // Finishes the writing: the data on disk, for the commit to name.
    WriteResult flush() { return status_; }

    // A second descriptor of the same file, for reading back what was
    // written, whatever its name holds later.
    Fd reader() const { return Fd(::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0)); }

    const std::string& path() const noexcept { return path_; }
    const WriteResult& status() const noexcept { return status_; }

private:
    friend class Commit;

    WriteResult open(const std::string& path, Permissions permissions) {
        path_ = path;
        const PathParts parts = splitPath(path);
        name_ = parts.name;
        if (name_.empty()) return status_ = {WriteResult::OpenFailed, EISDIR};
        dir_ = openFolder(parts.folder);
        if (!dir_) return status_ = {WriteResult::OpenFailed, errno};

        // What the name holds now decides the mode; it is never opened.
        mode_t mode = permissions == Permissions::OwnerOnly ? 0600 : 0666;
        bool setMode = permissions == Permissions::OwnerOnly;
        struct stat st {};
        if (::fstatat(dir_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISDIR(st.st_mode)) return status_ = {WriteResult::OpenFailed, EISDIR};
            if (!S_ISLNK(st.st_mode) &&
                ::faccessat(dir_.get(), name_.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
                return status_ = {WriteResult::OpenFailed, errno};
            if (S_ISREG(st.st_mode) && permissions == Permissions::LikeFopen) {
                mode = st.st_mode & 0777;
                setMode = true;
            }
            if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) >= kLargeBuffer) openReplaced(st);
        } else if (errno != ENOENT) {
            return status_ = {WriteResult::OpenFailed, errno};
        }

        file_ = Fd(::openat(dir_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, setMode ? 0600 : mode));
        if (!file_ && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            // No unnamed files here: a hidden named one, removed on failure.
            for (int attempt = 0; attempt < 100 && !file_; ++attempt) {
                std::string name = commit_detail::hiddenName();
                file_ = Fd(::openat(dir_.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, setMode ? 0600 : mode));
                if (file_) temporary_ = std::make_unique<commit_detail::NamedTemporary>(dir_.get(), std::move(name));
                else if (errno != EEXIST) break;
            }
        }
        if (!file_) return status_ = {WriteResult::OpenFailed, errno};
        // Best effort: where the file system keeps no modes, the file keeps
        // what the creation gave it, which is never more than asked for.
        if (setMode) ::fchmod(file_.get(), mode);
        return status_;
    }

    // The file that the output will replace stays on disk until then, but
    // its cached pages go as the output grows: the new file's page cache
    // takes the memory that they free instead of memory that has not been
    // used for a while, which costs far more to hand out on a virtual
    // machine. It is opened read-only, never through a symbolic link, and
    // only if it is the very file that was looked at.
    void openReplaced(const struct stat& seen) {
        Fd old(::openat(dir_.get(), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        if (old && ::fstat(old.get(), &st) == 0 && st.st_dev == seen.st_dev && st.st_ino == seen.st_ino)
            replaced_ = std::move(old);
    }

    static constexpr std::uint64_t kDropStep = std::uint64_t{16} << 20;

    void dropReplacedPages(std::size_t justWritten) {
        written_ += justWritten;
        if (!replaced_ || written_ + kDropStep <= dropped_) return;
        const std::uint64_t upTo = written_ + 2 * kDropStep;
        ::posix_fadvise(replaced_.get(), static_cast<off_t>(dropped_), static_cast<off_t>(upTo - dropped_),
                        POSIX_FADV_DONTNEED);
        dropped_ = upTo;
    }

    std::string path_;
    std::string name_;
    Fd dir_;
    Fd file_;
    std::unique_ptr<commit_detail::NamedTemporary> temporary_;
    WriteResult status_;
    Fd replaced_;
    std::uint64_t written_ = 0;
    std::uint64_t dropped_ = 0;
};

// Gives staged files their names; see the top of this file.
class Commit final : private commit_detail::AtExit {
public:
    Commit() = default;
    ~Commit() {
        if (!finished_) undo();
    }

    // Names the staged file after its target. On failure nothing of it
    // stays, and what was placed before stays placed until undo().
    WriteResult place(StagedFile& f) {
        if (!f.status_) return f.status_;
        f.replaced_ = Fd();
        finished_ = false;
        if (!block_) block_.emplace();
        lock(f.dir_.get());
        struct stat st {};
        if (::fstat(f.file_.get(), &st) != 0) return fail(f, errno);
        Placed p{Fd(::fcntl(f.dir_.get(), F_DUPFD_CLOEXEC, 0)), f.name_, "", st.st_dev, st.st_ino};
        if (!p.dir) return fail(f, errno);

        // First a name of its own: the target's when there is none yet,
        // else a hidden one to swap with the target.
        std::string linked;
        if (f.temporary_) {
            linked = f.temporary_->name();
        } else if (link(f, f.name_)) {
            linked = f.name_;
        } else if (errno == EEXIST) {
            for (int attempt = 0; attempt < 100 && linked.empty(); ++attempt) {
                std::string hidden = commit_detail::hiddenName();
                if (link(f, hidden)) linked = std::move(hidden);
                else if (errno != EEXIST) break;
            }
        }
        if (linked.empty()) return fail(f, errno);
        if (f.temporary_) f.temporary_->keep();
        const int dir = p.dir.get();
        if (!f.file_.close()) {
            const int error = errno;
            ::unlinkat(dir, linked.c_str(), 0);
            return fail(f, error);
        }
        if (linked != f.name_) {
            if (!swapIn(dir, linked, f.name_, p.kept)) {
                const int error = errno;
                ::unlinkat(dir, linked.c_str(), 0);
                return fail(f, error);
            }
        }
        placed_.push_back(std::move(p));
        return f.status_;
    }

    // Lets other runs into the folders until the next place() or undo().
    void unlock() noexcept { locks_.clear(); }

    // The run has succeeded: what was kept aside goes. A removal that fails
    // is tried once more, since what stays would be a whole earlier file
    // left behind under a hidden name.
    void finish() noexcept {
        for (const auto& p : placed_)
            if (!p.kept.empty() && ::unlinkat(p.dir.get(), p.kept.c_str(), 0) != 0)
                ::unlinkat(p.dir.get(), p.kept.c_str(), 0);
        done();
    }

    // Puts back, newest first, what the names held before; a name that was
    // free is freed again. A name that another run has since taken over is
    // left to that run, which replaced what was kept aside anyway. Should
    // putting back fail, the earlier file stays whole under its hidden name.
    void undo() noexcept {
        for (auto it = placed_.rbegin(); it != placed_.rend(); ++it) {
            lock(it->dir.get());
            const int dir = it->dir.get();
            const bool ours = commit_detail::isEntry(dir, it->name, it->dev, it->ino);
            if (it->kept.empty()) {
                if (ours) ::unlinkat(dir, it->name.c_str(), 0);
            } else if (ours) {
                ::renameat(dir, it->kept.c_str(), dir, it->name.c_str());
            } else {
                ::unlinkat(dir, it->kept.c_str(), 0);
            }
        }
        done();
    }

    Commit(const Commit&) = delete;
    Commit& operator=(const Commit&) = delete;

private:
    struct Placed {
        Fd dir;
        std::string name;
        std::string kept;  // the hidden name of what `name` held before, or ""
        dev_t dev;
        ino_t ino;
    };

    void runAtExit() noexcept override {
        if (!finished_) undo();
    }

    void done() noexcept {
        placed_.clear();
        locks_.clear();
        block_.reset();
        finished_ = true;
    }

    WriteResult fail(StagedFile& f, int error) {
        f.file_ = Fd();
        f.temporary_.reset();
        return f.status_ = {WriteResult::WriteFailed, error};
    }

    // One exclusive lock per folder, held until unlock(), finish() or undo().
    void lock(int dir) {
        struct stat st {};
        if (::fstat(dir, &st) != 0) return;
        for (const auto& l : locks_)
            if (l.first == std::make_pair(st.st_dev, st.st_ino)) return;
        // The lock needs an open file description of its own: one shared
        // with another descriptor would outlive unlock() in it.
        locks_.emplace_back(std::make_pair(st.st_dev, st.st_ino),
                            FolderLock(Fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), LOCK_EX));
    }

    // Gives a file with a name of its own the name `target` (which is
    // taken), keeping what `target` held under the file's former name.
    static bool swapIn(int dir, const std::string& linked, const std::string& target, std::string& kept) {
        if (::renameat2(dir, linked.c_str(), dir, target.c_str(), RENAME_EXCHANGE) == 0) {
            kept = linked;
            return true;
        }
        if (errno == ENOENT) {
            // The target went away meanwhile: nothing to keep.
            return ::renameat2(dir, linked.c_str(), dir, target.c_str(), RENAME_NOREPLACE) == 0;
        }
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
        // No exchange on this file system: move the target aside, then in.
        std::string aside = commit_detail::hiddenName();
        if (::renameat(dir, target.c_str(), dir, aside.c_str()) != 0) return false;
        if (::renameat(dir, linked.c_str(), dir, target.c_str()) != 0) {
            const int error = errno;
            ::renameat(dir, aside.c_str(), dir, target.c_str());
            errno = error;
            return false;
        }
        kept = std::move(aside);
        return true;
    }

    // Links an unnamed file into its folder. linkat with AT_EMPTY_PATH needs
    // a privilege that most users lack; the /proc path needs none.
    static bool link(const StagedFile& f, const std::string& name) {
        if (::linkat(f.file_.get(), "", f.dir_.get(), name.c_str(), AT_EMPTY_PATH) == 0) return true;
        if (errno != ENOENT && errno != EPERM) return false;
        const std::string proc = "/proc/self/fd/" + std::to_string(f.file_.get());
        return ::linkat(AT_FDCWD, proc.c_str(), f.dir_.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0;
    }

    std::vector<Placed> placed_;
    std::vector<std::pair<std::pair<dev_t, ino_t>, FolderLock>> locks_;
    std::optional<SignalBlock> block_;
    bool finished_ = true;
};

// Writes the bytes to `path` all or nothing: on failure the target keeps
// what it held (or stays absent) and no other file is left.
inline WriteResult writeFileAtomically(const std::string& path, const unsigned char* data, std::size_t length,
                                       Permissions permissions = Permissions::LikeFopen) {
    WriteResult r;
    StagedFile f = StagedFile::create(path, permissions, r);
    if (r) r = f.write(data, length);
    if (!r) return r;
    Commit commit;
    r = commit.place(f);
    if (r) commit.finish();
    return r;
}

}  // namespace cipherfile
