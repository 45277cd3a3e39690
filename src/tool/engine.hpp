// SPDX-License-Identifier: MIT
// What the programs do with an engine beyond the library's whole-buffer
// operations: its input opened and its outputs staged through the run's
// folder, the key file staged for the pair's commit, and the refusals that
// protect a pair.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "cipherfile/aes.hpp"
#include "cipherfile/crypt.hpp"
#include "cipherfile/decrypt.hpp"
#include "cipherfile/keyfile.hpp"
#include "cipherfile/naming.hpp"
#include "tool/commit.hpp"
#include "tool/folder.hpp"
#include "tool/origin.hpp"
#include "tool/staging.hpp"
#include "tool/wiping.hpp"

namespace cipherfile {

// A run's engine, with the input path it was made from and the extension
// of its output: the engine keeps both to itself. The run names its
// outputs from them with the library's naming rule, which gives what the
// engine's writeFile and exportKey() give.
struct RunEngine {
    std::unique_ptr<aes> engine;
    std::string path;       // the input, as given
    const char* extension = "";  // ".enc" for crypt, ".dec" for decrypt

    // A crypt engine on `path`, with a fresh random key and IV.
    static RunEngine encrypting(std::string path) {
        std::unique_ptr<aes> engine = std::make_unique<crypt>(path);
        return {std::move(engine), std::move(path), ".enc"};
    }

    // A decrypt engine on `path` with copies of `key` and `iv`, or with a
    // random key and IV when either is null (for a key file to replace).
    static RunEngine decrypting(std::string path, const unsigned char* key, const unsigned char* iv) {
        std::unique_ptr<aes> engine = std::make_unique<decrypt>(path, key, iv);
        return {std::move(engine), std::move(path), ".dec"};
    }

    // The stem of every output's name (stemOf the input path).
    std::string stem() const { return stemOf(path); }

