// SPDX-License-Identifier: MIT
// The origin record: the attribute on an output that tells what the output
// was made from, and how a run reads it. What the records hold, and the
// rule that reads them, are in origin.hpp.
#pragma once

#include <cerrno>
#include <cstddef>

#include "tool/fs.hpp"

namespace cipherfile {

// On a key file, the name of the input of its pair; on a ".dec" file, the
// ciphertext's and the key file's names, or roundtrip's input's name.
constexpr const char* kOriginAttribute = "user.cipherfile.origin";

// A record holds a name, or a name and a path: a longer one names nothing.
constexpr std::size_t kOriginRecordMax = 4096 + 256;

// A file's record, as read from its descriptor: None where it has none (or
// its file system has no such attributes), Present (`value` holds `size`
// bytes and a zero byte after them; a record too long to be one has size
// 0), or Unreadable, with the errno in `error`.
struct OriginRecord {
    enum State { None, Present, Unreadable } state = None;
    int error = 0;
    std::size_t size = 0;
    char value[kOriginRecordMax + 1] = {};
};

// Allocates nothing.
inline void readOriginRecord(int fd, OriginRecord& record) noexcept {
    record.state = OriginRecord::None;
    record.size = 0;
    record.value[0] = '\0';
    const ssize_t n = fs::fgetxattr(fd, kOriginAttribute, record.value, kOriginRecordMax);
    if (n >= 0) {
        record.state = OriginRecord::Present;
        record.size = static_cast<std::size_t>(n);
    } else if (errno == ERANGE || errno == E2BIG) {
        record.state = OriginRecord::Present;
    } else if (errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP) {
        record.state = OriginRecord::Unreadable;
        record.error = errno;
    }
    record.value[record.size] = '\0';
}

}  // namespace cipherfile
