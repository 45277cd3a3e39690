// Encipher FILE: encrypts FILE under a fresh random key and IV, writes the
// key file and then the ciphertext beside it.
#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "cipherfile/owned.hpp"

namespace cf = cipherfile;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "No file argument supplied.\n";
        return 1;
    }
    const char* filename = argv[1];
    cf::reportFileSizeLimitAsWriteFailure();

    std::unique_ptr<cf::aes> O = std::make_unique<cf::crypt>(std::string(filename));
    cf::Bytes file = cf::readInput(*O);
    std::printf("%" PRId64 " bytes to be encrypted\n", file.length);

    cf::Bytes encryptedFile = cf::encryptWith(*O, file);
    if (encryptedFile.length == -1) {
        std::fwrite("Encryption failed\n", 1, 18, stderr);
        return 1;
    }
    // The plaintext is not needed any more: giving its memory back before
    // the writes lets their page cache take its place.
    file.data.reset();
    std::printf("%" PRId64 " bytes encrypted\n", encryptedFile.length);
    std::cerr << "Encipher.ex : " << O->PrintAesKey() << std::endl;

    // Both files are written whole before either name changes, the key file
    // first: a key file that cannot be written stops the run before any
    // ciphertext exists. They then take their names as a pair, which a
    // failure undoes: no new key beside an old ciphertext.
    cf::StagedFile keyFile = O->stageKeyFile();
    cf::StagedFile cipherFile = O->stageFile(encryptedFile.data.get(), static_cast<std::size_t>(encryptedFile.length));
    encryptedFile.data.reset();
    cf::Commit pair;
    const std::string keyFilename = cf::aes::commitFile(pair, keyFile);
    std::printf("Encrypt key written to \"%s\"\n", keyFilename.c_str());
    const std::string encryptedFilename = cf::aes::commitFile(pair, cipherFile);
    std::printf("Encrypted message written to \"%s\"\n", encryptedFilename.c_str());
    pair.finish();

    O.reset();
    return 0;
}
