// roundtrip FILE: encrypts FILE under a fresh key into its ".enc" file, reads
// that back, decrypts it with the same key and IV (passed only in memory)
// and writes the plaintext into the ".dec" file.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "cipherfile/aes.hpp"
#include "cipherfile/crypt.hpp"
#include "cipherfile/decrypt.hpp"

namespace cf = cipherfile;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "No file argument supplied.\n";
        return 1;
    }
    const char* filename = argv[1];

    std::unique_ptr<cf::aes> O = std::make_unique<cf::crypt>(std::string(filename));
    unsigned char* raw = nullptr;
    std::uint64_t fileLength = static_cast<std::uint64_t>(O->readFile(&raw));
    cf::Buffer file(raw);
    std::printf("%" PRId64 " bytes to be encrypted\n", static_cast<std::int64_t>(fileLength));

    const std::int64_t encryptedFileLength = dynamic_cast<cf::crypt&>(*O).aesEncrypt(file.get(), fileLength, &raw);
    cf::Buffer encryptedFile(raw);
    if (encryptedFileLength == -1) {
        std::fwrite("Encryption failed\n", 1, 18, stderr);
        return 1;
    }
    // Each input buffer is given back as soon as its output exists, before
    // the write that allocates page cache.
    file.reset();
    std::printf("%" PRId64 " bytes encrypted\n", encryptedFileLength);
    std::cerr << O->PrintAesKey() << std::endl;
    const std::string encryptedFilename =
        O->writeFile(encryptedFile.get(), static_cast<std::size_t>(encryptedFileLength));
    std::printf("Encrypted message written to \"%s\"\n", encryptedFilename.c_str());
    encryptedFile.reset();
    std::cerr << "*******************************" << std::endl;

    std::unique_ptr<cf::aes> O2;
    {
        const cf::SecretBlock key(O->getAesKey());
        const cf::SecretBlock iv(O->getAesIV());
        O2 = std::make_unique<cf::decrypt>(encryptedFilename, key.get(), iv.get());
    }
    fileLength = static_cast<std::uint64_t>(O2->readFile(&raw));
    file.reset(raw);
    std::cerr << "byte to be dectypted : " << fileLength << std::endl;

    const std::int64_t decryptedFileLength = dynamic_cast<cf::decrypt&>(*O2).aesDecrypt(file.get(), fileLength, &raw);
    cf::Buffer decryptedFile(raw);
    if (decryptedFileLength == -1) {
        std::fwrite("Decryption failed\n", 1, 18, stderr);
        return 1;
    }
    file.reset();
    std::printf("%" PRId64 " bytes decrypted\n", decryptedFileLength);
    std::cerr << O2->PrintAesKey() << std::endl;
    const std::string decryptedFilename =
        O2->writeFile(decryptedFile.get(), static_cast<std::size_t>(decryptedFileLength));
    std::printf("Decrypted file written to \"%s\"\n", decryptedFilename.c_str());

    decryptedFile.reset();
    O2.reset();
    O.reset();
    return 0;
}
