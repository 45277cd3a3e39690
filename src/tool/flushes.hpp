// SPDX-License-Identifier: MIT
// The flushes that make the programs' outputs durable.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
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

// Whether the file system that holds `fd` is one known to journal its
// metadata, so that a flush of a folder carries the names, inodes and
// allocation that it depends on: ext3 and ext4 with a journal (the
// kernel's jbd2 lists their device), xfs and btrfs; and tmpfs, which
// nothing survives. Elsewhere (ext2, ext4 without a journal, FAT, exFAT,
// NTFS, FUSE, or anything unknown) a placed output needs its own flush
// once it has its name, and the whole file system one after the folder's.
//
// Both looks (the kind, and the list of devices with a journal) go through
// the file-system layer, so that a model of a kind of file system is taken
// for one.
inline bool journalsMetadata(int fd) noexcept {
    struct statfs kind {};
    if (fs::fstatfs(fd, &kind) != 0) return false;
    switch (static_cast<unsigned long>(kind.f_type)) {
    case 0x58465342ul:  // xfs
    case 0x9123683eul:  // btrfs
    case 0x01021994ul:  // tmpfs
        return true;
    case 0xef53ul: {  // ext2, ext3, ext4: journaled when jbd2 has the device
        struct stat st {};
        if (fs::fstat(fd, &st) != 0) return false;
        char sys[64], device[256];
        std::snprintf(sys, sizeof sys, "/sys/dev/block/%u:%u", major(st.st_dev), minor(st.st_dev));
        const ssize_t n = ::readlink(sys, device, sizeof device - 1);
        if (n <= 0) return false;
        device[n] = '\0';
        const char* slash = std::strrchr(device, '/');
        const char* name = slash ? slash + 1 : device;
        const std::size_t length = std::strlen(name);
        DIR* jbd2 = fs::openDirectory("/proc/fs/jbd2");
        if (!jbd2) return false;
        bool found = false;
        while (const dirent* e = fs::nextEntry(jbd2))
            if (std::strncmp(e->d_name, name, length) == 0 && e->d_name[length] == '-') found = true;
        fs::closeListing(jbd2);
        return found;
    }
    default:
        return false;
    }
}

}  // namespace flushes

}  // namespace cipherfile
