// SPDX-License-Identifier: MIT
// Encipher FILE: encrypts FILE under a fresh random key and IV, writes the
// key file and then the ciphertext beside it.
#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "cipherfile/console.hpp"
#include "cipherfile/pass.hpp"
#include "cipherfile/startup.hpp"

namespace cf = cipherfile;

int main(int argc, char** argv) {
    cf::startProgram();
    if (argc != 2) {
        std::cerr << "No file argument supplied.\n";
        return 1;
    }
    const char* filename = argv[1];

    std::unique_ptr<cf::aes> O = std::make_unique<cf::crypt>(std::string(filename));
    cf::InputFile file = O->openFile();
    // The ciphertext goes into its unnamed file as the pass makes it; a
    // failure to write it is reported where the ciphertext is written.
    cf::StagedFile encryptedFile = O->openOutput();
    const cf::PassResult encrypted = cf::encryptFile(*O, file, encryptedFile);
    std::printf("%" PRId64 " bytes to be encrypted\n", static_cast<std::int64_t>(encrypted.in));
    if (encrypted.out == -1) {
        std::fwrite("Encryption failed\n", 1, 18, stderr);
        return 1;
    }
    std::printf("%" PRId64 " bytes encrypted\n", encrypted.out);
    std::cerr << "Encipher.ex : " << O->PrintAesKey() << std::endl;

    // Both files are written whole before either name changes: a key file
    // that cannot be written stops the run before any ciphertext exists.
    // They then take their names as a pair, which a failure undoes: no new
    // key beside an old ciphertext. Neither is named on standard output
    // until both are in place.
    cf::StagedFile keyFile = O->stageKeyFile();
    cf::aes::checkWritten(encryptedFile);
    cf::Commit pair;
    const std::string keyFilename = cf::aes::commitFile(pair, keyFile);
    const std::string encryptedFilename = cf::aes::commitFile(pair, encryptedFile);
    std::printf("Encrypt key written to \"%s\"\n", cf::consoleName(keyFilename).c_str());
    std::printf("Encrypted message written to \"%s\"\n", cf::consoleName(encryptedFilename).c_str());
    pair.finish();

    O.reset();
    return 0;
}
