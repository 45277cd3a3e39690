// SPDX-License-Identifier: MIT
// The steps that the programs share: taking the stem's lock, the opening
// of a run that encrypts, the encrypting
// half (Encipher and roundtrip) and the decrypting half (Decrypt and
// roundtrip). Each program keeps its own fixed texts and passes them in.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

#include "cipherfile/aes.hpp"
#include "tool/commit.hpp"
#include "tool/engine.hpp"
#include "tool/folder.hpp"
#include "tool/journal.hpp"
#include "tool/pass.hpp"
#include "tool/signals.hpp"
#include "tool/wiping.hpp"

namespace cipherfile {

// When a run stops waiting for other runs: one bound for all of its waits
// together (Decrypt's key file in another folder means two stems), counted
// from the first.
inline double runWaitDeadline() {
    static const double deadline = Journal::deadlineIn(kLockWaitSeconds);
    return deadline;
}

// Takes the stem's journal in the run's folder before anything is read,
// after recovering what a killed run left; ends the process when it may
// not. A folder that could not be opened is reported by the first file
// opened through it.
inline void lockStem(Journal& journal, const Folder& folder, const std::string& stemName, int outputs) {
    if (folder) aes::exitOnRefusal(journal.acquire(folder, stemName, outputs, runWaitDeadline()));
}

// For a folder that the run only reads from (Decrypt's key file elsewhere):
// what a killed run left is recovered, or the run ends.
inline void inspectStem(const Folder& folder, const std::string& stemName) {
    if (!folder) return;
    Journal journal;
    aes::exitOnRefusal(journal.inspect(folder, stemName, runWaitDeadline()));
}

// The opening steps of a run that encrypts its input (Encipher, roundtrip):
// a crypt engine on the input, with a fresh key and IV; the input's
// folder; the stem's lock taken there for `outputs` outputs, after what a
// killed run left is recovered; and the input opened through the folder.
// Any of them may end the process, with every file as it was.
struct EncryptingRun {
    RunEngine O;
    const Folder folder;
    Journal journal;
    InputFile file;

    EncryptingRun(const char* filename, int outputs)
        : O(RunEngine::encrypting(filename)), folder(Folder::ofPath(filename)) {
        lockStem(journal, folder, stemName(O), outputs);
        file = openInput(O, folder);
    }
    EncryptingRun(const EncryptingRun&) = delete;
    EncryptingRun& operator=(const EncryptingRun&) = delete;
};

// The input through the engine into the staged ciphertext, its counts and
// the key display (after `keyPrefix`). False after "Encryption failed".
inline bool encryptHalf(aes& engine, InputFile& file, StagedFile& encrypted, const char* keyPrefix) {
    wipeStack();  // the key was drawn into the engine
    const PassResult r = encryptFile(engine, file, encrypted);
    std::printf("%" PRId64 " bytes to be encrypted\n", static_cast<std::int64_t>(r.in));
    if (r.out == -1) {
        std::fwrite("Encryption failed\n", 1, 18, stderr);
        return false;
    }
    std::printf("%" PRId64 " bytes encrypted\n", r.out);
    // Made before anything of the line is written: a failed allocation
    // then leaves no prefix without its display.
    const std::string display = engine.PrintAesKey();
    wipeStack();  // its digest was taken
    std::cerr << keyPrefix << display << std::endl;
    return true;
}

// The ciphertext through the engine into the staged plaintext, with the
// count label of the program, the count and the key display. False after
// "Decryption failed".
inline bool decryptHalf(aes& engine, InputFile& file, StagedFile& decrypted, const char* phase,
                        const char* countLabel) {
    wipeStack();  // the key was copied into the engine
    const PassResult r = decryptFile(engine, file, decrypted, phase);
    std::cerr << countLabel << r.in << std::endl;
    if (r.out == -1) {
        std::fwrite("Decryption failed\n", 1, 18, stderr);
        return false;
    }
    std::printf("%" PRId64 " bytes decrypted\n", r.out);
    const std::string display = engine.PrintAesKey();
    wipeStack();
    std::cerr << display << std::endl;
    return true;
}

// After the last "written to" line: a signal that came while the last names
// changed ends the process now, with every output in place.
inline void endRun(Commit& commit, Journal& journal) {
    commit.finish();
    journal.release();
    std::fflush(stdout);
    stopIfSignalled();
}

}  // namespace cipherfile
