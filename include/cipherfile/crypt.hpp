// SPDX-License-Identifier: MIT
// crypt: the encrypting engine. Its output is the encrypted file format:
// the AES-256-CBC ciphertext with PKCS#7 padding and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include <openssl/evp.h>

#include "cipherfile/aes.hpp"
#include "cipherfile/cipher.hpp"

namespace cipherfile {

class crypt : public aes {
    CipherCtx aesEncryptCtx;

public:
    explicit crypt(std::string _filename) : aes(std::move(_filename)), aesEncryptCtx(newCipherCtx()) { init_all(); }

    // The copy holds its own key, IV and context, and keeps the default
    // extension ".new".
    crypt(const crypt& _a) : aes() {
        clone(_a);
        aesEncryptCtx = copyCipherCtx(_a.aesEncryptCtx.get());
    }
    crypt& operator=(const crypt&) = delete;

    ~crypt() override { clear_all(); }

    // A fresh random key and IV, and an empty context.
    void init_all() {
        setExtension(".enc");
        aes::init_all();
        EVP_CIPHER_CTX_reset(aesEncryptCtx.get());
    }

    // Encrypts msgLen bytes into a new buffer of msgLen + 16 bytes stored in
    // *encMsg (null if it cannot be had; the caller releases it in any case).
    // Returns 16 * (msgLen / 16 + 1), or -1.
    std::int64_t aesEncrypt(const unsigned char* msg, std::size_t msgLen, unsigned char** encMsg) {
        *encMsg = nullptr;
        if (msgLen > static_cast<std::size_t>(INT64_MAX) - 16) return -1;
        *encMsg = static_cast<unsigned char*>(std::malloc(msgLen + 16));
        if (!*encMsg) return -1;
        prefault(*encMsg, msgLen + 16);
        if (!aesEncryptBegin()) return -1;
        return runCipher(aesEncryptCtx.get(), EVP_EncryptUpdate, EVP_EncryptFinal_ex, msg, msgLen, *encMsg);
    }

    // The same encryption in pieces, for messages that are not held whole:
    // aesEncryptBegin, then aesEncryptPiece on each piece in order, then
    // aesEncryptEnd. Together they write exactly the bytes of aesEncrypt.
    // A piece writes at most msgLen + 16 bytes into `out`, the end at most
    // 16; each returns how many it wrote, or -1.
    bool aesEncryptBegin() {
        return EVP_EncryptInit_ex(aesEncryptCtx.get(), EVP_aes_256_cbc(), nullptr, aesKey, aesIV) == 1;
    }

    std::int64_t aesEncryptPiece(const unsigned char* msg, std::size_t msgLen, unsigned char* out) {
        return cipherUpdate(aesEncryptCtx.get(), EVP_EncryptUpdate, msg, msgLen, out);
    }

    std::int64_t aesEncryptEnd(unsigned char* out) { return cipherFinal(aesEncryptCtx.get(), EVP_EncryptFinal_ex, out); }
};

}  // namespace cipherfile
