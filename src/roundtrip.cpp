// SPDX-License-Identifier: MIT
// roundtrip FILE: encrypts FILE under a fresh key into its ".enc" file, reads
// that back, decrypts it with the same key and IV (passed only in memory)
// and writes the plaintext into the ".dec" file.
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "tool/console.hpp"
#include "tool/halves.hpp"
#include "tool/startup.hpp"

namespace cf = cipherfile;

int main(int argc, char** argv) {
    cf::startProgram();
    if (argc != 2) {
        std::cerr << "No file argument supplied.\n";
        return 1;
    }
    const char* filename = argv[1];

    std::unique_ptr<cf::aes> O = std::make_unique<cf::crypt>(std::string(filename));
    const cf::Folder folder = cf::Folder::ofPath(filename);
    // One hold of the stem's lock for both commits and the read-back
    // between them: concurrent runs leave one run's complete set.
    cf::Journal journal;
    cf::lockStem(journal, folder, cf::stemName(*O), 2);
    cf::InputFile file = cf::openInput(*O, folder);
    const mode_t mode = cf::outputModeFrom(file.mode());
    const gid_t group = file.group();
    cf::StagedFile encryptedFile = cf::openOutput(*O, folder, mode, &journal, group);
    if (!cf::encryptHalf(*O, file, encryptedFile, "")) return 1;
    cf::refuseBesideKeyFile(*O, folder);

    // The file that the ciphertext replaces (the input itself, for an input
    // named like it) is kept aside until the plaintext is in place too, and
    // put back if anything fails before.
    cf::Commit outputs(folder, &journal);
    const cf::Fd written = encryptedFile.reader();  // read back through it, whatever its name holds by then
    // A staged file that failed has no descriptor to give: the commit tells
    // why. Else no descriptor is an open that failed (EMFILE).
    if (!written && encryptedFile.status()) cf::aes::exitOnReadFailure(cf::ReadResult::OpenFailed, errno);
    cf::commitFile(outputs, encryptedFile);
    std::printf("Encrypted message written to \"%s\"\n", cf::consoleName(encryptedFile.path()).c_str());
    std::cerr << "*******************************" << std::endl;

    std::unique_ptr<cf::aes> O2;
    {
        // The copies of the key and IV are wiped once the engine holds its own.
        const cf::SecretBlock key(O->getAesKey());
        const cf::SecretBlock iv(O->getAesIV());
        O2 = std::make_unique<cf::decrypt>(encryptedFile.path(), key.get(), iv.get());
    }
    O.reset();  // its key and IV are the second engine's now
    file = cf::aes::openFile(written);
    cf::StagedFile decryptedFile = cf::openOutput(*O2, folder, mode, &journal, group);
    if (!cf::decryptHalf(*O2, file, decryptedFile, "reading back", "byte to be dectypted : ")) return 1;
    cf::commitFile(outputs, decryptedFile);
    std::printf("Decrypted file written to \"%s\"\n", cf::consoleName(decryptedFile.path()).c_str());
    cf::endRun(outputs, journal);

    O2.reset();
    return 0;
}
