// SPDX-License-Identifier: MIT
// Each program's steps as its main takes them, run in the tests' own
// process, for runs that succeed (a failure ends the process, as in the
// program): the machinery's calls then pass through whatever file-system
// implementation the test installed (tool/fs.hpp).
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tool/programs.hpp"

namespace inprocess {

namespace cf = cipherfile;

// What each main does after checking its command line, on a run that
// succeeds (a failure ends the process).
inline void encipher(const std::string& path) { ASSERT_EQ(cf::encipherRun(path.c_str()), 0); }

inline void decryptRun(const std::string& encPath, const std::string& keyPath) {
    ASSERT_EQ(cf::decryptRun(encPath.c_str(), keyPath.c_str()), 0);
}

inline void roundtrip(const std::string& path) { ASSERT_EQ(cf::roundtripRun(path.c_str()), 0); }

}  // namespace inprocess
