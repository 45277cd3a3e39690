// SPDX-License-Identifier: MIT
// Encipher FILE: encrypts FILE under a fresh random key and IV, writes the
// key file and then the ciphertext beside it.
#include <iostream>

#include "tool/conventions.hpp"
#include "tool/programs.hpp"
#include "tool/startup.hpp"

namespace cf = cipherfile;

namespace {
const char kOutputs[] =
    "Encrypts FILE under a fresh random key and writes, beside FILE, the key\n"
    "file STEM.key and the ciphertext STEM.enc (STEM: FILE without its last\n"
    "extension).\n";
}  // namespace

int main(int argc, char** argv) {
    cf::startProgram();
    if (const auto status = cf::tool::answerHelpOrVersion(argc, argv, "Encipher", "FILE", kOutputs)) return *status;
    if (argc != 2) {
        std::cerr << "No file argument supplied.\n";
        return 1;
    }
    return cf::encipherRun(argv[1]);
}
