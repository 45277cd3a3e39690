// SPDX-License-Identifier: MIT
// The journal of a run on one stem, and the stem's lock.
//
// A run takes its stem's journal at its start: an unnamed file, locked with
// flock before it gets the journal's name in the folder (O_TMPFILE, flock,
// linkat), so that a journal without a lock is always a dead run's. Before
// any name of an output changes, the run appends what it is about to do
// (which hidden name becomes which target, where what the target held is
// kept) and flushes it. A run that ends removes its journal.
//
// A journal that exists with no lock on it is hot: its run was killed, or
// the power failed. The next run on the stem takes its lock, undoes it (or
// finishes it when every output was already in place), removes the hidden
// files it left and the journal, and only then does its own work. Every step
// of that is repeatable, so a crash during recovery is recovered again.
//
// Lines of the journal, each ending in " #" and a checksum of what precedes:
//   cipherfile journal 1 outputs N     the header: how many outputs the run places
//   temp NAME                          a hidden file about to be created
//   place TARGET STAGED KEPT INODE     TARGET (hexadecimal) takes the file
//                                      INODE, linked first as STAGED; what
//                                      TARGET held goes to STAGED or KEPT
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cipherfile/fileio.hpp"
#include "tool/flushes.hpp"
#include "tool/folder.hpp"
#include "tool/fs.hpp"
#include "tool/signals.hpp"
#include "tool/staging.hpp"

namespace cipherfile {

// The stem with its ASCII letters in lower case: stems that differ only so
// name one pair in a folder that ignores case (FAT, exFAT, NTFS with
// ignore_case, ext4 casefold folders), and share one journal everywhere.
inline std::string foldedStem(std::string stemName) {
    for (char& c : stemName)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return stemName;
}

// The journal's name for the stem's last component (no folder part):
// ".cipherfile-" and 32 hexadecimal digits of the SHA-256 of its folded
// form, ".journal". Hashed, so that any stem gives a name that fits the
// file system's limit.
inline std::string journalName(const std::string& stemName) {
    const std::string folded = foldedStem(stemName);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(folded.data()), folded.size(), digest);
    std::string name = kHiddenPrefix;
    appendHex(name, digest, 16);
    return name + ".journal";
}

// How long a run waits for another live run on its stem.
constexpr int kLockWaitSeconds = 10;

// The output extensions that a journal may name, in any ASCII letter case:
// a journal under a folded name may be a run's on a stem spelt otherwise.
inline bool isOutputOf(const std::string& target, const std::string& stemName) {
    const std::string folded = foldedStem(target);
    for (const char* ext : {".key", ".enc", ".dec"})
        if (folded == foldedStem(stemName + ext)) return true;
    return false;
}

// One output of a commit: the target's name, the hidden names, and the
// staged file's inode.
struct JournalEntry {
    std::string target;
    std::string staged;
    std::string kept;
    ino_t inode = 0;
};

