// SPDX-License-Identifier: MIT
// Decrypt fileToDecrypt AeskeyForDecrypt: restores the plaintext of an
// encrypted file with the key and IV of a key file, beside the encrypted file.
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
    if (argc != 3) {
        std::cerr << "An input file is missing.\n ./Decrypt.ex fileToDecrypt AeskeyForDecrypt\n";
        return 1;
    }

    // The random key and IV drawn here are replaced by the key file's.
    std::unique_ptr<cf::aes> O2 = std::make_unique<cf::decrypt>(std::string(argv[1]), nullptr, nullptr);
    const cf::Folder folder = cf::Folder::ofPath(argv[1]);
    const cf::Folder keyFolderOfItsOwn = cf::Folder::ofPath(argv[2]);
    const cf::Folder& keyFolder = keyFolderOfItsOwn.sameAs(folder) ? folder : keyFolderOfItsOwn;
    // The pair is read under the stem's lock: no Encipher run on it can be
    // half-way through its commit. A key file of another stem is read only
    // once nothing that a killed run left is in its way.
    cf::Journal journal;
    cf::lockStem(journal, folder, cf::stemName(*O2), 1);
    const std::string keyStem = cf::stemOfName(cf::splitPath(argv[2]).name);
    if (&keyFolder != &folder || keyStem != cf::stemName(*O2)) cf::inspectStem(keyFolder, keyStem);
    cf::importKey(*O2, keyFolder, argv[2]);
    cf::InputFile fileEncrypted = cf::openInput(*O2, folder);

    cf::StagedFile decryptedFile = cf::openOutput(*O2, folder, cf::outputModeFrom(fileEncrypted.mode()), &journal,
                                                           fileEncrypted.group());
    if (!cf::decryptHalf(*O2, fileEncrypted, decryptedFile, "decrypting", "byte to be decrypted : ")) return 1;
    cf::Commit output(folder, &journal);
    cf::commitFile(output, decryptedFile);
    std::printf("Decrypted file written to \"%s\"\n", cf::consoleName(decryptedFile.path()).c_str());
    cf::endRun(output, journal);

    O2.reset();
    return 0;
}
