// SPDX-License-Identifier: MIT
// Decrypt fileToDecrypt AeskeyForDecrypt: restores the plaintext of an
// encrypted file with the key and IV of a key file, beside the encrypted file.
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
    if (argc != 3) {
        std::cerr << "An input file is missing.\n ./Decrypt.ex fileToDecrypt AeskeyForDecrypt\n";
        return 1;
    }

    // The random key and IV drawn here are replaced by the key file's.
    std::unique_ptr<cf::aes> O2 = std::make_unique<cf::decrypt>(std::string(argv[1]), nullptr, nullptr);
    cf::InputFile fileEncrypted;
    {
        // The key file is read and the ciphertext opened while no Encipher
        // run can be committing a new pair in their folders.
        const auto pairLock = cf::lockFoldersShared({argv[1], argv[2]});
        O2->importKey(argv[2]);
        fileEncrypted = O2->openFile();
    }
    cf::StagedFile decryptedFile = O2->openOutput();
    const cf::PassResult decrypted = cf::decryptFile(*O2, fileEncrypted, decryptedFile);
    std::cerr << "byte to be decrypted : " << decrypted.in << std::endl;
    if (decrypted.out == -1) {
        std::fwrite("Decryption failed\n", 1, 18, stderr);
        return 1;
    }
    std::printf("%" PRId64 " bytes decrypted\n", decrypted.out);
    std::cerr << O2->PrintAesKey() << std::endl;
    cf::Commit output;
    const std::string decryptedFilename = cf::aes::commitFile(output, decryptedFile);
    std::printf("Decrypted file written to \"%s\"\n", cf::consoleName(decryptedFilename).c_str());
    output.finish();

    O2.reset();
    return 0;
}
