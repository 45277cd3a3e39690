// SPDX-License-Identifier: MIT
// The moves of a commit: staged files (staging.hpp) take their names, all or
// nothing, and durably.
//
// A commit first does everything that can fail or needs memory: each staged
// file gets its bits and is flushed, the hidden names are drawn, and what
// the moves will do is appended to the run's journal (journal.hpp) and
// flushed. Only then do names change: each file is linked under its hidden
// name and swapped with its target (RENAME_EXCHANGE), after what the target
// holds is checked once more, so that what is swapped out is the very file
// that was checked. A signal that came before the first move undoes the
// run there. The folder is flushed after the last move; a "written to"
// line comes only after that. What the targets held stays under hidden
// names until the run has succeeded (finish), and is put back if it has not
// (undo): explicitly, when the commit goes out of scope unfinished, at exit
// (the library ends the process on failures) and before a pending signal is
// let through. A run killed outright is undone or finished by the next run
// on its stem, from the journal.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cipherfile/fileio.hpp"
#include "tool/flushes.hpp"
#include "tool/folder.hpp"
#include "tool/fs.hpp"
#include "tool/hidden.hpp"
#include "tool/journal.hpp"
#include "tool/origin.hpp"
#include "tool/proven.hpp"
#include "tool/signals.hpp"
#include "tool/staging.hpp"

namespace cipherfile {

class Commit final : public Undoable {
public:
    // A commit in `folder`, recorded in `journal` when there is one.
    explicit Commit(const Folder& folder, Journal* journal = nullptr)
        : folder_(folder), journal_(journal), eachFlushed_(!flushes::journalsMetadata(folder.fd())) {}
    ~Commit() {
        if (!finished_) undo();
    }
    Commit(const Commit&) = delete;
    Commit& operator=(const Commit&) = delete;

    // Names the staged files after their targets, in order, and flushes the
    // folder. On failure, what this call placed is undone; what earlier
    // calls placed stays until undo().
    WriteResult place(StagedFile* const* files, const ReplaceRule* rules, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i)
            if (!files[i]->status_) return files[i]->status_;
        const std::size_t first = entries_.size();
        if (WriteResult r = prepare(files, count); !r) return failAll(files, count, undoFrom(first, r));
        finished_ = false;
        const SignalBlock block;
        // The last point where a signal leaves every file as before: the
        // flushes above may have taken seconds, and a signal that came
        // meanwhile undoes the run rather than waiting for the moves.
        stopIfSignalled();
        for (std::size_t i = 0; i < count; ++i) {
            const WriteResult r = move(*files[i], entries_[first + i], rules ? rules[i] : ReplaceRule{});
            if (!r) return failAll(files, count, undoFrom(first, r));
        }
        if (!flushFolder() || !flushFileSystem())
            return failAll(files, count, undoFrom(first, {WriteResult::WriteFailed, errno}));
        return {};
    }

    WriteResult place(StagedFile& file, ReplaceRule rule = {}) {
        StagedFile* const files[] = {&file};
        return place(files, &rule, 1);
    }

    // The run has succeeded: what was kept aside goes. Should a removal
    // fail, the journal stays, and the next run removes it. Where the
    // folder's names may reach the disk in any order, the removals are
    // flushed before the journal's name may go (tried once more, as a
    // removal is): else a crash could keep the journal's removal and lose
    // theirs, leaving hidden copies of the earlier outputs that no journal
    // accounts for. The whole file system, not only the folder: the folder
    // without the freed inodes would leave inodes that no name reaches,
    // which the check at boot does not mend by itself.
    void finish() noexcept {
        bool whole = true;
        for (const auto& e : entries_) whole = finishEntry(folder_.fd(), e) == 0 && whole;
        if (whole && !entries_.empty() && !flushFileSystem() && !flushFileSystem()) whole = false;
        if (!whole && journal_) journal_->keep();
        done();
    }

    // Puts back, newest first, what the names held before; a name that was
    // free is freed again. Should that fail, the journal stays, and the next
    // run puts it back.
    void undo() noexcept {
        undoFrom(0, {});
        done();
    }

