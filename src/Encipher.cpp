// SPDX-License-Identifier: MIT
// Encipher FILE: encrypts FILE under a fresh random key and IV, writes the
// key file and then the ciphertext beside it.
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
    cf::Journal journal;
    cf::lockStem(journal, folder, cf::stemName(*O), 2);
    cf::InputFile file = cf::openInput(*O, folder);
    // The ciphertext goes into its unnamed file as the pass makes it; a
    // failure to write it is reported where the ciphertext is written.
    cf::StagedFile encryptedFile = cf::openOutput(*O, folder, cf::outputModeFrom(file.mode()), &journal, file.group());
    if (!cf::encryptHalf(*O, file, encryptedFile, "Encipher.ex : ")) return 1;

    // Both files are written whole before either name changes: a key file
    // that cannot be written stops the run before any ciphertext exists.
    // They then take their names as a pair, which a failure undoes: no new
    // key beside an old ciphertext.
    cf::StagedFile keyFile = cf::stageKeyFile(*O, folder, file, &journal);
    cf::checkWritten(encryptedFile);
    cf::Commit pair(folder, &journal);
    cf::StagedFile* const files[] = {&keyFile, &encryptedFile};
    const cf::ReplaceRule rules[] = {cf::keyFileRule(*O, file), {}};
    cf::commitFiles(pair, files, rules, 2);
    std::printf("Encrypt key written to \"%s\"\n", cf::consoleName(keyFile.path()).c_str());
    std::printf("Encrypted message written to \"%s\"\n", cf::consoleName(encryptedFile.path()).c_str());
    cf::endRun(pair, journal);

    O.reset();
    return 0;
}
