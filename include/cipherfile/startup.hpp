// SPDX-License-Identifier: MIT
// What every program does first, before it looks at its arguments.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "cipherfile/signals.hpp"
#include "cipherfile/staging.hpp"

namespace cipherfile {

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

}  // namespace startup_detail

// Process set-up, called first thing in main: signals are held from here on
// and taken between the steps of the run (signals.hpp); the umask is read
// once, before any thread starts.
inline void startProgram() {
    holdSignals();
    std::atexit(startup_detail::stopAtExitIfSignalled);
    static_cast<void>(processUmask());
    reportFileSizeLimitAsWriteFailure();
    std::set_terminate(startup_detail::endOnUncaught);
}

}  // namespace cipherfile
