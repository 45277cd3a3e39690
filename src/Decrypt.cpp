// Decrypt fileToDecrypt AeskeyForDecrypt: restores the plaintext of an
// encrypted file with the key and IV of a key file, beside the encrypted file.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "cipherfile/aes.hpp"
#include "cipherfile/decrypt.hpp"

namespace cf = cipherfile;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "An input file is missing.\n ./Decrypt.ex fileToDecrypt AeskeyForDecrypt\n";
        return 1;
    }

    // The random key and IV drawn here are replaced by the key file's.
    std::unique_ptr<cf::aes> O2 = std::make_unique<cf::decrypt>(std::string(argv[1]), nullptr, nullptr);
    O2->importKey(argv[2]);
    unsigned char* raw = nullptr;
    const std::uint64_t fileLength = static_cast<std::uint64_t>(O2->readFile(&raw));
    cf::Buffer fileEncrypted(raw);
    std::cerr << "byte to be decrypted : " << fileLength << std::endl;

    const std::int64_t decryptedFileLength =
        dynamic_cast<cf::decrypt&>(*O2).aesDecrypt(fileEncrypted.get(), fileLength, &raw);
    cf::Buffer decryptedFile(raw);
    if (decryptedFileLength == -1) {
        std::fwrite("Decryption failed\n", 1, 18, stderr);
        return 1;
    }
    // The ciphertext is not needed any more: giving its memory back before
    // the write lets its page cache take its place.
    fileEncrypted.reset();
    std::printf("%" PRId64 " bytes decrypted\n", decryptedFileLength);
    std::cerr << O2->PrintAesKey() << std::endl;
    const std::string decryptedFilename =
        O2->writeFile(decryptedFile.get(), static_cast<std::size_t>(decryptedFileLength));
    std::printf("Decrypted file written to \"%s\"\n", decryptedFilename.c_str());

    decryptedFile.reset();
    O2.reset();
    return 0;
}