namespace journal_detail {

inline std::uint32_t checksum(const char* p, std::size_t n) noexcept {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 16777619u;
    return h;
}

inline void appendLine(std::string& out, const std::string& body) {
    char sum[16];
    std::snprintf(sum, sizeof sum, " #%08x\n", checksum(body.data(), body.size()));
    out += body;
    out += sum;
}

inline bool isHiddenName(const std::string& name) {
    return name.size() > std::strlen(kHiddenPrefix) && name.size() < 64 &&
           name.compare(0, std::strlen(kHiddenPrefix), kHiddenPrefix) == 0 && name.find('/') == std::string::npos &&
           name.find(".journal") == std::string::npos;
}

inline int hexDigit(char c) noexcept {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

inline std::string fromHex(const std::string& hex, bool& ok) {
    std::string out;
    ok = hex.size() % 2 == 0 && !hex.empty();
    for (std::size_t i = 0; ok && i < hex.size(); i += 2) {
        const int high = hexDigit(hex[i]), low = hexDigit(hex[i + 1]);
        ok = high >= 0 && low >= 0;
        out.push_back(static_cast<char>(high * 16 + low));
    }
    return out;
}

// What a journal's text says. A text that is empty, all zeros or cut short
// (a power failure before its first flush) says nothing; a last line cut
// short was never flushed, so nothing followed it.
struct Parsed {
    bool wellFormed = true;
    int outputs = 0;
    std::vector<std::string> temporaries;
    std::vector<JournalEntry> entries;
};

inline Parsed parse(const std::string& text, const std::string& stemName) {
    Parsed p;
    std::size_t at = 0;
    bool first = true;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) break;  // a last line cut short
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const std::size_t mark = line.rfind(" #");
        unsigned sum = 0;
        const bool intact = mark != std::string::npos && std::sscanf(line.c_str() + mark, " #%8x", &sum) == 1 &&
                            line.size() == mark + 10 && sum == checksum(line.data(), mark);
        if (!intact) {
            if (at >= text.size()) break;  // the last line, never flushed
            p.wellFormed = false;
            return p;
        }
        char kind[16] = {};
        char a[1024] = {}, b[128] = {}, c[128] = {};
        unsigned long long inode = 0;
        const std::string body = line.substr(0, mark);
        if (first) {
            first = false;
            if (std::sscanf(body.c_str(), "cipherfile journal 1 outputs %d", &p.outputs) != 1 || p.outputs < 1 ||
                p.outputs > 3) {
                p.wellFormed = false;
                return p;
            }
            continue;
        }
        if (std::sscanf(body.c_str(), "%15s", kind) != 1) {
            p.wellFormed = false;
            return p;
        }
        bool ok = false;
        if (std::strcmp(kind, "temp") == 0 && std::sscanf(body.c_str(), "temp %127s", b) == 1 && isHiddenName(b)) {
            p.temporaries.emplace_back(b);
            ok = true;
        } else if (std::strcmp(kind, "place") == 0 &&
                   std::sscanf(body.c_str(), "place %1023s %127s %127s %llu", a, b, c, &inode) == 4) {
            JournalEntry e;
            e.target = fromHex(a, ok);
            e.staged = b;
            e.kept = c;
            e.inode = static_cast<ino_t>(inode);
            ok = ok && isOutputOf(e.target, stemName) && isHiddenName(e.staged) && isHiddenName(e.kept) && inode != 0;
            if (ok) p.entries.push_back(std::move(e));
        }
        if (!ok) {
            p.wellFormed = false;
            return p;
        }
    }
    // Nothing at all, or only zeros: nothing was flushed.
    if (first && text.find_first_not_of('\0') != std::string::npos && text.find('\n') != std::string::npos)
        p.wellFormed = false;
    return p;
}

inline ino_t inodeAt(int dir, const char* name, bool& regular) noexcept {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        regular = false;
        return 0;
    }
    regular = S_ISREG(st.st_mode);
    return st.st_ino;
}

inline ino_t inodeAt(int dir, const char* name) noexcept {
    bool regular = false;
    return inodeAt(dir, name, regular);
}

// The folder's own lock, held for a moment around the steps where a journal
// made under its name could be seen before its run has locked it: the
// making and locking, and another run's first look and try. Shared for a
// look, exclusive for the making. A folder that cannot be locked (opened
// O_PATH, or on a file system without locks) is not: the run goes on as
// before. Given up at the deadline.
class FolderLock {
public:
    FolderLock(int dir, int mode, double deadline) noexcept : dir_(dir) {
        for (;;) {
            if (fs::flock(dir, mode | LOCK_NB) == 0) {
                held_ = true;
                return;
            }
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) return;  // no lock here
            if (monotonicNow() >= deadline) {
                timedOut_ = true;
                return;
            }
            const timespec step{0, 1000 * 1000};
            ::nanosleep(&step, nullptr);
        }
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock() {
        if (held_) fs::flock(dir_, LOCK_UN);
    }
    bool timedOut() const noexcept { return timedOut_; }

    static double monotonicNow() noexcept {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }

private:
    int dir_;
    bool held_ = false;
    bool timedOut_ = false;
};

}  // namespace journal_detail

