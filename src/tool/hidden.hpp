// SPDX-License-Identifier: MIT
// The hidden names of the programs' files on their way in or out (staged
// outputs where there are no unnamed files, the outputs that a commit keeps
// aside, the journals), and the errno that tells a file system without
// unnamed files. They are the library's atomic write's own, so that every
// hidden file of the system looks alike.
#pragma once

#include <string>

#include "cipherfile/atomic.hpp"

namespace cipherfile {

// Every hidden file of the system starts so.
constexpr const char* kHiddenPrefix = atomic_detail::kHiddenPrefix;

// A hidden name, unique in its folder.
inline std::string hiddenName() { return atomic_detail::hiddenName(); }

// Whether an errno of fs::openUnnamed tells a file system that has no
// unnamed files, where a hidden named file stands in.
inline bool unnamedFilesUnsupported(int error) noexcept { return atomic_detail::unnamedFilesUnsupported(error); }

}  // namespace cipherfile
