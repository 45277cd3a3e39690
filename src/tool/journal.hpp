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
//   cipherfile journal 3 outputs N     the header: how many outputs the run places
//   temp NAME                          a hidden file about to be created
//   place TARGET STAGED KEPT ID        TARGET (hexadecimal) takes the staged
//                                      file whose identity is ID (see
//                                      recovery.hpp), linked first as STAGED
//                                      unless TARGET is free; what TARGET
//                                      held goes to STAGED or KEPT
//   aside TARGET                       what TARGET holds is about to be
//                                      renamed to KEPT, where renames may
//                                      be torn (no exchange there)
// Version 2 is version 3 without aside lines, and is read as such. A
// journal of version 1, which recorded only inode numbers, is refused as
// one that this run cannot read: nothing that it names is touched, and it
// stays until the user removes it.
//
// Where the file system has no unnamed files, the journal is first made
// under a hidden name of its own: the journal's name, "-" and 16 random
// hexadecimal digits. A run killed before that name goes leaves it; the
// next run on the stem there removes every such file that no live run
// holds locked.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "cipherfile/fileio.hpp"
#include "tool/flushes.hpp"
#include "tool/folder.hpp"
#include "tool/fs.hpp"
#include "tool/recovery.hpp"
#include "tool/signals.hpp"
#include "tool/spelling.hpp"
#include "tool/staging.hpp"

