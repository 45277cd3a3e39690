// SPDX-License-Identifier: MIT
// What both cipher engines share: an owned libcrypto cipher context and one
// whole-message pass of AES-256-CBC through it.
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <openssl/evp.h>

#include "cipherfile/aes.hpp"

namespace cipherfile {

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// A new, empty context; the process ends if none can be created.
inline CipherCtx newCipherCtx() {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) abortSilently();
    return ctx;
}

// A context for a copied engine. libcrypto copies only a context that has a
// cipher set up; an empty one is copied as a fresh empty context, which is
// all a copy needs, since every cipher call sets its context up anew.
inline CipherCtx copyCipherCtx(const EVP_CIPHER_CTX* source) {
    CipherCtx ctx = newCipherCtx();
    if (EVP_CIPHER_CTX_get0_cipher(source) != nullptr && EVP_CIPHER_CTX_copy(ctx.get(), source) != 1)
        abortSilently();
    return ctx;
}

// libcrypto counts lengths in int; longer messages go through in pieces.
constexpr std::size_t kCipherPiece = std::size_t{1} << 30;

using CipherUpdate = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);
using CipherFinal = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*);

// Runs the Update calls over one piece of input on a context that is set
// up; `out` holds at least inLength + 16 bytes. Returns the bytes written
// to `out`, or -1.
inline std::int64_t cipherUpdate(EVP_CIPHER_CTX* ctx, CipherUpdate update, const unsigned char* in,
                                 std::size_t inLength, unsigned char* out) {
    std::size_t outLength = 0;
    for (std::size_t done = 0; done < inLength;) {
        const std::size_t piece = std::min(inLength - done, kCipherPiece);
        int written = 0;
        if (update(ctx, out + outLength, &written, in + done, static_cast<int>(piece)) != 1) return -1;
        outLength += static_cast<std::size_t>(written);
        done += piece;
    }
    return static_cast<std::int64_t>(outLength);
}

// The Final call: at most 16 bytes into `out`, or -1.
inline std::int64_t cipherFinal(EVP_CIPHER_CTX* ctx, CipherFinal final, unsigned char* out) {
    int written = 0;
    if (final(ctx, out, &written) != 1) return -1;
    return written;
}

// Runs the Update calls over the whole input and the Final call on a context
// that is already set up. Returns the output length, or -1.
inline std::int64_t runCipher(EVP_CIPHER_CTX* ctx, CipherUpdate update, CipherFinal final, const unsigned char* in,
                              std::size_t inLength, unsigned char* out) {
    const std::int64_t body = cipherUpdate(ctx, update, in, inLength, out);
    if (body < 0) return -1;
    const std::int64_t last = cipherFinal(ctx, final, out + body);
    return last < 0 ? -1 : body + last;
}

}  // namespace cipherfile
