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
#include "tool/proven.hpp"
#include "tool/record.hpp"

namespace cipherfile {

// What the name `name` in the folder `dir` holds, as far as a key file is
// concerned: Absent (nothing, or a folder: the write refuses that itself),
// Ours (a regular file, read without following a symbolic link, that holds
// exactly what the key-file writer writes), Other (anything else, which
// might be another program's key), or Unknown when it could not be read:
// `error` then tells why. Allocates nothing. `seen` is what the name held
// (st_ino 0: nothing), `owner` its owner; a key file of ours comes with its
// record.
struct KeyFileLook {
    enum Kind { Absent, Ours, Other, Unknown } kind = Absent;
    int error = 0;
    struct stat seen {};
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
    struct stat& st = look.seen;
    if (const int error = lookAt(dir, name, st)) {
        if (error != ENOENT) return unknown(error);
        return look;
    }
    look.owner = st.st_uid;
    if (S_ISDIR(st.st_mode)) return look;
    look.kind = KeyFileLook::Other;
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kComposedKeyFileMax) return look;
    const Reached file = openLookedAt(dir, name, st);
    if (!file) {
        if (file.error == ELOOP) return look;
        return unknown(file.error);
    }
    const int holds = keyfile_detail::holdsComposedKeyFile<fs::read>(file.fd.get());
    if (holds < 0) return unknown(errno);
    if (holds > 0) {
        readOriginRecord(file.fd.get(), look.origin);
        look.kind = KeyFileLook::Ours;
    }
    return look;
}

// Whether Encipher, reading the file `input` (its status), may write the
// pair `stem`.key and `stem`.enc in `dir`: 0, EEXIST when STEM.key holds
// something that is not a key file of this system, is the input itself,
// or is the key of the input (the input being STEM.enc), else the errno
// of a check that could not be made. What STEM.key held is left in `key`.
// Allocates nothing.
inline int encipherMayReplace(int dir, const char* keyName, const char* encName, const struct stat& input,
                              KeyFileLook& key) noexcept {
    key = lookAtKeyFile(dir, keyName);
    if (key.kind == KeyFileLook::Unknown) return key.error;
    if (key.seen.st_ino == 0) return 0;
    if (sameFile(key.seen, input)) return EEXIST;
    if (stillNames(dir, encName, input)) return EEXIST;
    if (key.kind == KeyFileLook::Absent) return 0;  // a folder: the write refuses it
    return key.kind == KeyFileLook::Ours ? 0 : EEXIST;
}

inline int encipherMayReplace(int dir, const char* keyName, const char* encName, const struct stat& input) noexcept {
    KeyFileLook key;
    return encipherMayReplace(dir, keyName, encName, input, key);
}

}  // namespace cipherfile
