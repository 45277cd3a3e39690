// SPDX-License-Identifier: MIT
// Decrypt fileToDecrypt AeskeyForDecrypt: restores the plaintext of an
// encrypted file with the key and IV of a key file, beside the encrypted file.
#include <iostream>

#include "tool/conventions.hpp"
#include "tool/programs.hpp"
#include "tool/startup.hpp"

namespace cf = cipherfile;

namespace {
const char kOutputs[] =
    "Decrypts fileToDecrypt with the key file AeskeyForDecrypt and writes the\n"
    "plaintext STEM.dec beside fileToDecrypt (STEM: fileToDecrypt without its\n"
    "last extension).\n";
}  // namespace

int main(int argc, char** argv) {
    cf::startProgram();
    if (const auto status =
            cf::tool::answerHelpOrVersion(argc, argv, "Decrypt", "fileToDecrypt AeskeyForDecrypt", kOutputs))
        return *status;
    if (argc != 3) {
        std::cerr << "An input file is missing.\n ./Decrypt.ex fileToDecrypt AeskeyForDecrypt\n";
        return 1;
    }
    return cf::decryptRun(argv[1], argv[2]);
}
