// SPDX-License-Identifier: MIT
// Recovery carried out: a plan (recovery.hpp) made from a dead run's journal
// and what its names hold now (identify.hpp), its steps taken, and the
// folder looked at again until it is seen settled. The same undo and
// finish serve a live run's own commit when it fails or ends.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cipherfile/fileio.hpp"
#include "tool/flushes.hpp"
#include "tool/fs.hpp"
#include "tool/identify.hpp"
#include "tool/recovery.hpp"

namespace cipherfile {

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

namespace settle_detail {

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

}  // namespace settle_detail

// Puts back what one output's target held before, wherever the run was cut
// short: the new file's name goes, what was kept aside comes back. Every
// step looks first, so running it again changes nothing. 0, or an errno.
inline int undoEntry(int dir, const JournalEntry& e) noexcept {
    return settle_detail::settleEntry(dir, e, RecoveryMode::Undo);
}

// Removes what one placed output's target held before. 0, or an errno.
inline int finishEntry(int dir, const JournalEntry& e) noexcept {
    return settle_detail::settleEntry(dir, e, RecoveryMode::Finish);
}

}  // namespace cipherfile
