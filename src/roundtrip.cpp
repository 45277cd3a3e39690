// SPDX-License-Identifier: MIT
// roundtrip FILE: encrypts FILE under a fresh key into its ".enc" file, reads
// that back, decrypts it with the same key and IV (passed only in memory)
// and writes the plaintext into the ".dec" file.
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
    cf::StagedFile encryptedFile = O->openOutput();
    const cf::PassResult encrypted = cf::encryptFile(*O, file, encryptedFile);
    std::printf("%" PRId64 " bytes to be encrypted\n", static_cast<std::int64_t>(encrypted.in));
    if (encrypted.out == -1) {
        std::fwrite("Encryption failed\n", 1, 18, stderr);
        return 1;
    }
    std::printf("%" PRId64 " bytes encrypted\n", encrypted.out);
    std::cerr << O->PrintAesKey() << std::endl;

    // The file that the ciphertext replaces (the input itself, for an input
    // named like it) is kept aside until the plaintext is in place too, and
    // put back if anything fails before.
    cf::Commit outputs;
    const cf::Fd written = encryptedFile.reader();  // read back through it, whatever its name holds by then
    const std::string encryptedFilename = cf::aes::commitFile(outputs, encryptedFile);
    std::printf("Encrypted message written to \"%s\"\n", cf::consoleName(encryptedFilename).c_str());
    outputs.unlock();
    std::cerr << "*******************************" << std::endl;

    std::unique_ptr<cf::aes> O2;
    {
        // The copies of the key and IV are wiped once the engine holds its own.
        const cf::SecretBlock key(O->getAesKey());
        const cf::SecretBlock iv(O->getAesIV());
        O2 = std::make_unique<cf::decrypt>(encryptedFilename, key.get(), iv.get());
    }
    O.reset();  // its key and IV are the second engine's now
    file = cf::aes::openFile(written);
    cf::StagedFile decryptedFile = O2->openOutput();
    const cf::PassResult decrypted = cf::decryptFile(*O2, file, decryptedFile, "reading back");
    std::cerr << "byte to be dectypted : " << decrypted.in << std::endl;
    if (decrypted.out == -1) {
        std::fwrite("Decryption failed\n", 1, 18, stderr);
        return 1;
    }
    std::printf("%" PRId64 " bytes decrypted\n", decrypted.out);
    std::cerr << O2->PrintAesKey() << std::endl;
    const std::string decryptedFilename = cf::aes::commitFile(outputs, decryptedFile);
    std::printf("Decrypted file written to \"%s\"\n", cf::consoleName(decryptedFilename).c_str());
    outputs.finish();

    O2.reset();
    return 0;
}
