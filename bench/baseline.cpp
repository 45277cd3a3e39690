// SPDX-License-Identifier: MIT
// The reference that the tools are measured against: the least a tool with
// the same safety must do. It reads the file in pieces of 1 MiB through one
// cipher context, writes every result piece into a temporary file in the
// target's folder and renames that over the target. No key file, no naming,
// no messages.
//
// Usage: baseline enc|dec KEY-HEX IV-HEX INPUT OUTPUT
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

void fromHex(const char* hex, unsigned char* out, std::size_t n) {
    if (std::strlen(hex) != 2 * n) die("hex length");
    for (std::size_t i = 0; i < n; ++i) std::sscanf(hex + 2 * i, "%2hhx", &out[i]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fputs("usage: baseline enc|dec KEY-HEX IV-HEX INPUT OUTPUT\n", stderr);
        return 1;
    }
    const bool encrypt = std::strcmp(argv[1], "enc") == 0;
    unsigned char key[32], iv[16];
    fromHex(argv[2], key, sizeof key);
    fromHex(argv[3], iv, sizeof iv);

    const int in = open(argv[4], O_RDONLY);
    if (in < 0) die("open input");
    std::string target = argv[5];
    const std::size_t slash = target.rfind('/');
    std::string temporary = (slash == std::string::npos ? std::string(".") : target.substr(0, slash)) + "/.baseline-XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) die("mkstemp");

    constexpr std::size_t piece = 1 << 20;
    auto* data = static_cast<unsigned char*>(std::malloc(piece));
    auto* out = static_cast<unsigned char*>(std::malloc(piece + 32));
    if (!data || !out) die("malloc");
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx || EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1) die("init");
    auto writeAll = [fd](const unsigned char* bytes, std::size_t n) {
        for (std::size_t done = 0; done < n;) {
            const ssize_t w = write(fd, bytes + done, n - done);
            if (w <= 0) die("write");
            done += static_cast<std::size_t>(w);
        }
    };
    for (;;) {
        const ssize_t n = read(in, data, piece);
        if (n < 0) die("read");
        if (n == 0) break;
        int written = 0;
        if (EVP_CipherUpdate(ctx, out, &written, data, static_cast<int>(n)) != 1) die("update");
        writeAll(out, static_cast<std::size_t>(written));
    }
    int written = 0;
    if (EVP_CipherFinal_ex(ctx, out, &written) != 1) die("final");
    writeAll(out, static_cast<std::size_t>(written));
    EVP_CIPHER_CTX_free(ctx);
    close(in);
    if (close(fd) != 0 || rename(temporary.c_str(), target.c_str()) != 0) die("close or rename");
    std::free(out);
    std::free(data);
    return 0;
}
