// SPDX-License-Identifier: MIT
// Identities taken from the file system, for the journal's records
// (recovery.hpp says what each part proves): of a staged file as its run
// records it, and of what each name that a dead run's journal gives holds
// now, for the plan of its recovery. Every look goes through the door
// (fs.hpp), so that a model of another kind of file system is taken for
// one.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "cipherfile/fileio.hpp"
#include "tool/fs.hpp"
#include "tool/proven.hpp"
#include "tool/recovery.hpp"

namespace cipherfile {

namespace identify_detail {

// File systems whose inode numbers are made up as files are looked at, and
// change across a remount: FUSE (without use_ino), FAT, exFAT.
inline bool inodeNumbersUnstable(long type) noexcept {
    return type == 0x65735546 || type == 0x4d44 || type == 0x2011BAB0;
}

// The same for the file system that holds `fd`; false where that cannot be
// told.
inline bool inodeNumbersUnstableAt(int fd) noexcept {
    struct statfs kind {};
    return fs::fstatfs(fd, &kind) == 0 && inodeNumbersUnstable(static_cast<long>(kind.f_type));
}

constexpr std::uint64_t kDigestPiece = std::uint64_t{64} << 10;

// SHA-256 of the file's first and last 64 KiB (of the whole file when it is
// smaller). 0, or an errno.
inline int digestOf(int fd, std::uint64_t size, std::string& digest) {
    const std::uint64_t head = size < kDigestPiece ? size : kDigestPiece;
    const std::uint64_t tailFrom = size - head;
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[2 * head + 1]);
    std::uint64_t got = 0;
    for (const std::uint64_t from : {std::uint64_t{0}, tailFrom}) {
        for (std::uint64_t done = 0; done < head;) {
            const ssize_t n = fs::pread(fd, bytes.get() + got, head - done, static_cast<off_t>(from + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno;
            if (n == 0) return EAGAIN;  // the file shrank meanwhile
            done += static_cast<std::uint64_t>(n);
            got += static_cast<std::uint64_t>(n);
        }
    }
    unsigned char sum[SHA256_DIGEST_LENGTH];
    SHA256(bytes.get(), got, sum);
    digest.assign(reinterpret_cast<const char*>(sum), sizeof sum);
    return 0;
}

// The birth time and the file handle of what the name holds (the file
// `fd` itself with AT_EMPTY_PATH), into `id`, whose inode number is known.
// A file system that has neither gives none; any other failure is an
// errno, and the identity is not to be trusted: what a part that could not
// be had would have shown is unknown.
inline int birthAndHandle(int dir, const char* name, int flags, FileIdentity& id) {
    struct statx sx {};
    if (fs::statx(dir, name, flags | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &sx) != 0) {
        if (errno != ENOSYS) return errno;
    } else if (sx.stx_ino != id.ino) {
        return EAGAIN;  // another file by now
    } else if (sx.stx_mask & STATX_BTIME) {
        id.hasBirth = true;
        id.birthSeconds = sx.stx_btime.tv_sec;
        id.birthNanoseconds = sx.stx_btime.tv_nsec;
    }
    union {
        file_handle h;
        char room[sizeof(file_handle) + 128];
    } handle{};
    handle.h.handle_bytes = 128;
    int mount = 0;
    if (fs::nameToHandleAt(dir, name, &handle.h, &mount, flags) != 0)
        return errno == EOPNOTSUPP || errno == EOVERFLOW || errno == ENOSYS ? 0 : errno;
    id.hasHandle = true;
    id.handleType = handle.h.handle_type;
    id.handle.assign(reinterpret_cast<const char*>(handle.h.f_handle), handle.h.handle_bytes);
    return 0;
}

// The clock that a run's waits count their time by, in seconds.

}  // namespace identify_detail

// The identity of a staged file, open as `fd`, as its journal line records
// it once its last byte is written. 0, or an errno.
inline int recordIdentity(int fd, FileIdentity& id) {
    id = FileIdentity{};
    struct stat st {};
    struct statfs kind {};
    if (fs::fstat(fd, &st) != 0 || fs::fstatfs(fd, &kind) != 0) return errno;
    if (!identify_detail::inodeNumbersUnstable(static_cast<long>(kind.f_type))) {
        id.hasInode = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        if (const int error = identify_detail::birthAndHandle(fd, "", AT_EMPTY_PATH, id)) return error;
    }
    if (!id.hasHandle) {
        // Read through a descriptor of its own: some FUSE file systems give
        // stale bytes through the one that wrote them.
        const Fd fresh = readerOf(fd);
        const int from = fresh ? fresh.get() : fd;
        if (fresh && fs::fstat(from, &st) != 0) return errno;
        id.hasContent = true;
        id.size = static_cast<std::uint64_t>(st.st_size);
        try {
            if (const int error = identify_detail::digestOf(from, id.size, id.digest)) return error;
        } catch (const std::bad_alloc&) {
            return ENOMEM;
        }
    }
    return 0;
}

// What the name holds, with the parts of its identity that the journal's
// records need. Never follows a symbolic link, never opens anything but a
// regular file, and reads no more than 128 KiB of it.
inline Observed observe(int dir, const std::string& name, bool content) {
    Observed o;
    struct stat st {};
    if (const int error = lookAt(dir, name.c_str(), st)) {
        o.state = error == ENOENT ? Observed::Absent : Observed::Unknown;
        o.error = error;
        return o;
    }
    if (!S_ISREG(st.st_mode)) {
        o.state = S_ISLNK(st.st_mode) ? Observed::Link : Observed::Other;
        return o;
    }
    o.state = Observed::Regular;
    o.empty = st.st_size == 0;
    o.ownedByUs = st.st_uid == ::geteuid();
    FileIdentity& id = o.identity;
    id.hasInode = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    if (const int error = identify_detail::birthAndHandle(dir, name.c_str(), 0, id)) {
        o.state = Observed::Unknown;
        o.error = error;
        return o;
    }
    if (!content) return o;
    const Reached file = openLookedAt(dir, name.c_str(), st);
    if (file.error == EACCES) return o;  // not the run's: its files are its user's to read
    if (!file) {
        o.state = Observed::Unknown;
        o.error = file.error;  // EAGAIN: the name changed while it was looked at
        return o;
    }
    id.size = static_cast<std::uint64_t>(file.st.st_size);
    if (const int error = identify_detail::digestOf(file.fd.get(), id.size, id.digest)) {
        o.state = Observed::Unknown;
        o.error = error;
        return o;
    }
    id.hasContent = true;
    return o;
}

// Every name that the journal gives, looked at, for a plan on the device `dev`.
inline FolderView viewOf(int dir, std::uint64_t dev, const JournalText& journal) {
    FolderView view;
    view.dev = dev;
    bool content = false;
    for (const auto& e : journal.entries) content = content || e.identity.hasContent;
    const auto look = [&](const std::string& name) {
        if (!view.names.count(name)) view.names[name] = observe(dir, name, content);
    };
    for (const auto& name : journal.temporaries) look(name);
    for (const auto& e : journal.entries)
        for (const std::string* name : {&e.target, &e.staged, &e.kept}) look(*name);
    return view;
}

}  // namespace cipherfile
