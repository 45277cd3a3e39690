// SPDX-License-Identifier: MIT
// The crash model: an implementation of the machinery's file system
// (tool/fs.hpp) that follows what is on disk and what is only in memory, and
// at a chosen instant (before its Nth call that changes a file or a name, or
// once the run is over) ends the process as a power failure would, leaving a
// description of what the disk may hold then. It plays one kind of file
// system (Kind), and tells the run so when asked (fstatfs, and the list of
// devices whose ext4 has a journal), so that the run flushes as it would
// there:
//
//   - on every kind, a file's bytes written since its last flush
//     (fdatasync, fsync, syncfs) may be lost: the file then holds what it
//     held at that flush;
//   - where the metadata is not journaled (ext2, ext4 without a journal),
//     the names of the folder changed since its last flush (fsync of the
//     folder, syncfs) may each be lost, in any combination; and a file
//     made since the last flush of the whole file system (syncfs) may not
//     be allocated on disk, since a flush of a file or a folder does not
//     write the inode bitmap there: the check at boot then clears every
//     name that the disk gives it (taken here for all such files at once);
//   - where it is (ext4 with a journal, xfs, btrfs), those changes reach
//     the disk in the order they were made: a crash keeps the first few of
//     them, never a later one without every earlier one, and a rename or
//     an exchange whole or not at all. Only a flush of the folder or of the
//     whole file system is taken to commit them (on ext4 and xfs a flush of
//     any file would too; on btrfs it need not).
//   - on FAT and exFAT, as where the metadata is not journaled, and a
//     rename is two writes besides, which may reach the disk apart: the new
//     name's entry, which points to the file's clusters, and the removal of
//     the old one. A crash between them leaves both names on one chain of
//     clusters, or neither (the check at boot then frees the chain: the
//     file is gone). Of two names on one chain the check at boot keeps the
//     file under the first in the folder's order and truncates the second
//     to an empty file (fsck.fat: "share clusters. Truncating second to 0
//     bytes."): either name may be the first. These file systems have no
//     unnamed files, no hard links and no rename flags (exchange, no
//     replace), and refuse them as exfat-fuse and fusefat do.
//
// Every file that has a name in the folder, at the start or later, also
// gets one in a side folder (by inode number), so that whichever names a
// crash state gives it, the very file (same inode, same identity) can be
// named again. crashStates() then lays each state out in the folder.
//
// The undo and the finish of a run, and recovery, go through the layer too:
// their name changes are the model's like any other's.
#pragma once

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "fs_layer.hpp"
#include "order.hpp"
#include "tool/fs.hpp"

