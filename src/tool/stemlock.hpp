// SPDX-License-Identifier: MIT
// The locks of a run: on its stem's journal, which a run holds for as long
// as it runs, and on the folder, held for a moment around the steps where a
// journal made under its name could be seen before its run has locked it.
// Every wait is bounded, since anyone who may open a file may hold a lock
// on it forever, and looks at the signals between its naps.
#pragma once

#include <cerrno>
#include <ctime>

#include <sys/file.h>

#include "tool/fs.hpp"

namespace cipherfile {

// How long a run waits for another live run on its stem.
constexpr int kLockWaitSeconds = 10;

namespace lock_detail {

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

// Takes the exclusive lock on `fd` if no one holds it.
inline bool lockNow(int fd) noexcept {
    while (fs::flock(fd, LOCK_EX | LOCK_NB) != 0)
        if (errno != EINTR) return false;
    return true;
}

// The moment `seconds` from now, as the waits count time.
inline double deadlineIn(double seconds) noexcept { return monotonicNow() + seconds; }

// A wait's step, between two tries of a lock.
inline void nap() noexcept {
    const timespec step{0, 10 * 1000 * 1000};
    ::nanosleep(&step, nullptr);
}

}  // namespace lock_detail

}  // namespace cipherfile
