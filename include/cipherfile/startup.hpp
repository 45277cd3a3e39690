// SPDX-License-Identifier: MIT
// What every program does first, before it looks at its arguments.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "cipherfile/commit.hpp"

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

// Process set-up, called first thing in main.
inline void startProgram() {
    if (!fillStandardDescriptors()) {
        // To standard error, or to nowhere when it is the one left closed.
        std::fputs("Failed to open /dev/null for a closed standard descriptor\n", stderr);
        std::exit(1);
    }
    // No core dump and no other process of the user may read the key from
    // this process's memory.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    reportFileSizeLimitAsWriteFailure();
}

}  // namespace cipherfile