namespace crashmodel {

using Ino = unsigned long long;

// The kind of file system played, as the run's look at it finds it.
enum class Kind {
    NotJournaled,       // ext4 whose device has no journal
    JournaledMetadata,  // xfs
    RenamesNotAtomic,   // FAT, exFAT
};

struct NameChange {
    // Enter and Leave are the two halves of a rename where it is not
    // atomic: `a` names the file, over what it named; `a` no longer names
    // the file (if it still does).
    enum Kind { Link, Unlink, Rename, Exchange, Enter, Leave } kind = Link;
    std::string a, b;  // the name (Link, Unlink, Enter, Leave), or the two names
    Ino ino = 0;       // Link, Enter, Leave: the file; Rename: the file renamed
};

// What the disk may hold at the crash.
struct AtCrash {
    Kind kind = Kind::NotJournaled;
    bool runOver = false;              // the run had ended
    long syncfs = 0;                   // flushes of the whole file system the run made
    std::map<std::string, Ino> names;  // at the folder's last flush
    std::vector<NameChange> pending;   // changed since, in order
    std::set<Ino> dirty;               // files with bytes written since their last flush
    std::set<Ino> unallocated;         // files made since the last syncfs (not journaled)
};

// Whether the kind's metadata reaches the disk in any order.
inline bool anyOrder(Kind kind) { return kind != Kind::JournaledMetadata; }

inline std::string readAll(int fd) {
    std::string bytes;
    char buffer[65536];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
    return bytes;
}

inline void writeFileAt(int dir, const std::string& name, const std::string& bytes) {
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

inline std::vector<std::string> entriesOf(int dir) {
    std::vector<std::string> names;
    const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!d) return names;
    while (const dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.emplace_back(e->d_name);
    ::closedir(d);
    return names;
}

// FAT or exFAT mounted again after the power cut, as the next run finds
// it: through FUSE, which makes inode numbers up as files are looked at,
// so that each file has another number than before the cut; with no file
// handles and no birth times. What a run recorded of a file's number
// before the cut proves nothing here.
class Remounted final : public fstest::Layer {
public:
    static constexpr Ino kRenumbered = 1000003;

    using fstest::Layer::Layer;

    int fstat(int fd, struct stat* st) noexcept override { return renumbered(next_->fstat(fd, st), st); }
    int fstatAt(int dir, const char* name, struct stat* st, int flags) noexcept override {
        return renumbered(next_->fstatAt(dir, name, st, flags), st);
    }
    int statx(int dir, const char* name, int flags, unsigned mask, struct statx* st) noexcept override {
        const int r = next_->statx(dir, name, flags, mask, st);
        if (r == 0) {
            st->stx_ino += kRenumbered;
            st->stx_mask &= ~static_cast<unsigned>(STATX_BTIME);
        }
        return r;
    }
    int nameToHandleAt(int, const char*, file_handle*, int*, int) noexcept override {
        errno = EOPNOTSUPP;
        return -1;
    }
    int fstatfs(int fd, struct statfs* st) noexcept override {
        const int r = next_->fstatfs(fd, st);
        if (r == 0) st->f_type = 0x4d44;
        return r;
    }

private:
    static int renumbered(int r, struct stat* st) noexcept {
        if (r == 0 && !S_ISDIR(st->st_mode)) st->st_ino += kRenumbered;
        return r;
    }
};

class Model final : public fstest::Layer {
public:
    // Follows the folder `dir` (its files are on disk as they are now);
    // `keep` is the side folder, on the same file system; the process ends
    // before the `crashAt`th change, after writing what the disk may hold to
    // `report`; it plays a file system of the kind `kind`. The calls go on
    // to `next` (nullptr: the real ones).
    Model(const std::string& dir, const std::string& keep, long crashAt, std::string report, Kind kind,
          cipherfile::fs::FileSystem* next = nullptr)
        : fstest::Layer(next), crashAt_(crashAt), report_(std::move(report)) {
        state_.kind = kind;
        dir_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        keep_ = ::open(keep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st {};
        ::fstat(dir_, &st);
        dirIno_ = st.st_ino;
        for (const auto& name : entriesOf(dir_)) {
            const Ino ino = inodeAt(name);
            if (ino == 0) continue;
            state_.names[name] = ino;
            known_.insert(ino);
            if (order::isJournalName(name)) {
                // A dead run's: a second name would make it one that no
                // run trusts. A copy (recovery only reads it).
                const int fd = ::openat(dir_, name.c_str(), O_RDONLY | O_CLOEXEC);
                writeFileAt(keep_, std::to_string(ino), fd >= 0 ? readAll(fd) : std::string());
                if (fd >= 0) ::close(fd);
                continue;
            }
            keepFile(name, ino);
        }
    }

    int openAt(int dir, const char* name, int flags, mode_t mode) noexcept override {
        const bool creates = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
        if (creates) step();
        if (fat() && (flags & O_TMPFILE) == O_TMPFILE) return refused(EOPNOTSUPP);
        const int fd = next_->openAt(dir, name, flags, mode);
        if (fd >= 0 && creates && inFolder(dir)) {
            const Ino ino = inodeOf(fd);
            if (ino && !known_.count(ino)) {
                known_.insert(ino);
                if (anyOrder(state_.kind)) state_.unallocated.insert(ino);
            }
            if (flags & O_CREAT) {
                changed({NameChange::Link, name, "", ino});
                keepFile(name, ino);
            }
        }
        return fd;
    }
    ssize_t write(int fd, const void* data, std::size_t length) noexcept override {
        step();
        const ssize_t n = next_->write(fd, data, length);
        if (n > 0) {
            const Ino ino = inodeOf(fd);
            state_.dirty.insert(ino);
            writers_[ino] = fd;
        }
        return n;
    }
    int fdatasync(int fd) noexcept override {
        step();
        const int r = next_->fdatasync(fd);
        if (r == 0) flushed(fd);
        return r;
    }
    int fsync(int fd) noexcept override {
        step();
        const int r = next_->fsync(fd);
        if (r == 0) flushed(fd);
        return r;
    }
    int syncfs(int fd) noexcept override {
        step();
        const int r = next_->syncfs(fd);
        if (r == 0) {
            ++state_.syncfs;
            state_.unallocated.clear();
            for (const auto& [ino, writer] : writers_)
                if (state_.dirty.count(ino)) {
                    state_.dirty.erase(ino);
                    writeFileAt(keep_, std::to_string(ino) + ".flushed", contentOf(ino, writer));
                }
            folderFlushed();
        }
        return r;
    }
    int syncFileRange(int fd, off_t from, off_t length, unsigned flags) noexcept override {
        step();
        return next_->syncFileRange(fd, from, length, flags);
    }
    int linkAt(int fromDir, const char* from, int toDir, const char* to, int flags) noexcept override {
        step();
        if (fat()) return refused(EPERM);
        const int r = next_->linkAt(fromDir, from, toDir, to, flags);
        if (r == 0 && inFolder(toDir)) {
            const Ino ino = inodeAt(to);
            changed({NameChange::Link, to, "", ino});
            keepFile(to, ino);
        }
        return r;
    }
    int renameAt(int fromDir, const char* from, int toDir, const char* to, unsigned flags) noexcept override {
        step();
        if (fat() && flags) return refused(EINVAL);
        const int r = next_->renameAt(fromDir, from, toDir, to, flags);
        if (r == 0 && inFolder(fromDir) && inFolder(toDir))
            changed({(flags & RENAME_EXCHANGE) ? NameChange::Exchange : NameChange::Rename, from, to, inodeAt(to)});
        return r;
    }
    int unlinkAt(int dir, const char* name, int flags) noexcept override {
        step();
        const int r = next_->unlinkAt(dir, name, flags);
        if (r == 0 && inFolder(dir)) changed({NameChange::Unlink, name, "", 0});
        return r;
    }

    // FAT and exFAT through FUSE give no file handles and no birth times.
    int nameToHandleAt(int dir, const char* name, file_handle* handle, int* mount, int flags) noexcept override {
        if (fat()) return refused(EOPNOTSUPP);
        return next_->nameToHandleAt(dir, name, handle, mount, flags);
    }
    int statx(int dir, const char* name, int flags, unsigned mask, struct statx* st) noexcept override {
        const int r = next_->statx(dir, name, flags, mask, st);
        if (r == 0 && fat()) st->stx_mask &= ~static_cast<unsigned>(STATX_BTIME);
        return r;
    }

    // The kind played: xfs's magic, FAT's, or ext4's on a system where no
    // ext4 has a journal (jbd2 lists none).
    int fstatfs(int fd, struct statfs* st) noexcept override {
        const int r = next_->fstatfs(fd, st);
        if (r == 0)
            st->f_type = state_.kind == Kind::JournaledMetadata ? 0x58465342 : fat() ? 0x4d44 : 0xef53;
        return r;
    }
    DIR* openDirectory(const char* path) noexcept override {
        if (anyOrder(state_.kind) && std::string(path) == "/proc/fs/jbd2") {
            errno = ENOENT;
            return nullptr;
        }
        return next_->openDirectory(path);
    }

    // The power fails now; `runOver`: after the run, which must then have
    // left its outputs on disk.
    [[noreturn]] void cutNow(bool runOver = false) {
        std::ostringstream out;
        out << "kind " << static_cast<int>(state_.kind) << "\nsyncfs " << state_.syncfs << "\nover " << runOver << '\n';
        for (const auto& [name, ino] : state_.names) out << "name " << name << ' ' << ino << '\n';
        for (const Ino ino : state_.unallocated) out << "unallocated " << ino << '\n';
        for (const auto& c : pending_)
            out << "change " << c.kind << ' ' << c.a << ' ' << (c.b.empty() ? "-" : c.b) << ' ' << c.ino << '\n';
        for (const Ino ino : state_.dirty) {
            out << "dirty " << ino << '\n';
            const auto writer = writers_.find(ino);
            writeFileAt(keep_, std::to_string(ino) + ".current", contentOf(ino, writer == writers_.end() ? -1 : writer->second));
        }
        writeFileAt(AT_FDCWD, report_, out.str());
        ::_exit(0);
    }

private:
    bool fat() const noexcept { return state_.kind == Kind::RenamesNotAtomic; }
    static int refused(int error) noexcept {
        errno = error;
        return -1;
    }
    static Ino inodeOf(int fd) noexcept {
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
    }
    Ino inodeAt(const std::string& name) const noexcept {
        struct stat st {};
        return ::fstatat(dir_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) ? st.st_ino : 0;
    }
    bool inFolder(int dir) const noexcept {
        struct stat st {};
        return dir != AT_FDCWD && ::fstat(dir, &st) == 0 && st.st_ino == dirIno_;
    }
    void keepFile(const std::string& name, Ino ino) noexcept {
        // Already there when the file had another name before.
        if (ino && ::linkat(dir_, name.c_str(), keep_, std::to_string(ino).c_str(), 0) != 0 && errno != EEXIST)
            std::perror("crash model: the side folder");
    }

    // What the file holds now: through its side name, or through `fd`
    // while that is still a descriptor of it (descriptors are reused).
    std::string contentOf(Ino ino, int fd) const {
        const int kept = ::openat(keep_, std::to_string(ino).c_str(), O_RDONLY | O_CLOEXEC);
        if (kept >= 0) {
            std::string bytes = readAll(kept);
            ::close(kept);
            return bytes;
        }
        return fd >= 0 && inodeOf(fd) == ino ? readAll(fd) : std::string();
    }

    void changed(NameChange change) {
        pending_.push_back(std::move(change));
    }

    // What a file holds once flushed stays on disk.
    void flushed(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return;
        if (S_ISDIR(st.st_mode)) {
            if (st.st_ino == dirIno_) folderFlushed();
            return;
        }
        state_.dirty.erase(st.st_ino);
        writeFileAt(keep_, std::to_string(st.st_ino) + ".flushed", contentOf(st.st_ino, fd));
    }

    // Applies the pending changes to the names on disk.
    void folderFlushed() {
        state_.names = apply(state_.names, pending_, ~0ull);
        pending_.clear();
    }

    void step() {
        if (++steps_ == crashAt_) cutNow();
    }

public:
    // The names after the changes whose bits are set in `which` (bit i for
    // change i), in order; a change that the names left by the others make
    // impossible is skipped, as the file system would have refused it.
    static std::map<std::string, Ino> apply(std::map<std::string, Ino> names, const std::vector<NameChange>& changes,
                                            unsigned long long which) {
        for (std::size_t i = 0; i < changes.size(); ++i) {
            if (!((which >> i) & 1)) continue;
            const NameChange& c = changes[i];
            switch (c.kind) {
            case NameChange::Link:
                if (!names.count(c.a)) names[c.a] = c.ino;
                break;
            case NameChange::Unlink:
                names.erase(c.a);
                break;
            case NameChange::Rename:
                if (names.count(c.a)) {
                    const Ino ino = names[c.a];
                    names.erase(c.a);
                    names[c.b] = ino;
                }
                break;
            case NameChange::Exchange:
                if (names.count(c.a) && names.count(c.b)) std::swap(names[c.a], names[c.b]);
                break;
            case NameChange::Enter:
                names[c.a] = c.ino;
                break;
            case NameChange::Leave:
                if (names.count(c.a) && names[c.a] == c.ino) names.erase(c.a);
                break;
            }
        }
        return names;
    }

private:
    long crashAt_;
    long steps_ = 0;
    std::string report_;
    int dir_ = -1, keep_ = -1;
    Ino dirIno_ = 0;
    AtCrash state_;
    std::set<Ino> known_;  // the files of the folder at the start, and those made since
    std::vector<NameChange> pending_;
    std::map<Ino, int> writers_;
};

inline AtCrash readReport(const std::string& text) {
    AtCrash at;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "kind") {
            int k = 0;
            in >> k;
            at.kind = static_cast<Kind>(k);
        } else if (kind == "syncfs") {
            in >> at.syncfs;
        } else if (kind == "over") {
            in >> at.runOver;
        } else if (kind == "name") {
            std::string name;
            Ino ino = 0;
            in >> name >> ino;
            at.names[name] = ino;
        } else if (kind == "change") {
            int k = 0;
            NameChange c;
            in >> k >> c.a >> c.b >> c.ino;
            c.kind = static_cast<NameChange::Kind>(k);
            if (c.b == "-") c.b.clear();
            at.pending.push_back(c);
        } else if (kind == "unallocated") {
            Ino ino = 0;
            in >> ino;
            at.unallocated.insert(ino);
        } else if (kind == "dirty") {
            Ino ino = 0;
            in >> ino;
            at.dirty.insert(ino);
        }
    }
    return at;
}

// One state that the disk may be in after the crash.
struct State {
    std::map<std::string, Ino> names;
    bool bytesLost = false;  // the dirty files hold what they held at their last flush
    std::string what;
};

// A rename where it is not atomic: its two halves.
inline std::vector<NameChange> halves(const std::vector<NameChange>& changes) {
    std::vector<NameChange> out;
    for (const auto& c : changes) {
        if (c.kind != NameChange::Rename) {
            out.push_back(c);
            continue;
        }
        out.push_back({NameChange::Enter, c.b, "", c.ino});
        out.push_back({NameChange::Leave, c.a, "", c.ino});
    }
    return out;
}

// What the check at boot makes of files that have several names on FAT
// (one chain of clusters under two entries): each choice of the name that
// keeps the file, the others naming empty files (inode 0 here).
inline std::vector<std::map<std::string, Ino>> untangled(const std::map<std::string, Ino>& names) {
    std::vector<std::map<std::string, Ino>> out{names};
    std::map<Ino, std::vector<std::string>> byFile;
    for (const auto& [name, ino] : names)
        if (ino) byFile[ino].push_back(name);
    for (const auto& [ino, shared] : byFile) {
        if (shared.size() < 2) continue;
        std::vector<std::map<std::string, Ino>> next;
        for (const auto& before : out)
            for (const auto& keeper : shared) {
                auto after = before;
                for (const auto& name : shared)
                    if (name != keeper) after[name] = 0;
                next.push_back(after);
            }
        out = std::move(next);
    }
    return out;
}

// Every state the model allows: each combination of the pending name
// changes where the metadata is not journaled (all of them up to 2^10;
// beyond, each prefix), on FAT of their halves, each prefix of them where
// it is journaled; with the dirty files' bytes lost or kept; where files
// are not allocated on disk, with their names also cleared; and on FAT as
// the check at boot leaves names that share a file.
inline std::vector<State> crashStates(const AtCrash& at) {
    std::vector<State> states;
    const std::vector<NameChange> pending = at.kind == Kind::RenamesNotAtomic ? halves(at.pending) : at.pending;
    const std::size_t k = pending.size();
    std::vector<unsigned long long> subsets;
    if (k <= 10 && anyOrder(at.kind)) {
        for (unsigned long long s = 0; s < (1ull << k); ++s) subsets.push_back(s);
    } else {
        for (std::size_t n = 0; n <= k; ++n) subsets.push_back(n == 64 ? ~0ull : (1ull << n) - 1);
    }
    for (const bool lost : {false, true}) {
        if (lost && at.dirty.empty()) break;
        for (const auto s : subsets) {
            std::ostringstream what;
            what << "name changes kept " << std::hex << s << " of " << std::dec << k
                 << (lost ? ", unflushed bytes lost" : ", unflushed bytes kept");
            const std::map<std::string, Ino> names = Model::apply(at.names, pending, s);
            std::vector<std::pair<std::map<std::string, Ino>, std::string>> laid{{names, what.str()}};
            // The same with the names of files not allocated on disk
            // cleared, where any name has one.
            std::map<std::string, Ino> cleared;
            for (const auto& [name, ino] : names)
                if (!at.unallocated.count(ino)) cleared[name] = ino;
            if (cleared.size() != names.size())
                laid.push_back({cleared, what.str() + ", names of unallocated files cleared"});
            for (const auto& [each, how] : laid) {
                if (at.kind != Kind::RenamesNotAtomic) {
                    states.push_back({each, lost, how});
                    continue;
                }
                const auto choices = untangled(each);
                for (std::size_t i = 0; i < choices.size(); ++i)
                    states.push_back({choices[i], lost,
                                      choices.size() == 1 ? how : how + ", shared file untangled " + std::to_string(i)});
            }
        }
    }
    return states;
}

// Lays the state out in the folder `dir` (emptied first), from the side
// folder `keep`.
inline void layOut(int dir, int keep, const AtCrash& at, const State& state) {
    for (const auto& name : entriesOf(dir)) ::unlinkat(dir, name.c_str(), 0);
    for (const auto& [name, ino] : state.names) {
        if (ino == 0) {
            // Truncated by the check at boot: an empty file of its own.
            writeFileAt(dir, name, "");
            continue;
        }
        if (order::isJournalName(name)) {
            // A journal has one name, as after a real crash (the side
            // folder's would make it one that no run trusts): a copy, whose
            // inode nothing checks.
            const int from = ::openat(keep, std::to_string(ino).c_str(), O_RDONLY | O_CLOEXEC);
            const int to = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (from >= 0 && to >= 0) {
                const std::string bytes = readAll(from);
                if (::write(to, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::perror(name.c_str());
                ::fchmod(to, 0600);
            } else {
                std::perror(name.c_str());
            }
            if (from >= 0) ::close(from);
            if (to >= 0) ::close(to);
            continue;
        }
        if (::linkat(keep, std::to_string(ino).c_str(), dir, name.c_str(), 0) != 0) std::perror(name.c_str());
    }
    for (const auto& [name, ino] : state.names) {
        if (ino == 0 || !at.dirty.count(ino)) continue;
        const std::string source = std::to_string(ino) + (state.bytesLost ? ".flushed" : ".current");
        std::string bytes;
        const int fd = ::openat(keep, source.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            bytes = readAll(fd);
            ::close(fd);
        } else if (!state.bytesLost) {
            continue;  // nothing recorded: as it is
        }
        // Into the very file, through its name: same inode.
        const int out = ::openat(dir, name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (out < 0) continue;
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(out, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(out);
    }
}

}  // namespace crashmodel