    void undoNow() noexcept override {
        if (!finished_) undo();
    }

private:
    // Everything that can fail or allocate, before the first name changes.
    // The flushes come last, after every change that they must carry, so
    // that the first of them is the one journal commit of the file system
    // that they all wait for.
    WriteResult prepare(StagedFile* const* files, std::size_t count) {
        entries_.reserve(entries_.size() + count);
        std::string lines;
        for (std::size_t i = 0; i < count; ++i) {
            StagedFile& f = *files[i];
            if (const int error = limitAccess(f.file_.get(), f.mode_, f.sourceGroup_))
                return {WriteResult::OpenFailed, error};
            JournalEntry e;
            e.target = f.name_;
            e.staged = f.temporary_ ? f.temporary_->name() : hiddenName();
            e.kept = hiddenName();
            if (const int error = recordIdentity(f.file_.get(), e.identity)) return {WriteResult::WriteFailed, error};
            lines += journalLine(e);
            entries_.push_back(std::move(e));
        }
        const bool journaled = journal_ && journal_->held();
        if (journaled && (!journal_->append(lines) || !journal_->writeBack())) return {WriteResult::WriteFailed, errno};
        // A file that carries a record is flushed whole: the record is
        // metadata, which fdatasync need not write.
        for (std::size_t i = 0; i < count; ++i) {
            const int fd = files[i]->file_.get();
            if (!(files[i]->recorded_ ? flushes::file(fd) : flushes::data(fd))) return {WriteResult::WriteFailed, errno};
        }
        // Where the metadata is not journaled, a flush of a file or a folder
        // does not write the allocation of the inodes made by this run (the
        // journal's among them), and the check at boot clears a name whose
        // inode it finds unused: the journal must be allocated on disk before
        // a move puts an earlier output under a hidden name.
        if (journaled && (!journal_->sync() || !flushFolder() || !flushFileSystem()))
            return {WriteResult::WriteFailed, errno};
        return {};
    }

    // One file's move, after what the target holds is checked: linked under
    // the target's name when that is free, else under its hidden name and
    // swapped with the target. Allocates nothing.
    WriteResult move(StagedFile& f, const JournalEntry& e, const ReplaceRule& rule) noexcept {
        WriteResult r = moveIn(f, e, rule);
        if (f.temporary_) f.temporary_->keep();  // the name now belongs to the placed file, or to undo
        // The replaced file was held open only to drop its cached pages
        // during the pass. Closed before the finish removes it: a FUSE file
        // system keeps a file removed while open under a hidden name of its
        // own (.fuse_hidden…) until it is closed.
        f.replaced_ = Fd();
        if (r && !f.ownSpelling_.empty()) lookUpAgain(folder_.fd(), f.ownSpelling_);
        // Its inode on disk with its new name, where a flush of the folder
        // does not carry it.
        if (r && eachFlushed_ && !flushes::file(f.file_.get())) r = {WriteResult::WriteFailed, errno};
        if (!f.file_.close() && r) return {WriteResult::WriteFailed, errno};
        return r;
    }

    WriteResult moveIn(StagedFile& f, const JournalEntry& e, const ReplaceRule& rule) noexcept {
        const int dir = folder_.fd();
        bool linked = static_cast<bool>(f.temporary_);  // the fallback's file has its hidden name already
        // A name that changes under the check is looked at again, a few times.
        for (int attempt = 0; attempt < 3; ++attempt) {
            struct stat seen {};
            if (const int refused = checkReplaceable(dir, e.target, seen)) return {WriteResult::OpenFailed, refused};
            if (const int refused = mayReplace(dir, e.target.c_str(), rule)) return {WriteResult::OpenFailed, refused};
            if (seen.st_ino == 0) {
                const bool done = linked ? fs::renameAt(dir, e.staged.c_str(), dir, e.target.c_str(), RENAME_NOREPLACE) == 0
                                         : fs::linkUnnamed(f.file_.get(), dir, e.target.c_str());
                if (done) return {};
                if (errno == EEXIST) continue;
                if (!linked || (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP))
                    return {WriteResult::WriteFailed, errno};
                // A plain rename, which may be torn: flushed before the next.
                if (fs::renameAt(dir, e.staged.c_str(), dir, e.target.c_str()) == 0 && flushFolder()) return {};
                return {WriteResult::WriteFailed, errno};
            }
            if (!linked) {
                if (!fs::linkUnnamed(f.file_.get(), dir, e.staged.c_str())) return {WriteResult::WriteFailed, errno};
                linked = true;
            }
            const int swapped = swapIn(dir, e, seen);
            if (swapped == 0) return {};
            if (swapped != EAGAIN) return {WriteResult::WriteFailed, swapped};
        }
        return {WriteResult::OpenFailed, EAGAIN};
    }

