// SPDX-License-Identifier: MIT
// One self-erasing line on standard error while a long pass runs on a
// terminal: the phase, how far it is, and how fast it goes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include <unistd.h>

#include "tool/signals.hpp"

namespace cipherfile {

// Shorter passes end before a line would be worth reading.
constexpr std::uint64_t kProgressFrom = std::uint64_t{64} << 20;

// A run stopped by a signal takes the line away too.
class Progress final : public Undoable {
public:
    // Shown only when standard error is a terminal and the pass is long:
    // scripts, pipes and files see nothing of it.
    Progress(const char* phase, std::uint64_t total, bool sizeKnown)
        : phase_(phase), total_(total), active_(sizeKnown && total >= kProgressFrom && ::isatty(2) == 1) {
        if (active_) started_ = now();
    }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    ~Progress() { erase(); }
    void undoNow() noexcept override { erase(); }

    // At most ten times a second.
    void update(std::uint64_t done) {
        if (!active_) return;
        const double t = now();
        if (shown_ && t - lastShown_ < 0.1) return;
        lastShown_ = t;
        shown_ = true;
        const double mib = 1024.0 * 1024.0;
        const double elapsed = t - started_;
        char line[160];
        std::snprintf(line, sizeof line, "\r%s %3d%%  %.1f of %.1f MiB  %.0f MiB/s\033[K", phase_,
                      static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(total_)),
                      static_cast<double>(done) / mib, static_cast<double>(total_) / mib,
                      elapsed > 0 ? static_cast<double>(done) / mib / elapsed : 0.0);
        std::fputs(line, stderr);
    }

    // Takes the line away, leaving the cursor where it was before it.
    void erase() noexcept {
        if (!shown_) return;
        std::fputs("\r\033[K", stderr);
        shown_ = false;
    }

private:
    static double now() {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }

    const char* phase_;
    std::uint64_t total_;
    bool active_;
    bool shown_ = false;
    double started_ = 0;
    double lastShown_ = 0;
};

}  // namespace cipherfile
