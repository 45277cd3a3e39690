// SPDX-License-Identifier: MIT
// What every program does first, before it looks at its arguments.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "tool/console.hpp"
#include "tool/signals.hpp"
#include "tool/staging.hpp"
#include "tool/wiping.hpp"

namespace cipherfile {

// Opens /dev/null in place of each of the descriptors 0, 1 and 2 that is
// closed, so that no file of the run can take its number: a staged output
// on descriptor 2 would take in every message meant for standard error.
// Returns false if one cannot be filled.
inline bool fillStandardDescriptors() noexcept {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is taken, which is this one.
        const int opened = ::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_NOCTTY);
        if (opened != fd) {
            if (opened >= 0) ::close(opened);
            return false;
        }
    }
    return true;
}

// A write past the file-size limit then fails with EFBIG and is reported,
// instead of the kernel ending the process with SIGXFSZ and no message.
inline void reportFileSizeLimitAsWriteFailure() { ::signal(SIGXFSZ, SIG_IGN); }

namespace startup_detail {

// An exception that nothing catches: a failed allocation in the standard
// library. It ends the run as the library's own failures do, with every
// file put back; anything else is undone and aborts.
[[noreturn]] inline void endOnUncaught() noexcept {
    try {
        if (std::current_exception()) std::rethrow_exception(std::current_exception());
    } catch (const std::bad_alloc&) {
        std::fputs("Failed to allocate memory\n", stderr);
        std::exit(1);
    } catch (...) {
    }
    Undoable::undoAll();
    std::abort();
}

// A signal that is still pending when the process ends (it came after the
// last step that looked) ends it now, with what it printed flushed first.
inline void stopAtExitIfSignalled() noexcept {
    std::fflush(stdout);
    stopIfSignalled();
}

// The last of the exit handlers: what the run left of its key on the
// stack and in registers goes (wiping.hpp).
inline void wipeAtExit() noexcept { wipeStack(); }

}  // namespace startup_detail

// Process set-up, called first thing in main: no file of the run can take
// a standard descriptor's number; no core dump and no other process of the
// user may read the key from this process's memory; signals are held from
// here on and taken between the steps of the run (signals.hpp); the umask
// is read once, before any thread starts; a console that takes no more
// bytes does not keep the run from its signals (console.hpp).
inline void startProgram() {
    std::atexit(startup_detail::wipeAtExit);  // first registered, last run
    if (!fillStandardDescriptors()) {
        // To standard error, or to nowhere when it is the one left closed.
        std::fputs("Failed to open /dev/null for a closed standard descriptor\n", stderr);
        std::exit(1);
    }
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    holdSignals();
    writeConsoleCheckingSignals();
    std::atexit(startup_detail::stopAtExitIfSignalled);
    static_cast<void>(processUmask());
    reportFileSizeLimitAsWriteFailure();
    std::set_terminate(startup_detail::endOnUncaught);
}

}  // namespace cipherfile
