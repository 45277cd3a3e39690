// SPDX-License-Identifier: MIT
// decrypt: the decrypting engine, the inverse of crypt.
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

class decrypt : public aes {
    CipherCtx aesDecryptCtx;

public:
    // With both _aesKey and _aesIV given, the engine holds copies of their
    // 32 bytes each; otherwise it draws a fresh random key and IV.
    decrypt(std::string _filename, const unsigned char* _aesKey, const unsigned char* _aesIV)
        : aes(std::move(_filename)), aesDecryptCtx(newCipherCtx()) {
        if (_aesKey && _aesIV) {
            setAesKey(_aesKey);
            setAesIV(_aesIV);
            init_all(false);
        } else {
            init_all(true);
        }
    }

    // The copy holds its own key, IV and context, and keeps the default
    // extension ".new".
    decrypt(const decrypt& _a) : aes() {
        clone(_a);
        aesDecryptCtx = copyCipherCtx(_a.aesDecryptCtx.get());
    }
    decrypt& operator=(const decrypt&) = delete;

    ~decrypt() override { clear_all(); }

    void init_all(bool initSuper) {
        setExtension(".dec");
        if (initSuper) aes::init_all();
        EVP_CIPHER_CTX_reset(aesDecryptCtx.get());
    }

    // Decrypts encMsgLen bytes into a new buffer of encMsgLen bytes stored in
    // *decMsg (null if it cannot be had; the caller releases it in any case).
    // Returns the plaintext length, or -1 for an empty input, a length that
    // is not a multiple of 16, or a last block without valid padding.
    std::int64_t aesDecrypt(const unsigned char* encMsg, std::size_t encMsgLen, unsigned char** decMsg) {
        *decMsg = static_cast<unsigned char*>(std::malloc(encMsgLen ? encMsgLen : 1));
        if (!*decMsg) return -1;
        prefault(*decMsg, encMsgLen);
        if (!aesDecryptBegin()) return -1;
        const std::int64_t decLen =
            runCipher(aesDecryptCtx.get(), EVP_DecryptUpdate, EVP_DecryptFinal_ex, encMsg, encMsgLen, *decMsg);
        if (decLen >= 0) EVP_CIPHER_CTX_reset(aesDecryptCtx.get());
        return decLen;
    }

    // The same decryption in pieces: aesDecryptBegin, then aesDecryptPiece
    // on each piece in order, then aesDecryptEnd, which checks the padding.
    // Together they write exactly the bytes of aesDecrypt, and fail exactly
    // when it fails. A piece writes at most encMsgLen + 16 bytes into `out`,
    // the end at most 16; each returns how many it wrote, or -1.
    bool aesDecryptBegin() {
        return EVP_DecryptInit_ex(aesDecryptCtx.get(), EVP_aes_256_cbc(), nullptr, aesKey, aesIV) == 1;
    }

    std::int64_t aesDecryptPiece(const unsigned char* encMsg, std::size_t encMsgLen, unsigned char* out) {
        return cipherUpdate(aesDecryptCtx.get(), EVP_DecryptUpdate, encMsg, encMsgLen, out);
    }

    std::int64_t aesDecryptEnd(unsigned char* out) {
        const std::int64_t last = cipherFinal(aesDecryptCtx.get(), EVP_DecryptFinal_ex, out);
        if (last >= 0) EVP_CIPHER_CTX_reset(aesDecryptCtx.get());
        return last;
    }
};

}  // namespace cipherfile
