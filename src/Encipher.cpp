// Encipher FILE: encrypts FILE under a fresh random key and IV, writes the
// key file and then the ciphertext beside it.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "cipherfile/aes.hpp"
#include "cipherfile/crypt.hpp"

namespace cf = cipherfile;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "No file argument supplied.\n";
        return 1;
    }
    const char* filename = argv[1];

    std::unique_ptr<cf::aes> O = std::make_unique<cf::crypt>(std::string(filename));
    unsigned char* raw = nullptr;
    const std::uint64_t fileLength = static_cast<std::uint64_t>(O->readFile(&raw));
    cf::Buffer file(raw);
    std::printf("%" PRId64 " bytes to be encrypted\n", static_cast<std::int64_t>(fileLength));

    const std::int64_t encryptedFileLength = dynamic_cast<cf::crypt&>(*O).aesEncrypt(file.get(), fileLength, &raw);
    cf::Buffer encryptedFile(raw);
    if (encryptedFileLength == -1) {
        std::fwrite("Encryption failed\n", 1, 18, stderr);
        return 1;
    }
    // The plaintext is not needed any more: giving its memory back before
    // the writes lets their page cache take its place.
    file.reset();
    std::printf("%" PRId64 " bytes encrypted\n", encryptedFileLength);
    std::cerr << "Encipher.ex : " << O->PrintAesKey() << std::endl;

    // The key file comes first: a ciphertext is never left without its key.
    const std::string keyFilename = O->exportKey();
    std::printf("Encrypt key written to \"%s\"\n", keyFilename.c_str());
    const std::string encryptedFilename =
        O->writeFile(encryptedFile.get(), static_cast<std::size_t>(encryptedFileLength));
    std::printf("Encrypted message written to \"%s\"\n", encryptedFilename.c_str());

    encryptedFile.reset();
    O.reset();
    return 0;
}