namespace cipherfile {

// The stem with its ASCII letters in lower case: stems that differ only so
// name one pair in a folder that ignores case (FAT, exFAT, NTFS with
// ignore_case, ext4 casefold folders), and share one journal everywhere.
inline std::string foldedStem(std::string stemName) {
    for (char& c : stemName) c = asciiLower(c);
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

// The names of the journal's own hidden files where it is made named first.
inline std::string journalTemporaryPrefix(const std::string& stemName) { return journalName(stemName) + "-"; }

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

// What a journal's text says. A text that is empty, all zeros or cut short
// (a power failure before its first flush) says nothing; a last line cut
// short was never flushed, so nothing followed it.
using Parsed = JournalText;

constexpr int kJournalVersion = 3;
constexpr int kOldestJournalVersion = 2;

inline Parsed parse(const std::string& text, const std::string& stemName) {
    Parsed p;
    std::size_t at = 0;
    bool first = true;
    int version = 0;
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
        char a[1024] = {}, b[128] = {}, c[128] = {}, d[1024] = {};
        const std::string body = line.substr(0, mark);
        if (first) {
            first = false;
            if (std::sscanf(body.c_str(), "cipherfile journal %d outputs %d", &version, &p.outputs) != 2 ||
                version < kOldestJournalVersion || version > kJournalVersion || p.outputs < 1 || p.outputs > 3 ||
                body != "cipherfile journal " + std::to_string(version) + " outputs " + std::to_string(p.outputs)) {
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
                   std::sscanf(body.c_str(), "place %1023s %127s %127s %1023s", a, b, c, d) == 4) {
            JournalEntry e;
            ok = recovery_detail::hexFrom(a, e.target);
            e.staged = b;
            e.kept = c;
            ok = ok && isOutputOf(e.target, stemName) && isHiddenName(e.staged) && isHiddenName(e.kept) &&
                 e.staged != e.kept && parseIdentity(d, e.identity);
            if (ok) p.entries.push_back(std::move(e));
        } else if (std::strcmp(kind, "aside") == 0 && version >= 3 && std::sscanf(body.c_str(), "aside %1023s", a) == 1) {
            std::string target;
            ok = recovery_detail::hexFrom(a, target) && isOutputOf(target, stemName) &&
                 body == "aside " + std::string(a);
            if (ok) p.asides.push_back(std::move(target));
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

// ---- Identities -------------------------------------------------------------

// File systems whose inode numbers are made up as files are looked at, and
// change across a remount: FUSE (without use_ino), FAT, exFAT.
inline bool inodeNumbersUnstable(long type) noexcept {
    return type == 0x65735546 || type == 0x4d44 || type == 0x2011BAB0;
}

constexpr std::uint64_t kDigestPiece = std::uint64_t{64} << 10;

// SHA-256 of the file's first and last 64 KiB (of the whole file when it is
// smaller). 0, or an errno.
inline int digestOf(int fd, std::uint64_t size, std::string& digest) {
    const std::uint64_t head = size < kDigestPiece ? size : kDigestPiece;
    const std::uint64_t tailFrom = size - head;
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[2 * head + 1]);
    std::uint64_t got = 0;
    for (const std::uint64_t from : {std::uint64_t{0}, tailFrom}) {
        for (std::uint64_t done = 0; done < head;) {
            const ssize_t n = ::pread(fd, bytes.get() + got, head - done, static_cast<off_t>(from + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno;
            if (n == 0) return EAGAIN;  // the file shrank meanwhile
            done += static_cast<std::uint64_t>(n);
            got += static_cast<std::uint64_t>(n);
        }
    }
    unsigned char sum[SHA256_DIGEST_LENGTH];
    SHA256(bytes.get(), got, sum);
    digest.assign(reinterpret_cast<const char*>(sum), sizeof sum);
    return 0;
}

// The birth time and the file handle of what the name holds (the file
// `fd` itself with AT_EMPTY_PATH), into `id`, whose inode number is known.
// A file system that has neither gives none; any other failure is an
// errno, and the identity is not to be trusted: what a part that could not
// be had would have shown is unknown.
inline int birthAndHandle(int dir, const char* name, int flags, FileIdentity& id) {
    struct statx sx {};
    if (::statx(dir, name, flags | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &sx) != 0) {
        if (errno != ENOSYS) return errno;
    } else if (sx.stx_ino != id.ino) {
        return EAGAIN;  // another file by now
    } else if (sx.stx_mask & STATX_BTIME) {
        id.hasBirth = true;
        id.birthSeconds = sx.stx_btime.tv_sec;
        id.birthNanoseconds = sx.stx_btime.tv_nsec;
    }
    union {
        file_handle h;
        char room[sizeof(file_handle) + 128];
    } handle{};
    handle.h.handle_bytes = 128;
    int mount = 0;
    if (::name_to_handle_at(dir, name, &handle.h, &mount, flags) != 0)
        return errno == EOPNOTSUPP || errno == EOVERFLOW || errno == ENOSYS ? 0 : errno;
    id.hasHandle = true;
    id.handleType = handle.h.handle_type;
    id.handle.assign(reinterpret_cast<const char*>(handle.h.f_handle), handle.h.handle_bytes);
    return 0;
}

// The clock that a run's waits count their time by, in seconds.
inline double monotonicNow() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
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

private:
    int dir_;
    bool held_ = false;
    bool timedOut_ = false;
};

}  // namespace journal_detail

// The identity of a staged file, open as `fd`, as its journal line records
// it once its last byte is written. 0, or an errno.
inline int recordIdentity(int fd, FileIdentity& id) {
    id = FileIdentity{};
    struct stat st {};
    struct statfs fs {};
    if (::fstat(fd, &st) != 0 || ::fstatfs(fd, &fs) != 0) return errno;
    if (!journal_detail::inodeNumbersUnstable(static_cast<long>(fs.f_type))) {
        id.hasInode = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        if (const int error = journal_detail::birthAndHandle(fd, "", AT_EMPTY_PATH, id)) return error;
    }
    if (!id.hasHandle) {
        // Read through a descriptor of its own: some FUSE file systems give
        // stale bytes through the one that wrote them.
        const Fd fresh = readerOf(fd);
        const int from = fresh ? fresh.get() : fd;
        if (fresh && ::fstat(from, &st) != 0) return errno;
        id.hasContent = true;
        id.size = static_cast<std::uint64_t>(st.st_size);
        try {
            if (const int error = journal_detail::digestOf(from, id.size, id.digest)) return error;
        } catch (const std::bad_alloc&) {
            return ENOMEM;
        }
    }
    return 0;
}

// What the name holds, with the parts of its identity that the journal's
// records need. Never follows a symbolic link, never opens anything but a
// regular file, and reads no more than 128 KiB of it.
inline Observed observe(int dir, const std::string& name, bool content) {
    Observed o;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        o.state = errno == ENOENT ? Observed::Absent : Observed::Unknown;
        o.error = errno;
        return o;
    }
    if (!S_ISREG(st.st_mode)) {
        o.state = Observed::Other;
        return o;
    }
    o.state = Observed::Regular;
    o.empty = st.st_size == 0;
    o.ownedByUs = st.st_uid == ::geteuid();
    FileIdentity& id = o.identity;
    id.hasInode = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    if (const int error = journal_detail::birthAndHandle(dir, name.c_str(), 0, id)) {
        o.state = Observed::Unknown;
        o.error = error;
        return o;
    }
    if (!content) return o;
    Fd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!file && errno == EACCES) return o;  // not the run's: its files are its user's to read
    if (!file || ::fstat(file.get(), &opened) != 0) {
        o.state = Observed::Unknown;
        o.error = errno;
        return o;
    }
    if (opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) {
        o.state = Observed::Unknown;
        o.error = EAGAIN;  // the name changed while it was looked at
        return o;
    }
    id.size = static_cast<std::uint64_t>(opened.st_size);
    if (const int error = journal_detail::digestOf(file.get(), id.size, id.digest)) {
        o.state = Observed::Unknown;
        o.error = error;
        return o;
    }
    id.hasContent = true;
    return o;
}

// Every name that the journal gives, looked at, for a plan on the device `dev`.
inline FolderView viewOf(int dir, std::uint64_t dev, const JournalText& journal) {
    FolderView view;
    view.dev = dev;
    bool content = false;
    for (const auto& e : journal.entries) content = content || e.identity.hasContent;
    const auto look = [&](const std::string& name) {
        if (!view.names.count(name)) view.names[name] = observe(dir, name, content);
    };
    for (const auto& name : journal.temporaries) look(name);
    for (const auto& e : journal.entries)
        for (const std::string* name : {&e.target, &e.staged, &e.kept}) look(*name);
    return view;
}

// The journal's line for one output, as parse() reads it back.
inline std::string journalLine(const JournalEntry& e) {
    std::string hex;
    appendHex(hex, reinterpret_cast<const unsigned char*>(e.target.data()), e.target.size());
    std::string line;
    journal_detail::appendLine(line, "place " + hex + " " + e.staged + " " + e.kept + " " + formatIdentity(e.identity));
    return line;
}

// The journal's first line.
inline std::string journalHeader(int outputs) {
    std::string text;
    journal_detail::appendLine(text, "cipherfile journal " + std::to_string(journal_detail::kJournalVersion) +
                                         " outputs " + std::to_string(outputs));
    return text;
}

// Removes a name, trying once more after a failure: what stays would be a
// whole file left behind under a hidden name. 0, or an errno.
inline int removeHidden(int dir, const char* name) noexcept {
    if (fs::unlinkAt(dir, name, 0) == 0 || errno == ENOENT) return 0;
    if (fs::unlinkAt(dir, name, 0) == 0 || errno == ENOENT) return 0;
    return errno;
}

// After a plain rename where the metadata may reach the disk in any order:
// on FAT and exFAT a rename is two writes (the new entry, the old one's
// removal), and a power cut between them keeps one without the other.
// Flushed before the next step, so that a cut tears one rename at most.
// 0, or an errno.
inline int flushRenamed(int dir, const char* to) noexcept {
    if (flushes::journalsMetadata(dir) || flushes::file(dir)) return 0;
    // A folder that may only be written: through the file system.
    Fd file(fs::openAt(dir, to, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
    return file && flushes::fileSystem(file.get()) ? 0 : errno;
}

inline int renamed(int dir, const char* from, const char* to) noexcept {
    return fs::renameAt(dir, from, dir, to) == 0 ? flushRenamed(dir, to) : errno;
}

// Puts a file back under a name: without replacing anything when the name
// was free, else over the run's own file (or over an empty file, see
// recovery.hpp). 0, or an errno.
inline int moveBack(int dir, const RecoveryStep& step) noexcept {
    const char* from = step.from.c_str();
    const char* to = step.to.c_str();
    if (!step.toIsFree) return renamed(dir, from, to);
    if (fs::renameAt(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    // No rename flags here (FUSE): a second link never replaces anything.
    if (fs::linkAt(dir, from, dir, to, 0) == 0) return removeHidden(dir, from);
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return errno;
    // Nor hard links (FAT, exFAT).
    return renamed(dir, from, to);
}

// Carries out a plan's steps, in order, all of them even after a failure
// (each is right on its own). 0, or the errno of the first that failed.
inline int carryOut(int dir, const RecoveryPlan& plan) noexcept {
    int error = 0;
    for (const auto& step : plan.steps) {
        const int r = step.kind == RecoveryStep::MoveBack ? moveBack(dir, step) : removeHidden(dir, step.from.c_str());
        if (r && !error) error = r;
    }
    return error;
}

namespace journal_detail {

// Plans, carries out, and looks again, until a second look at least finds
// nothing left to do: the journal may go only once the folder is seen
// settled, and a step that failed, or a look that was wrong (a name that
// could not be looked at, or seemed gone), is tried again. 0 once settled,
// else the errno to report (the journal stays). `changed` tells whether
// any step was carried out.
inline int settle(int dir, const JournalText& journal, std::uint64_t dev, RecoveryMode mode, bool& changed) {
    int error = 0;
    for (int round = 0; round < 6; ++round) {
        const RecoveryPlan plan = planRecovery(journal, viewOf(dir, dev, journal), mode);
        if (plan.partialView) {
            error = plan.whyJournalStays;
            continue;
        }
        if (plan.steps.empty()) {
            if (round > 0) return plan.whyJournalStays;
            continue;
        }
        changed = true;
        error = carryOut(dir, plan);
    }
    return error ? error : EIO;
}

// For a live run's own commit, whose undo and finish may not throw: the
// work starts again if memory ran out once; should it run out again, the
// journal stays for the next run.
inline int settleEntry(int dir, const JournalEntry& e, RecoveryMode mode) noexcept {
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            JournalText one;
            one.outputs = 1;
            one.entries.push_back(e);
            bool changed = false;
            return settle(dir, one, e.identity.dev, mode, changed);
        } catch (...) {
        }
    }
    return ENOMEM;
}

}  // namespace journal_detail

// Puts back what one output's target held before, wherever the run was cut
// short: the new file's name goes, what was kept aside comes back. Every
// step looks first, so running it again changes nothing. 0, or an errno.
inline int undoEntry(int dir, const JournalEntry& e) noexcept {
    return journal_detail::settleEntry(dir, e, RecoveryMode::Undo);
}

// Removes what one placed output's target held before. 0, or an errno.
inline int finishEntry(int dir, const JournalEntry& e) noexcept {
    return journal_detail::settleEntry(dir, e, RecoveryMode::Finish);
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
        if (!ownerOnly(file_.get()) || !lockNow(file_.get()) || !append(header(outputs))) return fail();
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
        const journal_detail::FolderLock making(dir_, LOCK_EX, deadline);
        if (making.timedOut()) return EAGAIN;
        file_ = Fd(fs::openAt(dir_, name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file_) return errno;
        if (!ownerOnly(file_.get()) || !lockNow(file_.get()) || !append(header(outputs))) {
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
            Fd file(::openat(dir_, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            struct stat st {}, current {};
            if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
                !lockNow(file.get()))
                continue;
            if (::fstatat(dir_, name, &current, AT_SYMLINK_NOFOLLOW) == 0 && current.st_ino == st.st_ino &&
                current.st_dev == st.st_dev)
                fs::unlinkAt(dir_, name, 0);
        }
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

    static double now() noexcept { return journal_detail::monotonicNow(); }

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
            tried = fs::flock(other.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
        }
        struct stat st {};
        if (::fstat(other.get(), &st) != 0) return errno;
        if (!S_ISREG(st.st_mode)) return EACCES;
        for (; tried != 0; tried = fs::flock(other.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : errno) {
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
        if (st.st_uid != ::geteuid() || !madeByThisSystem(other.get(), st)) return EACCES;
        if (::faccessat(dir_, ".", W_OK | X_OK, AT_EACCESS) != 0) return errno == EROFS ? EROFS : EACCES;
        ReadResult text = readWholeFile(other.get(), 1 << 20);
        if (text.status != ReadResult::Ok) return text.status == ReadResult::TooLarge ? EACCES : EIO;
        const journal_detail::Parsed p =
            journal_detail::parse(std::string(reinterpret_cast<const char*>(text.data.get()), text.size), stem_);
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
        struct statfs fs {};
        const bool modesKept = ::fstatfs(fd, &fs) == 0 && !journal_detail::inodeNumbersUnstable(static_cast<long>(fs.f_type));
        if (modesKept && (st.st_mode & 07777) != 0600) return false;
        if (st.st_nlink == 1) return true;
        if (st.st_nlink != 2) return false;
        Listing folder(dir_);
        const std::string prefix = journalTemporaryPrefix(stem_);
        bool found = false;
        while (const char* name = folder.next()) {
            struct stat other {};
            found = found || (std::strncmp(name, prefix.c_str(), prefix.size()) == 0 &&
                              ::fstatat(dir_, name, &other, AT_SYMLINK_NOFOLLOW) == 0 &&
                              other.st_dev == st.st_dev && other.st_ino == st.st_ino);
        }
        return found;
    }

    // Finishes the dead run when all of its outputs were in place, else
    // undoes it, newest first; then removes its hidden files (recovery.hpp
    // says how). What was done is flushed before the journal may go; a
    // journal that must stay gives the errno to report.
    int recover(const journal_detail::Parsed& p, int journalFd, std::uint64_t dev) const {
        bool changed = false;
        int error = journal_detail::settle(dir_, p, dev, RecoveryMode::Decide, changed);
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
