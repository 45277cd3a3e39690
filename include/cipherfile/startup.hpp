// SPDX-License-Identifier: MIT
// What every program does first, before it looks at its arguments.
#pragma once

#include "cipherfile/commit.hpp"

namespace cipherfile {

// Process set-up, called first thing in main.
inline void startProgram() { reportFileSizeLimitAsWriteFailure(); }

}  // namespace cipherfile
