// Decrypt fileToDecrypt AeskeyForDecrypt: restores the plaintext of an
// encrypted file with the key and IV of a key file, beside the encrypted file.
#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "cipherfile/owned.hpp"

namespace cf = cipherfile;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "An input file is missing.\n ./Decrypt.ex fileToDecrypt AeskeyForDecrypt\n";
        return 1;
    }
    cf::reportFileSizeLimitAsWriteFailure();

    // The random key and IV drawn here are replaced by the key file's.
    std::unique_ptr<cf::aes> O2 = std::make_unique<cf::decrypt>(std::string(argv[1]), nullptr, nullptr);
    cf::Bytes fileEncrypted;
    {
        // The key file and the ciphertext are read while no Encipher run
        // can be committing a new pair in their folders.
        const auto pairLock = cf::lockFoldersShared({argv[1], argv[2]});
        O2->importKey(argv[2]);
        fileEncrypted = cf::readInput(*O2);
    }
    std::cerr << "byte to be decrypted : " << fileEncrypted.length << std::endl;

    cf::Bytes decryptedFile = cf::decryptWith(*O2, fileEncrypted);
    if (decryptedFile.length == -1) {
        std::fwrite("Decryption failed\n", 1, 18, stderr);
        return 1;
    }
    // The ciphertext is not needed any more: giving its memory back before
    // the write lets its page cache take its place.
    fileEncrypted.data.reset();
    std::printf("%" PRId64 " bytes decrypted\n", decryptedFile.length);
    std::cerr << O2->PrintAesKey() << std::endl;
    const std::string decryptedFilename =
        O2->writeFile(decryptedFile.data.get(), static_cast<std::size_t>(decryptedFile.length));
    std::printf("Decrypted file written to \"%s\"\n", decryptedFilename.c_str());

    decryptedFile.data.reset();
    O2.reset();
    return 0;
}
