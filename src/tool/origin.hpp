// SPDX-License-Identifier: MIT
// What an output's name may hold when a run replaces it, and the records
// that let a run tell an output that is the only copy of another file.
//
// Every output that would be the only copy of something once its source is
// gone carries a record (kOriginAttribute, record.hpp), set on its unnamed file before
// it is named: the key file of a pair holds the name of the pair's input; a
// ".dec" file that Decrypt writes holds the ciphertext's name and the key
// file's (its name when it sits in the same folder, else its absolute
// path), with a zero byte between them; one that roundtrip writes holds its
// input's name. The ciphertext carries none: whoever is given it would learn
// the plaintext's file name.
//
// A run never replaces an output whose record shows that it is the only
// copy of another file: a key file (and so its pair) whose record names an
// input that is neither this run's input nor still in the folder as a
// regular file of the key file's owner, or whose ciphertext is another
// user's (the key file is then not the ciphertext's); a ".dec" file whose
// record names a ciphertext or a key file that is no longer there as a
// regular file of its owner, unless this run's record is the same. A ".dec"
// file that the group or others may write is no proof of anything: its
// record is not looked at.
// Outputs without a record (older ones, copies made without attributes,
// file systems without them) are replaced as before.
//
// The checks are made before the pass, so that a refused run reads nothing,
// and again at the moment of the move (commit.hpp), where they must not
// allocate.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cipherfile/fileio.hpp"
#include "tool/fs.hpp"
#include "tool/keylook.hpp"
#include "tool/proven.hpp"
#include "tool/record.hpp"

namespace cipherfile {

// The record of a pair's key file or of roundtrip's ".dec": the input's name.
inline std::string inputRecord(const std::string& inputName) { return inputName; }

// The record of Decrypt's ".dec".
inline std::string decryptionRecord(const std::string& cipherName, const std::string& keyPath) {
    std::string record = cipherName;
    record.push_back('\0');
    record += keyPath;
    return record;
}

// What a target may hold when its name changes, besides what fopen "wb"
// would replace.
struct ReplaceRule {
    enum Kind {
        LikeFopen,
        KeyFile,        // a pair's key file: encipherMayReplace, then its record
        Recorded,       // a ".dec" file: its record
        BesideKeyFile,  // roundtrip's ciphertext: no key file of ours beside it, no plaintext of its input
    } kind = LikeFopen;
    struct stat input {};    // KeyFile, BesideKeyFile: the input, never replaced; Recorded: roundtrip's input (st_ino 0: none)
    std::string encName;     // KeyFile: the ciphertext's name beside it
    std::string keyName;     // BesideKeyFile: the stem's key file
    std::string decName;     // BesideKeyFile: the stem's plaintext
    std::string origin;      // KeyFile, Recorded: the record that this run's output carries
};

namespace origin_detail {

// A record's name: one entry of a folder.
inline bool isEntry(const char* name, std::size_t size) noexcept {
    if (size == 0 || std::memchr(name, '/', size) || std::memchr(name, '\0', size)) return false;
    return !(size == 1 && name[0] == '.') && !(size == 2 && name[0] == '.' && name[1] == '.');
}

// An absolute path, as a record holds a key file of another folder.
inline bool isAbsolutePath(const char* path, std::size_t size) noexcept {
    return size > 1 && path[0] == '/' && !std::memchr(path, '\0', size);
}

// Whether the name (in `dir`, or an absolute path) holds a regular file of
// `owner`, itself and not through a symbolic link.
inline bool stillThere(int dir, const char* name, uid_t owner) noexcept {
    struct stat st {};
    return fs::fstatAt(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner;
}

}  // namespace origin_detail

// Whether an output whose record is `seen`, owned by `owner`, may give way
// to this run's output, whose record is `ours`: 0, EEXIST when the record
// shows the output to be the only copy of another file, or the errno of a
// record that could not be read. Allocates nothing.
inline int recordAllows(int dir, const OriginRecord& seen, const std::string& ours, uid_t owner) noexcept {
    using namespace origin_detail;
    if (seen.state == OriginRecord::None) return 0;
    if (seen.state == OriginRecord::Unreadable) return seen.error;
    if (seen.size == ours.size() && std::memcmp(seen.value, ours.data(), seen.size) == 0) return 0;  // the same input again
    const char* const value = seen.value;
    const auto* separator = static_cast<const char*>(std::memchr(value, '\0', seen.size));
    if (!separator) return isEntry(value, seen.size) && stillThere(dir, value, owner) ? 0 : EEXIST;
    // A decryption's record: the ciphertext, then the key file.
    const std::size_t cipherSize = static_cast<std::size_t>(separator - value);
    const char* const key = separator + 1;
    const std::size_t keySize = seen.size - cipherSize - 1;
    if (!isEntry(value, cipherSize) || !(isEntry(key, keySize) || isAbsolutePath(key, keySize))) return EEXIST;
    return stillThere(dir, value, owner) && stillThere(dir, key, owner) ? 0 : EEXIST;
}

namespace origin_detail {

// A pair's key file of ours: its record allows the replacement, and the
// ciphertext beside it is of the same owner (a key file put in the place of
// another user's, which was moved aside, proves nothing about the
// ciphertext).
inline int pairAllows(int dir, const KeyFileLook& key, const ReplaceRule& rule) noexcept {
    if (key.kind != KeyFileLook::Ours) return 0;
    if (const int refused = recordAllows(dir, key.origin, rule.origin, key.owner)) return refused;
    struct stat enc {};
    if (fs::fstatAt(dir, rule.encName.c_str(), &enc, AT_SYMLINK_NOFOLLOW) == 0 && enc.st_uid != key.owner) return EEXIST;
    return 0;
}

// A ".dec" file: a regular file that only its owner may write, whose record
// allows the replacement, unless it is roundtrip's own input. One that cannot be opened to read its record is
// refused with the reason.
inline int plaintextAllows(int dir, const char* name, const ReplaceRule& rule) noexcept {
    struct stat st {};
    if (const int error = lookAt(dir, name, st)) return error == ENOENT ? 0 : error;
    if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH))) return 0;
    if (rule.input.st_ino != 0 && sameFile(st, rule.input)) return 0;  // roundtrip's input, which it writes back as it was
    const Reached file = openLookedAt(dir, name, st);
    if (!file) return file.error == ELOOP || file.error == ENOENT ? 0 : file.error;
    OriginRecord record;
    readOriginRecord(file.fd.get(), record);
    return recordAllows(dir, record, rule.origin, st.st_uid);
}