// The journal's line for one output, as parse() reads it back.
inline std::string journalLine(const JournalEntry& e) {
    std::string hex;
    appendHex(hex, reinterpret_cast<const unsigned char*>(e.target.data()), e.target.size());
    std::string line;
    journal_detail::appendLine(line, "place " + hex + " " + e.staged + " " + e.kept + " " +
                                         std::to_string(static_cast<unsigned long long>(e.inode)));
    return line;
}

// Puts back what one output's target held before, wherever the run was cut
// short: the new file's name goes, what was kept aside comes back. Every
// step looks first, so running it again changes nothing. 0, or an errno.
inline int undoEntry(int dir, const JournalEntry& e) noexcept {
    using journal_detail::inodeAt;
    const char* target = e.target.c_str();
    const char* aside[] = {e.staged.c_str(), e.kept.c_str()};
    int error = 0;
    auto attempt = [&error](int r) {
        if (r != 0 && errno != ENOENT && !error) error = errno;
    };
    if (inodeAt(dir, target) == e.inode) {
        const char* old = nullptr;
        for (const char* name : aside) {
            bool regular = false;
            const ino_t ino = inodeAt(dir, name, regular);
            if (ino != 0 && ino != e.inode && !old) old = name;
        }
        if (old) attempt(::renameat(dir, old, dir, target));
        else attempt(::unlinkat(dir, target, 0));
    } else if (inodeAt(dir, target) == 0) {
        // Cut short between moving the old file aside and the new one in.
        const ino_t ino = inodeAt(dir, e.kept.c_str());
        if (ino != 0 && ino != e.inode) attempt(::renameat(dir, e.kept.c_str(), dir, target));
    }
    for (const char* name : aside)
        if (inodeAt(dir, name) == e.inode) attempt(::unlinkat(dir, name, 0));
    return error;
}

// Removes a name, trying once more after a failure: what stays would be a
// whole file left behind under a hidden name. 0, or an errno.
inline int removeHidden(int dir, const char* name) noexcept {
    if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return 0;
    if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return 0;
    return errno;
}

