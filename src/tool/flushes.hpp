// SPDX-License-Identifier: MIT
// The flushes that make the programs' outputs durable.
#pragma once

#include <cstdint>

#include <fcntl.h>
#include <unistd.h>

#include "tool/fs.hpp"

namespace cipherfile {

// The flushes that make outputs durable, in one place: the bench builds a
// copy of the programs without them (CIPHERFILE_BENCH_WITHOUT_FLUSHES), to
// measure what they cost. Each is true when it succeeded.
namespace flushes {

#ifdef CIPHERFILE_BENCH_WITHOUT_FLUSHES
constexpr bool kOn = false;
#else
constexpr bool kOn = true;
#endif

// A file's data and size on disk.
inline bool data(int fd) noexcept { return !kOn || fs::fdatasync(fd) == 0; }

// A file's entry and metadata on disk; for a folder, its entries.
inline bool file(int fd) noexcept { return !kOn || fs::fsync(fd) == 0; }

// The whole file system that holds the file.
inline bool fileSystem(int fd) noexcept { return !kOn || fs::syncfs(fd) == 0; }

// Writeback of a range started, or waited for, as `flags` say (a length of
// 0 runs to the end of the file).
inline bool range(int fd, std::uint64_t from, std::uint64_t length, unsigned flags) noexcept {
    return !kOn || fs::syncFileRange(fd, static_cast<off_t>(from), static_cast<off_t>(length), flags) == 0;
}

// Every byte written so far written back, and waited for.
inline bool writtenBack(int fd) noexcept {
    return range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
}

}  // namespace flushes

}  // namespace cipherfile
