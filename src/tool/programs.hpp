// SPDX-License-Identifier: MIT
// The runs of the three programs, step by step, after their command lines
// are checked: the mains call them, and so do the tests that run a
// program's steps in their own process. Each returns the program's exit
// status; a failure of the library's kind ends the process, with every file
// as it was.
#pragma once

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "tool/console.hpp"
#include "tool/halves.hpp"

namespace cipherfile {

// Encipher FILE: encrypts FILE under a fresh random key and IV, writes the
// key file and then the ciphertext beside it.
inline int encipherRun(const char* filename) {
    EncryptingRun run(filename, 2);
    auto& [O, folder, journal, file] = run;
    // A pair that may not be replaced is refused before the input is read.
    const ReplaceRule keyRule = keyFileRule(O, file);
    refuseToReplace(folder, stemOutputName(O, ".key"), keyRule);
    // The ciphertext goes into its unnamed file as the pass makes it; a
    // failure to write it is reported where the ciphertext is written.
    StagedFile encryptedFile = openOutput(O, folder, outputModeFrom(file.mode()), &journal, file.group());
    if (!encryptHalf(*O.engine, file, encryptedFile, "Encipher.ex : ")) return 1;

    // Both files are written whole before either name changes: a key file
    // that cannot be written stops the run before any ciphertext exists.
    // They then take their names as a pair, which a failure undoes: no new
    // key beside an old ciphertext.
    StagedFile keyFile = stageKeyFile(O, folder, keyRule.origin, &journal);
    checkWritten(encryptedFile);
    Commit pair(folder, &journal);
    StagedFile* const files[] = {&keyFile, &encryptedFile};
    const ReplaceRule rules[] = {keyRule, {}};
    commitFiles(pair, files, rules, 2);
    std::printf("Encrypt key written to \"%s\"\n", consoleName(keyFile.path()).c_str());
    std::printf("Encrypted message written to \"%s\"\n", consoleName(encryptedFile.path()).c_str());
    endRun(pair, journal);

    O.engine.reset();
    return 0;
}

// roundtrip FILE: encrypts FILE under a fresh key into its ".enc" file,
// reads that back, decrypts it with the same key and IV (passed only in
// memory) and writes the plaintext into the ".dec" file.
inline int roundtripRun(const char* filename) {
    // One hold of the stem's lock for both commits and the read-back
    // between them: concurrent runs leave one run's complete set.
    EncryptingRun run(filename, 2);
    auto& [O, folder, journal, file] = run;
    // Refused before the input is read: a ciphertext beside a key file
    // that does not decrypt it, a plaintext that an earlier run on this
    // input left as its only copy, and one that records another source.
    const ReplaceRule encRule = besideKeyFileRule(O, file);
    const ReplaceRule decRule = plaintextRule(inputRecord(splitPath(filename).name), &file);
    refuseToReplace(folder, stemOutputName(O, ".enc"), encRule);
    refuseToReplace(folder, stemOutputName(O, ".dec"), decRule);
    const mode_t mode = outputModeFrom(file.mode());
    const gid_t group = file.group();
    StagedFile encryptedFile = openOutput(O, folder, mode, &journal, group);
    if (!encryptHalf(*O.engine, file, encryptedFile, "")) return 1;

    // The file that the ciphertext replaces (the input itself, for an input
    // named like it) is kept aside until the plaintext is in place too, and
    // put back if anything fails before.
    Commit outputs(folder, &journal);
    const Fd written = encryptedFile.reader();  // read back through it, whatever its name holds by then
    // A staged file that failed has no descriptor to give: the commit tells
    // why. Else no descriptor is an open that failed (EMFILE).
    if (!written && encryptedFile.status()) aes::exitOnReadFailure(ReadResult::OpenFailed, errno);
    commitFile(outputs, encryptedFile, encRule);
    std::printf("Encrypted message written to \"%s\"\n", consoleName(encryptedFile.path()).c_str());
    std::cerr << "*******************************" << std::endl;

    RunEngine O2;
    {
        // The copies of the key and IV are wiped once the engine holds its own.
        const SecretBlock key(O.engine->getAesKey());
        const SecretBlock iv(O.engine->getAesIV());
        O2 = RunEngine::decrypting(encryptedFile.path(), key.get(), iv.get());
    }
    O.engine.reset();  // its key and IV are the second engine's now
    file = aes::openFile(written);
    StagedFile decryptedFile = openOutput(O2, folder, mode, &journal, group);
    decryptedFile.record(decRule.origin);
    if (!decryptHalf(*O2.engine, file, decryptedFile, "reading back", "byte to be dectypted : ")) return 1;
    commitFile(outputs, decryptedFile, decRule);
    std::printf("Decrypted file written to \"%s\"\n", consoleName(decryptedFile.path()).c_str());
    endRun(outputs, journal);

    O2.engine.reset();
    return 0;
}

// Decrypt fileToDecrypt AeskeyForDecrypt: restores the plaintext of an
// encrypted file with the key and IV of a key file, beside the encrypted
// file.
inline int decryptRun(const char* encryptedPath, const char* keyPath) {
    // The random key and IV drawn here are replaced by the key file's.
    RunEngine O2 = RunEngine::decrypting(encryptedPath, nullptr, nullptr);
    const Folder folder = Folder::ofPath(encryptedPath);
    const Folder keyFolderOfItsOwn = Folder::ofPath(keyPath);
    const Folder& keyFolder = keyFolderOfItsOwn.sameAs(folder) ? folder : keyFolderOfItsOwn;
    // The pair is read under the stem's lock: no Encipher run on it can be
    // half-way through its commit. A key file of another stem is read only
    // once nothing that a killed run left is in its way. Stems are told
    // apart as their locks are: by the journal's name, which ignores case,
    // so that a key file spelt in another case is not waited for under the
    // lock that this run holds itself.
    Journal journal;
    lockStem(journal, folder, stemName(O2), 1);
    const std::string keyStem = stemOfName(splitPath(keyPath).name);
    if (&keyFolder != &folder || journalName(keyStem) != journalName(stemName(O2))) inspectStem(keyFolder, keyStem);
    // The plaintext records what it is decrypted from; one that may be the
    // only copy of another file is refused before anything is decrypted.
    // The record is composed before the key is read: the first calls into
    // the C++ library (bound at their first call) would leave what the
    // registers hold of the key on the stack.
    const std::string decryptedName = stemOutputName(O2, ".dec");
    const ReplaceRule rule = plaintextRule(decryptionRecord(
        splitPath(encryptedPath).name, keyFileForRecord(folder, keyFolder, keyPath)));
    importKey(*O2.engine, keyFolder, keyPath);
    InputFile fileEncrypted = openInput(O2, folder);
    refuseToReplace(folder, decryptedName, rule);

    StagedFile decryptedFile =
        openOutput(O2, folder, outputModeFrom(fileEncrypted.mode()), &journal, fileEncrypted.group());
    decryptedFile.record(rule.origin);
    if (!decryptHalf(*O2.engine, fileEncrypted, decryptedFile, "decrypting", "byte to be decrypted : ")) return 1;
    Commit output(folder, &journal);
    commitFile(output, decryptedFile, rule);
    std::printf("Decrypted file written to \"%s\"\n", consoleName(decryptedFile.path()).c_str());
    endRun(output, journal);

    O2.engine.reset();
    return 0;
}

}  // namespace cipherfile