// Removes what one placed output's target held before. 0, or an errno.
inline int finishEntry(int dir, const JournalEntry& e) noexcept {
    const int staged = removeHidden(dir, e.staged.c_str());
    const int kept = removeHidden(dir, e.kept.c_str());
    return staged ? staged : kept;
}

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
            if (linkOwn()) return 0;
            if (errno != EEXIST) return errno;
            const int r = takeOver(deadline);
            if (r != 0) return r;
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
    static double deadlineIn(double seconds) noexcept { return now() + seconds; }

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
    bool willCreate(const std::string& name) noexcept override {
        if (!named_) return true;
        std::string line;
        journal_detail::appendLine(line, "temp " + name);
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

    std::string header(int outputs) const {
        std::string text;
        journal_detail::appendLine(text, "cipherfile journal 1 outputs " + std::to_string(outputs));
        return text;
    }

    // An unnamed, locked file holding the header.
    int createOwn(int outputs, double deadline) {
        file_ = Fd(fs::openUnnamed(dir_));
        if (!file_ && unnamedFilesUnsupported(errno)) return createNamed(outputs, deadline);
        if (!file_) return errno;
        if (!lockNow(file_.get()) || !append(header(outputs))) return fail();
        return 0;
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
        const journal_detail::FolderLock making(dir_, LOCK_EX, deadline);
        if (making.timedOut()) return EAGAIN;
        file_ = Fd(fs::openAt(dir_, name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file_) return errno;
        if (!lockNow(file_.get()) || !append(header(outputs))) {
            const int error = errno;
            fs::unlinkAt(dir_, name_.c_str());
            file_ = Fd();
            return error;
        }
        byName_ = true;
        return 0;
    }

    int fail() {
        const int error = errno;
        file_ = Fd();
        return error;
    }

    static bool lockNow(int fd) noexcept {
        while (fs::flock(fd, LOCK_EX | LOCK_NB) != 0)
            if (errno != EINTR) return false;
        return true;
    }

    bool linkOwn() {
        named_ = byName_ || fs::linkUnnamed(file_.get(), dir_, name_.c_str());
        return named_;
    }

    static double now() noexcept {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }

    static void nap() noexcept {
        const timespec step{0, 10 * 1000 * 1000};
        ::nanosleep(&step, nullptr);
    }

    int inspectUntil(double deadline) {
        for (;;) {
            stopIfSignalled();
            struct stat st {};
            if (::fstatat(dir_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return 0;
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
            const journal_detail::FolderLock looking(dir_, LOCK_SH, deadline);
            if (looking.timedOut()) return EAGAIN;
            other = Fd(::openat(dir_, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            if (!other) return errno == ENOENT ? 0 : errno == ELOOP ? EACCES : errno;
            tried = ::flock(other.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
        }
        struct stat st {};
        if (::fstat(other.get(), &st) != 0) return errno;
        if (!S_ISREG(st.st_mode)) return EACCES;
        for (; tried != 0; tried = ::flock(other.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : errno) {
            if (tried == EINTR) continue;
            if (tried != EWOULDBLOCK) return tried;
            if (now() >= deadline) return EAGAIN;
            nap();
            stopIfSignalled();
            // The live run may have ended and removed its journal meanwhile.
            struct stat current {};
            if (::fstatat(dir_, name_.c_str(), &current, AT_SYMLINK_NOFOLLOW) != 0 || current.st_ino != st.st_ino) return 0;
        }
        // Locked: still the journal under that name?
        struct stat current {};
        if (::fstatat(dir_, name_.c_str(), &current, AT_SYMLINK_NOFOLLOW) != 0 || current.st_ino != st.st_ino ||
            ::fstat(other.get(), &st) != 0 || st.st_nlink == 0)
            return 0;
        if (st.st_uid != ::geteuid()) return EACCES;
        if (::faccessat(dir_, ".", W_OK | X_OK, AT_EACCESS) != 0) return errno == EROFS ? EROFS : EACCES;
        ReadResult text = readWholeFile(other.get(), 1 << 20);
        if (text.status != ReadResult::Ok) return text.status == ReadResult::TooLarge ? EACCES : EIO;
        const journal_detail::Parsed p =
            journal_detail::parse(std::string(reinterpret_cast<const char*>(text.data.get()), text.size), stem_);
        if (!p.wellFormed) return EACCES;
        if (const int error = recover(p, other.get())) return error;
        if (::unlinkat(dir_, name_.c_str(), 0) != 0 && errno != ENOENT) return errno;
        return 0;
    }

    // Finishes the dead run when all of its outputs were in place, else
    // undoes it, newest first; then removes its hidden files.
    int recover(const journal_detail::Parsed& p, int journalFd) const {
        std::vector<std::string> targets;
        bool allPlaced = true;
        for (const auto& e : p.entries) {
            if (journal_detail::inodeAt(dir_, e.target.c_str()) != e.inode) allPlaced = false;
            bool seen = false;
            for (const auto& t : targets) seen = seen || t == e.target;
            if (!seen) targets.push_back(e.target);
        }
        const bool finish = allPlaced && static_cast<int>(targets.size()) == p.outputs;
        int error = 0;
        for (auto it = p.entries.rbegin(); it != p.entries.rend(); ++it) {
            const int r = finish ? finishEntry(dir_, *it) : undoEntry(dir_, *it);
            if (r && !error) error = r;
        }
        for (const auto& name : p.temporaries) {
            struct stat st {};
            if (::fstatat(dir_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                st.st_uid == ::geteuid() && ::unlinkat(dir_, name.c_str(), 0) != 0 && !error)
                error = errno;
        }
        if (!error && folder_ && !folder_->flush(journalFd)) error = errno;
        return error;
    }

    // The journal's name goes, trying once more after a failure.
    void removeOwn() noexcept {
        if (fs::unlinkAt(dir_, name_.c_str()) != 0 && errno != ENOENT) fs::unlinkAt(dir_, name_.c_str());
    }

    int dir_ = -1;
    const Folder* folder_ = nullptr;
    std::string stem_;
    std::string name_;
    Fd file_;
    bool byName_ = false;  // made under its name (createNamed)
    bool named_ = false;
    bool keep_ = false;
};

}  // namespace cipherfile
