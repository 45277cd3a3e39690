// SPDX-License-Identifier: MIT
// The journal of a run on one stem: a small hidden file in the stem's folder
// that names what the run is about to rename, so that the next run on that
// stem can undo or finish a run that was killed. It is also the stem's lock:
// a live run holds flock(LOCK_EX) on it from its start to its end.
#pragma once

#include <string>

#include <openssl/sha.h>

#include "cipherfile/fileio.hpp"

namespace cipherfile {

// The journal's name for the stem's last component (no folder part):
// ".cipherfile-" and 32 hexadecimal digits of its SHA-256, ".journal".
// Hashed, so that any stem gives a name that fits the file system's limit.
inline std::string journalName(const std::string& stemName) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(stemName.data()), stemName.size(), digest);
    std::string name = ".cipherfile-";
    appendHex(name, digest, 16);
    return name + ".journal";
}

}  // namespace cipherfile
