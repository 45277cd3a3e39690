// SPDX-License-Identifier: MIT
// The programs' one pass over a file: the input read piece by piece, every
// piece through one cipher context in order, and every result piece written
// into the output's unnamed file. Memory stays at two pieces whatever the
// size of the file, and the bytes are those of the whole-buffer operations.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cipherfile/aes.hpp"
#include "cipherfile/commit.hpp"
#include "cipherfile/crypt.hpp"
#include "cipherfile/decrypt.hpp"
#include "cipherfile/fileio.hpp"
#include "cipherfile/progress.hpp"
#include "cipherfile/signals.hpp"

namespace cipherfile {

// Measured on 256 MiB (Encipher, Decrypt, roundtrip, mean of 9 runs):
// 128 KiB pieces 472, 232, 653 ms; 1 MiB 455, 204, 596 ms; 8 MiB 513, 240,
// 668 ms. Smaller pieces cost system calls, larger ones cache misses.
constexpr std::size_t kPassPiece = std::size_t{1} << 20;

struct PassResult {
    ReadResult::Status status = ReadResult::Ok;  // of reading the input
    int error = 0;
    std::uint64_t in = 0;   // the bytes that the input delivered
    std::int64_t out = 0;   // the bytes that the cipher gave, or -1
};

// The pass, with the engine's three steps (begin, piece, end) as calls. A
// failing output write is kept in `out` for the commit to report; a failing
// cipher step stops the cipher, but the input is still read to its end, so
// that the count of its bytes is true.
template <class Begin, class Piece, class End>
PassResult runPass(InputFile& in, StagedFile& out, const char* phase, std::size_t pieceSize, Begin begin,
                   Piece piece, End end) {
    PassResult r;
    // A small file needs no more than its own size: it is read in one piece.
    if (in.sizeKnown())
        pieceSize = static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize, std::max<std::uint64_t>(in.size(), 16)));
    const Buffer inBuffer(static_cast<unsigned char*>(std::malloc(pieceSize)));
    const Buffer outBuffer(static_cast<unsigned char*>(std::malloc(pieceSize + 32)));
    if (!inBuffer || !outBuffer) {
        r.status = ReadResult::NoMemory;
        return r;
    }
    Progress progress(phase, in.size(), in.sizeKnown());
    bool ciphering = begin();
    std::int64_t produced = 0;
    auto emit = [&](std::int64_t n) {
        if (n < 0) {
            ciphering = false;
            return;
        }
        out.write(outBuffer.get(), static_cast<std::size_t>(n));
        produced += n;
    };
    for (;;) {
        const std::size_t n = in.read(inBuffer.get(), pieceSize);
        if (in.status() != ReadResult::Ok) {
            r.status = in.status();
            r.error = in.error();
            return r;
        }
        if (n == 0) break;
        if (ciphering) emit(piece(inBuffer.get(), n, outBuffer.get()));
        progress.update(in.delivered());
        stopIfSignalled();
    }
    if (ciphering) emit(end(outBuffer.get()));
    out.flush();
    r.in = in.delivered();
    r.out = ciphering ? produced : -1;
    return r;
}

inline PassResult encryptPass(crypt& engine, InputFile& in, StagedFile& out, const char* phase = "encrypting",
                              std::size_t pieceSize = kPassPiece) {
    return runPass(
        in, out, phase, pieceSize, [&] { return engine.aesEncryptBegin(); },
        [&](const unsigned char* p, std::size_t n, unsigned char* o) { return engine.aesEncryptPiece(p, n, o); },
        [&](unsigned char* o) { return engine.aesEncryptEnd(o); });
}

inline PassResult decryptPass(decrypt& engine, InputFile& in, StagedFile& out, const char* phase = "decrypting",
                              std::size_t pieceSize = kPassPiece) {
    return runPass(
        in, out, phase, pieceSize, [&] { return engine.aesDecryptBegin(); },
        [&](const unsigned char* p, std::size_t n, unsigned char* o) { return engine.aesDecryptPiece(p, n, o); },
        [&](unsigned char* o) { return engine.aesDecryptEnd(o); });
}

// For the programs, which hold their engine as an aes: the pass of a crypt,
// or of a decrypt, ending the process when the input cannot be read.
inline PassResult encryptFile(aes& engine, InputFile& in, StagedFile& out, const char* phase = "encrypting") {
    const PassResult r = encryptPass(dynamic_cast<crypt&>(engine), in, out, phase);
    aes::exitOnReadFailure(r.status, r.error);
    return r;
}

inline PassResult decryptFile(aes& engine, InputFile& in, StagedFile& out, const char* phase = "decrypting") {
    const PassResult r = decryptPass(dynamic_cast<decrypt&>(engine), in, out, phase);
    aes::exitOnReadFailure(r.status, r.error);
    return r;
}

}  // namespace cipherfile
