// The reference that the tools are measured against: the least a whole-file
// tool with the same safety must do. It reads the whole file into one
// buffer, transforms it in one pass into a second buffer, writes that into a
// temporary file in the target's folder and renames it over the target. No
// key file, no naming, no messages.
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
    struct stat st {};
    if (in < 0 || fstat(in, &st) != 0) die("open input");
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    auto* data = static_cast<unsigned char*>(std::malloc(size + 1));
    auto* out = static_cast<unsigned char*>(std::malloc(size + 16));
    if (!data || !out) die("malloc");
    for (std::size_t got = 0; got < size;) {
        const ssize_t n = read(in, data + got, std::min<std::size_t>(size - got, 1 << 30));
        if (n <= 0) die("read");
        got += static_cast<std::size_t>(n);
    }
    close(in);

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx || EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1) die("init");
    std::size_t outLength = 0;
    for (std::size_t done = 0; done < size;) {
        const int piece = static_cast<int>(std::min<std::size_t>(size - done, 1 << 30));
        int written = 0;
        if (EVP_CipherUpdate(ctx, out + outLength, &written, data + done, piece) != 1) die("update");
        outLength += static_cast<std::size_t>(written);
        done += static_cast<std::size_t>(piece);
    }
    int written = 0;
    if (EVP_CipherFinal_ex(ctx, out + outLength, &written) != 1) die("final");
    outLength += static_cast<std::size_t>(written);
    EVP_CIPHER_CTX_free(ctx);

    std::string target = argv[5];
    const std::size_t slash = target.rfind('/');
    std::string temporary = (slash == std::string::npos ? std::string(".") : target.substr(0, slash)) + "/.baseline-XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) die("mkstemp");
    for (std::size_t done = 0; done < outLength;) {
        const ssize_t n = write(fd, out + done, std::min<std::size_t>(outLength - done, 1 << 30));
        if (n <= 0) die("write");
        done += static_cast<std::size_t>(n);
    }
    if (close(fd) != 0 || rename(temporary.c_str(), target.c_str()) != 0) die("close or rename");
    std::free(out);
    std::free(data);
    return 0;
}