    // Swaps the staged file with the target, which held `seen`; EAGAIN, with
    // nothing changed, when the target held another file by then.
    int swapIn(int dir, const JournalEntry& e, const struct stat& seen) noexcept {
        const char* staged = e.staged.c_str();
        const char* target = e.target.c_str();
        if (fs::renameAt(dir, staged, dir, target, RENAME_EXCHANGE) == 0) {
            if (stillNames(dir, staged, seen)) return 0;
            return fs::renameAt(dir, staged, dir, target, RENAME_EXCHANGE) == 0 ? EAGAIN : errno;
        }
        if (errno == ENOENT) return EAGAIN;  // the target went away meanwhile
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
        // No exchange on this file system: the target aside, then the file
        // in. Plain renames there may be two writes that reach the disk
        // apart (FAT, exFAT): each is flushed before the next, so that a
        // power cut tears one at most, and the journal says first that the
        // target goes aside, so that recovery, should that one be torn
        // away, finishes the run (recovery.hpp).
        if (journal_ && journal_->held() && !journal_->willMoveAside(e.target)) return errno;
        if (fs::renameAt(dir, target, dir, e.kept.c_str()) != 0) return errno == ENOENT ? EAGAIN : errno;
        if (!stillNames(dir, e.kept.c_str(), seen)) {
            fs::renameAt(dir, e.kept.c_str(), dir, target);
            return flushFolder() ? EAGAIN : errno;
        }
        if (!flushFolder()) return errno;  // undone from the journal's entry
        if (fs::renameAt(dir, staged, dir, target) != 0) {
            const int error = errno;
            fs::renameAt(dir, e.kept.c_str(), dir, target);
            return error;
        }
        return flushFolder() ? 0 : errno;
    }

    // Undoes the entries from `first` on and forgets them; returns `why`.
    WriteResult undoFrom(std::size_t first, WriteResult why) noexcept {
        bool whole = true;
        for (std::size_t i = entries_.size(); i-- > first;)
            whole = undoEntry(folder_.fd(), entries_[i]) == 0 && whole;
        if (!flushFolder()) whole = false;
        if (!whole && journal_) journal_->keep();
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(first), entries_.end());
        return why;
    }

    WriteResult failAll(StagedFile* const* files, std::size_t count, WriteResult r) {
        for (std::size_t i = 0; i < count; ++i) {
            files[i]->file_ = Fd();
            files[i]->temporary_.reset();
            files[i]->status_ = r;
        }
        return r;
    }

    // A folder opened O_PATH is flushed through the journal's file system.
    bool flushFolder() const noexcept { return folder_.flush(journal_ ? journal_->fd() : -1); }

    // After the folder's flush, on a file system not known to journal its
    // metadata: the rest of what the new names depend on (the allocation
    // of their inodes, say, which ext4 without a journal writes back on
    // its own time).
    bool flushFileSystem() const noexcept {
        if (!eachFlushed_) return true;
        return flushes::fileSystem(journal_ && journal_->fd() >= 0 ? journal_->fd() : folder_.fd());
    }

    void done() noexcept {
        entries_.clear();
        finished_ = true;
    }

    const Folder& folder_;
    Journal* journal_;
    std::vector<JournalEntry> entries_;
    bool finished_ = true;
    bool eachFlushed_;  // each placed output flushed, and the file system after the folder
};

}  // namespace cipherfile
