// SPDX-License-Identifier: MIT
// Each program's steps as its main takes them, run in the tests' own
// process, for runs that succeed (a failure ends the process, as in the
// program): the machinery's calls then pass through whatever file-system
// implementation the test installed (tool/fs.hpp).
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cipherfile/crypt.hpp"
#include "cipherfile/decrypt.hpp"
#include "tool/halves.hpp"

namespace inprocess {

namespace cf = cipherfile;

// What each main does, on a run that succeeds (a failure ends the process).
inline void encipher(const std::string& path) {
    std::unique_ptr<cf::aes> engine = std::make_unique<cf::crypt>(path);
    const cf::Folder folder = cf::Folder::ofPath(path);
    cf::Journal journal;
    cf::lockStem(journal, folder, cf::stemName(*engine), 2);
    cf::InputFile file = cf::openInput(*engine, folder);
    cf::StagedFile encrypted = cf::openOutput(*engine, folder, cf::outputModeFrom(file.mode()), &journal);
    ASSERT_TRUE(cf::encryptHalf(*engine, file, encrypted, ""));
    cf::StagedFile key = cf::stageKeyFile(*engine, folder, file, &journal);
    cf::checkWritten(encrypted);
    cf::Commit pair(folder, &journal);
    cf::StagedFile* const files[] = {&key, &encrypted};
    const cf::ReplaceRule rules[] = {cf::keyFileRule(*engine, file), {}};
    cf::commitFiles(pair, files, rules, 2);
    cf::endRun(pair, journal);
}

inline void decryptRun(const std::string& encPath, const std::string& keyPath) {
    std::unique_ptr<cf::aes> engine = std::make_unique<cf::decrypt>(encPath, nullptr, nullptr);
    const cf::Folder folder = cf::Folder::ofPath(encPath);
    cf::Journal journal;
    cf::lockStem(journal, folder, cf::stemName(*engine), 1);
    cf::importKey(*engine, folder, keyPath.c_str());
    cf::InputFile file = cf::openInput(*engine, folder);
    cf::StagedFile decrypted = cf::openOutput(*engine, folder, cf::outputModeFrom(file.mode()), &journal);
    ASSERT_TRUE(cf::decryptHalf(*engine, file, decrypted, "decrypting", ""));
    cf::Commit output(folder, &journal);
    cf::commitFile(output, decrypted);
    cf::endRun(output, journal);
}

inline void roundtrip(const std::string& path) {
    std::unique_ptr<cf::aes> engine = std::make_unique<cf::crypt>(path);
    const cf::Folder folder = cf::Folder::ofPath(path);
    cf::Journal journal;
    cf::lockStem(journal, folder, cf::stemName(*engine), 2);
    cf::InputFile file = cf::openInput(*engine, folder);
    const mode_t mode = cf::outputModeFrom(file.mode());
    cf::StagedFile encrypted = cf::openOutput(*engine, folder, mode, &journal);
    ASSERT_TRUE(cf::encryptHalf(*engine, file, encrypted, ""));
    cf::refuseBesideKeyFile(*engine, folder);
    cf::Commit outputs(folder, &journal);
    const cf::Fd written = encrypted.reader();
    cf::commitFile(outputs, encrypted);
    std::unique_ptr<cf::aes> second;
    {
        const cf::SecretBlock key(engine->getAesKey());
        const cf::SecretBlock iv(engine->getAesIV());
        second = std::make_unique<cf::decrypt>(encrypted.path(), key.get(), iv.get());
    }
    engine.reset();
    file = cf::aes::openFile(written);
    cf::StagedFile decrypted = cf::openOutput(*second, folder, mode, &journal);
    ASSERT_TRUE(cf::decryptHalf(*second, file, decrypted, "reading back", ""));
    cf::commitFile(outputs, decrypted);
    cf::endRun(outputs, journal);
}

}  // namespace inprocess
