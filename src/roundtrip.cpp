// SPDX-License-Identifier: MIT
// roundtrip FILE: encrypts FILE under a fresh key into its ".enc" file, reads
// that back, decrypts it with the same key and IV (passed only in memory)
// and writes the plaintext into the ".dec" file.
#include <iostream>

#include "tool/conventions.hpp"
#include "tool/programs.hpp"
#include "tool/startup.hpp"

namespace cf = cipherfile;

namespace {
const char kOutputs[] =
    "Encrypts FILE under a fresh random key and decrypts it again: writes the\n"
    "ciphertext STEM.enc and then the plaintext STEM.dec beside FILE (STEM: FILE\n"
    "without its last extension). No key file is written.\n";
}  // namespace

int main(int argc, char** argv) {
    cf::startProgram();
    if (const auto status = cf::tool::answerHelpOrVersion(argc, argv, "roundtrip", "FILE", kOutputs)) return *status;
    if (argc != 2) {
        std::cerr << "No file argument supplied.\n";
        return 1;
    }
    return cf::roundtripRun(argv[1]);
}