// roundtrip's ciphertext: refused beside a key file of ours, or one that
// cannot be read to tell; and for an input named like it, refused while the
// stem's plaintext exists (the plaintext of an earlier run on the input,
// whose key existed only in memory).
inline int besideKeyFileAllows(int dir, const char* target, const ReplaceRule& rule) noexcept {
    const KeyFileLook key = lookAtKeyFile(dir, rule.keyName.c_str());
    if (key.kind == KeyFileLook::Unknown) return key.error;
    if (key.kind == KeyFileLook::Ours) return EEXIST;
    struct stat st {};
    if (stillNames(dir, target, rule.input) && lookAt(dir, rule.decName.c_str(), st) == 0) return EEXIST;
    return 0;
}

}  // namespace origin_detail

// Whether the rule lets `target` in `dir` be replaced, as it is now: 0, or
// the errno of the refusal. Allocates nothing.
inline int mayReplace(int dir, const char* target, const ReplaceRule& rule) noexcept {
    switch (rule.kind) {
    case ReplaceRule::LikeFopen:
        return 0;
    case ReplaceRule::KeyFile: {
        KeyFileLook key;
        if (const int refused = encipherMayReplace(dir, target, rule.encName.c_str(), rule.input, key)) return refused;
        return origin_detail::pairAllows(dir, key, rule);
    }
    case ReplaceRule::Recorded:
        return origin_detail::plaintextAllows(dir, target, rule);
    case ReplaceRule::BesideKeyFile:
        return origin_detail::besideKeyFileAllows(dir, target, rule);
    }
    return 0;
}

}  // namespace cipherfile
