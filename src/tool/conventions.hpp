// SPDX-License-Identifier: MIT
// --help and --version, which every program answers when one of them is its
// only argument and no file of that name is in the way.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>

#include "tool/fs.hpp"

#ifndef CIPHERFILE_VERSION
#error "CIPHERFILE_VERSION, the version that --version prints, is defined by the build (CMakeLists.txt)"
#endif

namespace cipherfile::tool {

// The programs take paths, and "--help" is a name that a file may have: the
// word is taken as the question only when it is the only argument and
// nothing of that name is in the current folder (a symbolic link counts,
// wherever it points). Anything else, "-h" and "-V" as well, is a path as it
// always was. Prints, on standard output, for --help the line "Usage:
// PROGRAM ARGUMENTS", then `outputs` (whole lines: what a run writes, and
// where), then "See man PROGRAM."; for --version "PROGRAM (cipherfile)
// VERSION". Returns the status to end with (0, or 1 when standard output
// cannot take it); returns nothing when the run goes on.
inline std::optional<int> answerHelpOrVersion(int argc, char** argv, const char* program, const char* arguments,
                                              const char* outputs) {
    if (argc != 2) return std::nullopt;
    const bool help = std::strcmp(argv[1], "--help") == 0;
    if (!help && std::strcmp(argv[1], "--version") != 0) return std::nullopt;
    // A folder that cannot be searched may hold such a file: that is left
    // to the run, which then reports what it cannot open.
    struct stat st {};
    if (fs::fstatAt(AT_FDCWD, argv[1], &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return std::nullopt;

    const int written = help ? std::printf("Usage: %s %s\n%sSee man %s.\n", program, arguments, outputs, program)
                             : std::printf("%s (cipherfile) %s\n", program, CIPHERFILE_VERSION);
    if (written < 0 || std::fflush(stdout) != 0) {
        const int error = errno;
        std::fprintf(stderr, "Failed to write to standard output: %s\n", std::strerror(error));
        return 1;
    }
    return 0;
}

}  // namespace cipherfile::tool
