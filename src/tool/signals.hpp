// SPDX-License-Identifier: MIT
// Signals without handlers, and the work that must be undone when a run
// ends early.
//
// The programs hold back every signal that would end the process from the
// start of a run (holdSignals) and look at what is pending between the
// pieces of a pass, while waiting for a lock and between the steps of a run
// (stopIfSignalled). A pending signal whose action is still the default one
// first undoes the run: whatever enrolled itself as Undoable (a commit, a
// journal, a hidden file of the fallback, the progress line), newest first.
// The signal is then let through and ends the process as it would have, with
// the status of death by that signal. A signal that the caller set to be
// ignored stays ignored. The same undo runs when the process exits before a
// run has succeeded: the library ends the process on failures.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>

#include <pthread.h>

#include "cipherfile/signalblock.hpp"

namespace cipherfile {

// How often a run that waits (on a worker thread, on the console) looks
// for a pending signal.
constexpr std::chrono::milliseconds kSignalCheck{50};

// Work to undo if the process ends before the run has succeeded. Enrolling
// allocates nothing (the list is intrusive), so that nothing can fail once
// names have started to change.
class Undoable {
public:
    virtual void undoNow() noexcept = 0;

    // Newest first; each is taken off the list before it runs.
    static void undoAll() noexcept {
        while (Undoable* last = head()) {
            last->unlink();
            last->undoNow();
        }
    }

protected:
    Undoable() noexcept {
        static const bool registered = std::atexit(undoAll) == 0;
        static_cast<void>(registered);
        next_ = head();
        if (next_) next_->previous_ = this;
        head() = this;
        enrolled_ = true;
    }
    Undoable(const Undoable&) = delete;
    Undoable& operator=(const Undoable&) = delete;
    ~Undoable() { unlink(); }

private:
    static Undoable*& head() noexcept {
        static Undoable* list = nullptr;
        return list;
    }
    void unlink() noexcept {
        if (!enrolled_) return;
        if (previous_) previous_->next_ = next_;
        else head() = next_;
        if (next_) next_->previous_ = previous_;
        previous_ = next_ = nullptr;
        enrolled_ = false;
    }
    Undoable* previous_ = nullptr;
    Undoable* next_ = nullptr;
    bool enrolled_ = false;
};

namespace signals_detail {

// The signals that a run holds back: those that would end the process.
inline sigset_t heldSignals() noexcept { return terminatingSignals(); }

}  // namespace signals_detail

// From now on the held signals only become pending on this thread; threads
// started later inherit the mask.
inline void holdSignals() noexcept {
    const sigset_t set = signals_detail::heldSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// When a held signal is pending and not ignored: undoes the run and lets the
// signal through, which ends the process.
inline void stopIfSignalled() noexcept {
    sigset_t pending;
    if (::sigpending(&pending) != 0) return;
    const sigset_t held = signals_detail::heldSignals();
    for (int s = 1; s < NSIG; ++s) {
        if (::sigismember(&held, s) != 1 || ::sigismember(&pending, s) != 1) continue;
        struct sigaction action {};
        if (::sigaction(s, nullptr, &action) != 0 || action.sa_handler == SIG_IGN) continue;
        Undoable::undoAll();
        sigset_t one;
        ::sigemptyset(&one);
        ::sigaddset(&one, s);
        ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        // Still here: the signal was taken elsewhere, or is handled after all.
        ::pthread_sigmask(SIG_BLOCK, &one, nullptr);
    }
}

}  // namespace cipherfile
