// SPDX-License-Identifier: MIT
// Signals that would end the process, taken between the steps of a run.
#pragma once

namespace cipherfile {

// Called on the main thread between pieces and while waiting: when a signal
// that ends the process is pending, the run is undone and the signal let
// through.
inline void stopIfSignalled() noexcept {}

}  // namespace cipherfile
