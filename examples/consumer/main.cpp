// SPDX-License-Identifier: MIT
// Encrypts a buffer with the library's crypt engine, decrypts the result with
// a decrypt engine that holds the same key and IV, and checks that the bytes
// come back unchanged. Exits 0 when they do.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <cipherfile/crypt.hpp>
#include <cipherfile/decrypt.hpp>

int main() {
    // Every byte value, and a length that is not a multiple of the block size.
    std::string plain;
    for (int i = 0; i < 1000; ++i) plain.push_back(static_cast<char>((i * 7 + 3) % 256));
    const auto* plainBytes = reinterpret_cast<const unsigned char*>(plain.data());

    // The names only matter to the engines' file operations, unused here.
    cipherfile::crypt encrypting("message.bin");
    unsigned char* cipher = nullptr;
    const std::int64_t cipherLength = encrypting.aesEncrypt(plainBytes, plain.size(), &cipher);
    const std::int64_t expected = static_cast<std::int64_t>(16 * (plain.size() / 16 + 1));
    if (cipherLength != expected) {
        std::fprintf(stderr, "consumer: encryption gave %lld bytes, not %lld\n",
                     static_cast<long long>(cipherLength), static_cast<long long>(expected));
        return 1;
    }
    if (std::string(reinterpret_cast<char*>(cipher), 16) == plain.substr(0, 16)) {
        std::fputs("consumer: the ciphertext begins with the plaintext\n", stderr);
        return 1;
    }

    // The copies of the key and IV are wiped and released when they go out
    // of scope; the decrypting engine holds its own. An engine encrypts one
    // message: the next message gets a new crypt, with a new key and IV.
    std::unique_ptr<cipherfile::decrypt> decrypting;
    {
        const cipherfile::SecretBlock key(encrypting.getAesKey());
        const cipherfile::SecretBlock iv(encrypting.getAesIV());
        decrypting = std::make_unique<cipherfile::decrypt>("message.enc", key.get(), iv.get());
    }

    unsigned char* back = nullptr;
    const std::int64_t backLength =
        decrypting->aesDecrypt(cipher, static_cast<std::size_t>(cipherLength), &back);
    const bool same = backLength == static_cast<std::int64_t>(plain.size()) &&
                      std::string(reinterpret_cast<char*>(back), static_cast<std::size_t>(backLength)) == plain;
    std::free(back);
    std::free(cipher);
    if (!same) {
        std::fputs("consumer: the decrypted bytes differ from the plaintext\n", stderr);
        return 1;
    }
    std::printf("consumer: %zu bytes encrypted into %lld and decrypted back unchanged\n", plain.size(),
                static_cast<long long>(cipherLength));
    return 0;
}