    // The output's path: the stem and the extension.
    std::string outputPath() const { return stem() + extension; }
};

// The last component of the engine's stem, which names the run's journal.
inline std::string stemName(const RunEngine& run) { return splitPath(run.stem()).name; }

// The key file's bytes for the engine's key and IV, composed from copies
// that are wiped and released; the caller wipes the text.
inline std::string keyFileText(const aes& engine) {
    const SecretBlock key(engine.getAesKey());
    const SecretBlock iv(engine.getAesIV());
    return composeKeyFile(key.get(), iv.get());
}

// The input's device and inode number, as the checks of its outputs compare
// them (proven.hpp).
inline struct stat identityOf(const InputFile& input) noexcept {
    struct stat st {};
    st.st_dev = input.device();
    st.st_ino = input.inode();
    return st;
}

// A file that a run reads whole (its input, a key file), opened through
// its folder where it has one, for the library to read and size.
inline InputFile openToRead(const Folder& folder, const std::string& path) {
    const std::string name = splitPath(path).name;
    const bool inFolder = folder && isEntryName(name);
    Fd fd(fs::openAt(inFolder ? folder.fd() : AT_FDCWD, inFolder ? name.c_str() : path.c_str(), InputFile::kOpenFlags));
    return InputFile::adopt(std::move(fd), errno);
}

// The engine's input, opened and sized through the run's folder, with the
// library's messages.
inline InputFile openInput(const RunEngine& run, const Folder& folder) {
    InputFile in = openToRead(folder, run.path);
    aes::exitOnReadFailure(in.status(), in.error());
    return in;
}

// The output's unnamed file in the run's folder, for a pass to write into;
// it gets `mode` when it is placed, for the source's group. A failure to
// create or to write it is reported when it is committed (or checked).
inline StagedFile openOutput(const RunEngine& run, const Folder& folder, mode_t mode, HiddenFileLog* log = nullptr,
                             gid_t sourceGroup = kNoSourceGroup) {
    WriteResult r;
    return StagedFile::create(folder, run.outputPath(), mode, r, log, sourceGroup);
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

inline void commitFile(Commit& commit, StagedFile& staged, const ReplaceRule& rule = {}) {
    aes::exitOnWriteFailure(commit.place(staged, rule));
}

// The key file written whole into an unnamed file beside its name, with
// its record (`origin`, the rule's), for a commit that places it with the
// ciphertext as a pair.
inline StagedFile stageKeyFile(const RunEngine& run, const Folder& folder, const std::string& origin,
                               HiddenFileLog* log = nullptr) {
    const std::string name = run.stem() + ".key";
    std::string text = keyFileText(*run.engine);
    WriteResult r;
    StagedFile staged = StagedFile::create(folder, name, kKeyFileMode, r, log);
    if (r) r = staged.record(origin);
    if (r) r = staged.write(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    if (r) r = staged.flush();
    OPENSSL_cleanse(text.data(), text.size());
    wipeStack();
    aes::exitOnWriteFailure(r);
    return staged;
}

// The name of an output of the engine's stem with another extension.
inline std::string stemOutputName(const RunEngine& run, const char* extension) {
    return splitPath(run.stem() + extension).name;
}

// What the key file's name may hold when it is replaced: absent, or a key
// file of this system that is neither the input nor the key of the input
// (an input that is the ciphertext's name), and whose record does not show
// it to be the only key of another input (origin.hpp).
inline ReplaceRule keyFileRule(const RunEngine& run, const InputFile& input) {
    ReplaceRule rule;
    rule.kind = ReplaceRule::KeyFile;
    rule.input = identityOf(input);
    rule.encName = splitPath(run.outputPath()).name;
    rule.origin = inputRecord(splitPath(run.path).name);
    return rule;
}

// For roundtrip's ciphertext, which would sit beside a key file that does
// not decrypt it: no key file of this system at the stem's name, nor one
// that cannot be read to tell; for an input named like the ciphertext, no
// plaintext of the stem, which an earlier run on it may have left as the
// only copy.
inline ReplaceRule besideKeyFileRule(const RunEngine& run, const InputFile& input) {
    ReplaceRule rule;
    rule.kind = ReplaceRule::BesideKeyFile;
    rule.input = identityOf(input);
    rule.keyName = stemOutputName(run, ".key");
    rule.decName = stemOutputName(run, ".dec");
    return rule;
}

// For a ".dec" file that will carry the record `origin`; for roundtrip,
// whose input may be that file itself, with its input.
inline ReplaceRule plaintextRule(std::string origin, const InputFile* input = nullptr) {
    ReplaceRule rule;
    rule.kind = ReplaceRule::Recorded;
    rule.origin = std::move(origin);
    if (input) rule.input = identityOf(*input);
    return rule;
}

// Ends the process with "Failed to open file:" and the reason when the
// rule refuses what `name` holds now: before the pass, so that a refused run
// reads and prints nothing else. The commit checks again at the move. A
// name that fopen "wb" would refuse is left to the write, which reports it.
inline void refuseToReplace(const Folder& folder, const std::string& name, const ReplaceRule& rule) {
    if (!folder) return;
    refreshSpelling(folder.fd(), name);
    if (!rule.encName.empty()) refreshSpelling(folder.fd(), rule.encName);
    struct stat seen {};
    if (rule.kind == ReplaceRule::Recorded && checkReplaceable(folder.fd(), name, seen) != 0) return;
    aes::exitOnRefusal(mayReplace(folder.fd(), name.c_str(), rule));
}

// How Decrypt's record names the key file: by its name when it sits beside
// the ciphertext, else by its absolute path (the folder as the kernel names
// it, or as the working folder makes it absolute).
inline std::string keyFileForRecord(const Folder& folder, const Folder& keyFolder, const std::string& keyPath) {
    const std::string name = splitPath(keyPath).name;
    if (&keyFolder == &folder || keyFolder.sameAs(folder)) return name;
    std::string where;
    if (keyFolder) {
        char link[64], target[4097];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", keyFolder.fd());
        const ssize_t n = ::readlink(link, target, sizeof target - 1);
        if (n > 0 && target[0] == '/') where.assign(target, static_cast<std::size_t>(n));
    }
    if (where.empty()) {
        where = splitPath(keyPath).folder;
        if (where[0] != '/') {
            char cwd[4097];
            if (!::getcwd(cwd, sizeof cwd)) return name;
            where = where == "." ? std::string(cwd) : std::string(cwd) + "/" + where;
        }
    }
    return where + (where.back() == '/' ? "" : "/") + name;
}

// importKey through the descriptor of the key file's folder; what the
// reading left of the key outside the engine goes.
inline void importKey(aes& engine, const Folder& folder, const char* path) {
    InputFile keyFile = openToRead(folder, path);
    aes_detail::loadKeyFile(engine, readKeyFile(keyFile));
    wipeStack();
}

}  // namespace cipherfile
