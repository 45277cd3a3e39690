// SPDX-License-Identifier: MIT
// The cipher engines against libcrypto's EVP interface called directly, with
// the same 32-byte key and the first 16 IV bytes.
//
// Input: a mode byte, 32 key bytes, 32 IV bytes (missing ones are zeros),
// then the message, of which the first kLongestMessage bytes are used. The
// low four bits of the mode byte:
//   1  decrypt (else encrypt)
//   2  take a copy of the engine after its first call: the copy repeats that
//      call and makes the follow-up call too
//   4  when decrypting, the first call gets the message's ciphertext (else
//      the message itself, which is mostly refused: wrong length or padding)
//   8  key and IV swap places (through setAesKey and setAesIV) before the
//      follow-up call
// Every call must give what EVP gives: the same bytes, or -1 exactly where
// EVP fails. The follow-up call is one that succeeds, so an engine must be
// usable after whatever its first call did.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <openssl/evp.h>

#include "cipher_support.hpp"

namespace cf = cipherfile;
using fuzz_support::bytesOf;
using fuzz_support::cipher;
using fuzz_support::expectSame;
using fuzz_support::Outcome;

namespace {

constexpr std::size_t kLongestMessage = 64 * 1024;

struct EvpCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};

// The reference: one Init, one Update, one Final (false where EVP fails).
Outcome evp(bool encrypt, const unsigned char* key, const unsigned char* iv, const std::string& in) {
    const std::unique_ptr<EVP_CIPHER_CTX, EvpCtxDeleter> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) std::abort();
    std::string out(in.size() + 16, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    const int inLength = static_cast<int>(in.size());
    int updated = 0;
    int finalised = 0;
    const bool ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv) == 1 &&
                                  EVP_EncryptUpdate(ctx.get(), o, &updated, bytesOf(in), inLength) == 1 &&
                                  EVP_EncryptFinal_ex(ctx.get(), o + updated, &finalised) == 1
                            : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv) == 1 &&
                                  EVP_DecryptUpdate(ctx.get(), o, &updated, bytesOf(in), inLength) == 1 &&
                                  EVP_DecryptFinal_ex(ctx.get(), o + updated, &finalised) == 1;
    if (!ok) return {};
    out.resize(static_cast<std::size_t>(updated + finalised));
    return {true, out};
}

template <class Engine>
void exercise(Engine& engine, bool encrypt, unsigned mode, const unsigned char* key, const unsigned char* iv,
              const std::string& message) {
    const std::string first = encrypt || !(mode & 4) ? message : evp(true, key, iv, message).bytes;
    const Outcome firstExpected = evp(encrypt, key, iv, first);
    expectSame(cipher(engine, first), firstExpected, "first call", first);

    std::optional<Engine> copy;
    if (mode & 2) {
        copy.emplace(engine);
        expectSame(cipher(*copy, first), firstExpected, "first call repeated by the copy", first);
    }

    const unsigned char* nextKey = key;
    const unsigned char* nextIv = iv;
    if (mode & 8) {
        std::swap(nextKey, nextIv);
        engine.setAesKey(nextKey);
        engine.setAesIV(nextIv);
        if (copy) {
            copy->setAesKey(nextKey);
            copy->setAesIV(nextIv);
        }
    }
    const Outcome ciphertext = evp(true, nextKey, nextIv, message);
    const std::string next = encrypt ? message : ciphertext.bytes;
    const Outcome nextExpected = encrypt ? ciphertext : Outcome{true, message};
    expectSame(cipher(engine, next), nextExpected, "follow-up call", next);
    if (copy) expectSame(cipher(*copy, next), nextExpected, "follow-up call of the copy", next);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const unsigned mode = size > 0 ? data[0] : 0;
    unsigned char material[64] = {};
    if (size > 1) std::copy(data + 1, data + std::min<std::size_t>(size, 65), material);
    const unsigned char* key = material;
    const unsigned char* iv = material + 32;
    const std::string message =
        size > 65 ? std::string(reinterpret_cast<const char*>(data) + 65, std::min(size - 65, kLongestMessage)) : "";

    if (mode & 1) {
        cf::decrypt engine("fuzz.enc", key, iv);
        exercise(engine, false, mode, key, iv, message);
    } else {
        cf::crypt engine("fuzz.bin");
        engine.setAesKey(key);
        engine.setAesIV(iv);
        exercise(engine, true, mode, key, iv, message);
    }
    return 0;
}
