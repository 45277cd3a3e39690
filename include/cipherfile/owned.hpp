// Owned-buffer forms of the calls that the programs make in turn: the
// library hands buffers out through out-parameters, and these wrap each one
// into its owner at once.
#pragma once

#include <cstdint>

#include "cipherfile/aes.hpp"
#include "cipherfile/crypt.hpp"
#include "cipherfile/decrypt.hpp"
#include "cipherfile/fileio.hpp"

namespace cipherfile {

// A buffer and its length; -1 after a failed cipher call.
struct Bytes {
    Buffer data;
    std::int64_t length = 0;
};

// The engine's input file, read whole (the process ends on failure).
inline Bytes readInput(const aes& engine) {
    unsigned char* raw = nullptr;
    const std::int64_t length = engine.readFile(&raw);
    return {Buffer(raw), length};
}

// A file that the run wrote itself, read whole from its start through its
// own descriptor (the process ends on failure).
inline Bytes readBack(const Fd& written) {
    unsigned char* raw = nullptr;
    const std::int64_t length = aes::readOpenFile(&raw, written.get());
    return {Buffer(raw), length};
}

// aesEncrypt of an engine that is a crypt.
inline Bytes encryptWith(aes& engine, const Bytes& plain) {
    unsigned char* raw = nullptr;
    const std::int64_t length = dynamic_cast<crypt&>(engine).aesEncrypt(
        plain.data.get(), static_cast<std::size_t>(plain.length), &raw);
    return {Buffer(raw), length};
}

// aesDecrypt of an engine that is a decrypt.
inline Bytes decryptWith(aes& engine, const Bytes& cipher) {
    unsigned char* raw = nullptr;
    const std::int64_t length = dynamic_cast<decrypt&>(engine).aesDecrypt(
        cipher.data.get(), static_cast<std::size_t>(cipher.length), &raw);
    return {Buffer(raw), length};
}

}  // namespace cipherfile
