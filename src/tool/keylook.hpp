// SPDX-License-Identifier: MIT
// What a key file's name holds, as far as a run that would replace it is
// concerned, and Encipher's rule on replacing its pair.
#pragma once

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>

#include "cipherfile/fileio.hpp"
#include "cipherfile/keyfile.hpp"
#include "tool/fs.hpp"
#include "tool/record.hpp"

namespace cipherfile {

// What the name `name` in the folder `dir` holds, as far as a key file is
// concerned: Absent (nothing, or a folder: the write refuses that itself),
// Ours (a regular file, read without following a symbolic link, that holds
// exactly what the key-file writer writes), Other (anything else, which
// might be another program's key), or Unknown when it could not be read:
// `error` then tells why. Allocates nothing. `inode` and `owner` are what
// the name held; a key file of ours comes with its record.
struct KeyFileLook {
    enum Kind { Absent, Ours, Other, Unknown } kind = Absent;
    int error = 0;
    ino_t inode = 0;
    uid_t owner = 0;
    OriginRecord origin;
};

inline KeyFileLook lookAtKeyFile(int dir, const char* name) noexcept {
    KeyFileLook look;
    const auto unknown = [&look](int error) {
        look.kind = KeyFileLook::Unknown;
        look.error = error;
        return look;
    };
    struct stat st {};
    if (fs::fstatAt(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return unknown(errno);
        return look;
    }
    look.inode = st.st_ino;
    look.owner = st.st_uid;
    if (S_ISDIR(st.st_mode)) return look;
    look.kind = KeyFileLook::Other;
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kComposedKeyFileMax) return look;
    const Fd fd(fs::openAt(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP) return look;
        return unknown(errno);
    }
    struct stat opened {};
    if (fs::fstat(fd.get(), &opened) != 0 || opened.st_ino != st.st_ino) return unknown(EAGAIN);
    const int holds = keyfile_detail::holdsComposedKeyFile<fs::read>(fd.get());
    if (holds < 0) return unknown(errno);
    if (holds > 0) {
        readOriginRecord(fd.get(), look.origin);
        look.kind = KeyFileLook::Ours;
    }
    return look;
}

// Whether Encipher, reading the file `input` (its inode), may write the
// pair `stem`.key and `stem`.enc in `dir`: 0, EEXIST when STEM.key holds
// something that is not a key file of this system, is the input itself,
// or is the key of the input (the input being STEM.enc), else the errno
// of a check that could not be made. What STEM.key held is left in `key`.
// Allocates nothing.
inline int encipherMayReplace(int dir, const char* keyName, const char* encName, ino_t input,
                              KeyFileLook& key) noexcept {
    key = lookAtKeyFile(dir, keyName);
    if (key.kind == KeyFileLook::Unknown) return key.error;
    if (key.inode == 0) return 0;
    if (key.inode == input) return EEXIST;
    struct stat enc {};
    if (fs::fstatAt(dir, encName, &enc, AT_SYMLINK_NOFOLLOW) == 0 && enc.st_ino == input) return EEXIST;
    if (key.kind == KeyFileLook::Absent) return 0;  // a folder: the write refuses it
    return key.kind == KeyFileLook::Ours ? 0 : EEXIST;
}

inline int encipherMayReplace(int dir, const char* keyName, const char* encName, ino_t input) noexcept {
    KeyFileLook key;
    return encipherMayReplace(dir, keyName, encName, input, key);
}

}  // namespace cipherfile
