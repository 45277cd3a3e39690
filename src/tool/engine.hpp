// SPDX-License-Identifier: MIT
// What the programs do with an engine beyond the library's whole-buffer
// operations: its input opened and its outputs staged through the run's
// folder, the key file staged for the pair's commit, and the refusals that
// protect a pair.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string>

#include <sys/stat.h>

#include "cipherfile/aes.hpp"
#include "cipherfile/keyfile.hpp"
#include "tool/commit.hpp"
#include "tool/folder.hpp"
#include "tool/staging.hpp"
#include "tool/wipe.hpp"

namespace cipherfile {

// The engine's parts that the library keeps to itself.
struct EngineAccess {
    static const std::string& path(const aes& e) noexcept { return e.filename; }
    static std::string stem(const aes& e) { return e.getFilePath(); }
    static std::string outputPath(const aes& e) { return e.generateNewFilename(); }
    static std::string keyFileText(const aes& e) { return composeKeyFile(e.aesKey, e.aesIV); }
    static void load(aes& e, const KeyFileContent& content) { e.importKey(content); }
};

// The last component of the engine's stem, which names the run's journal.
inline std::string stemName(const aes& engine) { return splitPath(EngineAccess::stem(engine)).name; }

// The engine's input, opened and sized through the run's folder, with the
// library's messages.
inline InputFile openInput(const aes& engine, const Folder& folder) {
    const std::string& path = EngineAccess::path(engine);
    const std::string name = splitPath(path).name;
    InputFile in = folder && isEntryName(name) ? InputFile::openAt(folder.fd(), name.c_str())
                                               : InputFile::open(path.c_str());
    aes::exitOnReadFailure(in.status(), in.error());
    return in;
}

// The output's unnamed file in the run's folder, for a pass to write into;
// it gets `mode` when it is placed, for the source's group. A failure to
// create or to write it is reported when it is committed (or checked).
inline StagedFile openOutput(const aes& engine, const Folder& folder, mode_t mode, HiddenFileLog* log = nullptr,
                             gid_t sourceGroup = kNoSourceGroup) {
    WriteResult r;
    return StagedFile::create(folder, EngineAccess::outputPath(engine), mode, r, log, sourceGroup);
}

// Ends the process with writeFile's message if the staged output could not
// be created or written.
inline void checkWritten(const StagedFile& staged) { aes::exitOnWriteFailure(staged.status()); }

// The second half of a write: the staged outputs take their names, in
// order, as one step of the commit. On failure the process ends, and
// everything that the commit placed is put back.
inline void commitFiles(Commit& commit, StagedFile* const* files, const ReplaceRule* rules, std::size_t count) {
    aes::exitOnWriteFailure(commit.place(files, rules, count));
}

inline void commitFile(Commit& commit, StagedFile& staged) { aes::exitOnWriteFailure(commit.place(staged)); }

// The key file written whole into an unnamed file beside its name, for a
// commit that places it with the ciphertext as a pair. The process ends
// first when the pair may not be written (see encipherMayReplace).
inline StagedFile stageKeyFile(const aes& engine, const Folder& folder, const InputFile& input,
                               HiddenFileLog* log = nullptr) {
    const std::string name = EngineAccess::stem(engine) + ".key";
    if (folder)
        aes::exitOnRefusal(encipherMayReplace(folder.fd(), splitPath(name).name.c_str(),
                                              splitPath(EngineAccess::outputPath(engine)).name.c_str(),
                                              input.inode()));
    std::string text = EngineAccess::keyFileText(engine);
    WriteResult r;
    StagedFile staged = StagedFile::create(folder, name, kKeyFileMode, r, log);
    if (r) r = staged.write(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    if (r) r = staged.flush();
    OPENSSL_cleanse(text.data(), text.size());
    wipeStack();
    aes::exitOnWriteFailure(r);
    return staged;
}

// What the key file's name may hold when it is replaced: absent, or a key
// file of this system that is neither the input nor the key of the input
// (an input that is the ciphertext's name). Checked again at the moment of
// the move.
inline ReplaceRule keyFileRule(const aes& engine, const InputFile& input) {
    ReplaceRule rule;
    rule.kind = ReplaceRule::KeyFile;
    rule.input = input.inode();
    rule.encName = splitPath(EngineAccess::outputPath(engine)).name;
    return rule;
}

// For roundtrip, whose ciphertext would sit beside a key file that does not
// decrypt it: ends the process when the stem's key file is one of this
// system's.
inline void refuseBesideKeyFile(const aes& engine, const Folder& folder) {
    if (!folder) return;
    if (lookAtKeyFile(folder.fd(), (stemName(engine) + ".key").c_str()).kind == KeyFileLook::Ours)
        aes::exitOnRefusal(EEXIST);
}

// importKey through the descriptor of the key file's folder; what the
// reading left of the key outside the engine goes.
inline void importKey(aes& engine, const Folder& folder, const char* path) {
    const std::string name = splitPath(path).name;
    EngineAccess::load(engine,
                       folder && isEntryName(name) ? readKeyFile(folder.fd(), name.c_str()) : readKeyFile(path));
    wipeStack();
}

}  // namespace cipherfile
