// roundtrip FILE: encrypts FILE under a fresh key into its ".enc" file, reads
// that back, decrypts it with the same key and IV (passed only in memory)
// and writes the plaintext into the ".dec" file.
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
    // Each input buffer is given back as soon as its output exists, before
    // the write that allocates page cache.
    file.data.reset();
    std::printf("%" PRId64 " bytes encrypted\n", encryptedFile.length);
    std::cerr << O->PrintAesKey() << std::endl;

    // The file that the ciphertext replaces (the input itself, for an input
    // named like it) is kept aside until the plaintext is in place too, and
    // put back if anything fails before.
    cf::Commit outputs;
    cf::StagedFile cipherFile = O->stageFile(encryptedFile.data.get(), static_cast<std::size_t>(encryptedFile.length));
    encryptedFile.data.reset();
    const cf::Fd written = cipherFile.reader();  // the ciphertext is read back through it, whatever its name holds by then
    const std::string encryptedFilename = cf::aes::commitFile(outputs, cipherFile);
    std::printf("Encrypted message written to \"%s\"\n", encryptedFilename.c_str());
    outputs.unlock();
    std::cerr << "*******************************" << std::endl;

    std::unique_ptr<cf::aes> O2;
    {
        // The copies of the key and IV are wiped once the engine holds its own.
        const cf::SecretBlock key(O->getAesKey());
        const cf::SecretBlock iv(O->getAesIV());
        O2 = std::make_unique<cf::decrypt>(encryptedFilename, key.get(), iv.get());
    }
    file = cf::readBack(written);
    std::cerr << "byte to be dectypted : " << file.length << std::endl;

    cf::Bytes decryptedFile = cf::decryptWith(*O2, file);
    if (decryptedFile.length == -1) {
        std::fwrite("Decryption failed\n", 1, 18, stderr);
        return 1;
    }
    file.data.reset();
    std::printf("%" PRId64 " bytes decrypted\n", decryptedFile.length);
    std::cerr << O2->PrintAesKey() << std::endl;
    cf::StagedFile plainFile = O2->stageFile(decryptedFile.data.get(), static_cast<std::size_t>(decryptedFile.length));
    decryptedFile.data.reset();
    const std::string decryptedFilename = cf::aes::commitFile(outputs, plainFile);
    std::printf("Decrypted file written to \"%s\"\n", decryptedFilename.c_str());
    outputs.finish();

    O2.reset();
    O.reset();
    return 0;
}
