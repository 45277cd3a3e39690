// SPDX-License-Identifier: MIT
// Shared by the fuzz targets of the cipher engines: what a cipher call gave,
// the engines' whole-buffer calls in that form, and the check that two
// outcomes agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cipherfile/crypt.hpp"
#include "cipherfile/decrypt.hpp"
#include "fuzz_support.hpp"

namespace fuzz_support {

// ok is false where the call failed (the engine returned -1).
struct Outcome {
    bool ok = false;
    std::string bytes;
};

inline std::string describe(const Outcome& o) {
    return o.ok ? std::to_string(o.bytes.size()) + " bytes " + hexPreview(o.bytes) : "failure";
}

inline const unsigned char* bytesOf(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Takes the engine's buffer into an owner whatever the call returned.
inline Outcome collect(std::int64_t length, unsigned char* raw, std::size_t capacity) {
    const cipherfile::Buffer owned(raw);
    if (length == -1) return {};
    FUZZ_CHECK(length >= 0 && static_cast<std::size_t>(length) <= capacity && raw,
               "returned " + std::to_string(length) + " for a buffer of " + std::to_string(capacity) + " bytes");
    return {true, std::string(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(length))};
}

// The whole-buffer calls.
inline Outcome cipher(cipherfile::crypt& engine, const std::string& in) {
    unsigned char* raw = nullptr;
    const std::int64_t length = engine.aesEncrypt(bytesOf(in), in.size(), &raw);
    return collect(length, raw, in.size() + 16);
}

inline Outcome cipher(cipherfile::decrypt& engine, const std::string& in) {
    unsigned char* raw = nullptr;
    const std::int64_t length = engine.aesDecrypt(bytesOf(in), in.size(), &raw);
    return collect(length, raw, in.size());
}

inline void expectSame(const Outcome& actual, const Outcome& expected, const std::string& what, const std::string& in) {
    FUZZ_CHECK(actual.ok == expected.ok && actual.bytes == expected.bytes,
               what + " on " + std::to_string(in.size()) + " bytes " + hexPreview(in) + "\nexpected " +
                   describe(expected) + "\nactual   " + describe(actual));
}

}  // namespace fuzz_support
