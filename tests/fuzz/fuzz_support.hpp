// SPDX-License-Identifier: MIT
// Shared by the fuzz targets: a check that ends the run with a message, which
// libFuzzer reports as a crash and saves the input of, and a hex view of
// bytes for such messages.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz_support {

inline std::string hex(const void* data, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

inline std::string hex(const std::string& s) { return hex(s.data(), s.size()); }

// The first bytes only, for messages about inputs of any length (the saved
// input holds them all).
inline std::string hexPreview(const std::string& s, std::size_t limit = 64) {
    return s.size() <= limit ? hex(s) : hex(s.data(), limit) + "...";
}

[[noreturn]] inline void fail(const char* file, int line, const char* condition, const std::string& detail) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n%s\n", file, line, condition, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace fuzz_support

// The detail is built only when the check fails.
#define FUZZ_CHECK(condition, detail)                                                   \
    do {                                                                                \
        if (!(condition)) fuzz_support::fail(__FILE__, __LINE__, #condition, (detail)); \
    } while (0)
