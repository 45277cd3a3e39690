// SPDX-License-Identifier: MIT
// Command-line tests as tables: each case sets up a scratch folder, runs one
// program in it and states the exact standard output, standard error, exit
// status and the files present afterwards.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cipherfile/aes.hpp"
#include "cipherfile/decrypt.hpp"
#include "tool/commit.hpp"
#include "cipherfile/fileio.hpp"
#include "cipherfile/keyfile.hpp"
#include "support.hpp"

namespace cli {

using testing_support::TempDir;

// Anything a set-up step must keep alive while the program runs (such as
// the writing end of a pipe).
using Holds = std::vector<std::shared_ptr<void>>;

// What a file must hold afterwards: its exact bytes, or only its size.
struct Content {
    std::string bytes;
    long long size = -1;
    std::string kind = "file";
    static Content exactly(std::string b) { return Content{std::move(b), -1, "file"}; }
    static Content ofSize(long long n) { return Content{{}, n, "file"}; }
    static Content aFolder() { return Content{{}, -1, "folder"}; }
    static Content aPipe() { return Content{{}, -1, "pipe"}; }
    static Content anyFile() { return Content{{}, -1, "any file"}; }
};

struct Case {
    std::string name;
    std::function<void(const TempDir&, Holds&)> setup;
    std::string program;  // path of the program to run
    std::vector<std::string> args;
    std::string out;
    // "{KEY}" stands for a key display: "aesKey : " and 32 lower-case hex
    // digits, the same at every place of one run.
    std::string err;
    int status = 0;
    std::map<std::string, Content> files;  // every entry of the folder afterwards
    std::function<void()> beforeExec = nullptr;
    std::string cwd = "";  // relative to the folder
    // Further checks on the folder after the run.
    std::function<void(const TempDir&, const testing_support::RunResult&)> after = nullptr;
};

// The key display of a run, taken from its standard error ("" if none).
inline std::string keyDisplayIn(const std::string& err) {
    const auto at = err.find("aesKey : ");
    if (at == std::string::npos || err.size() < at + 41) return "";
    return err.substr(at, 41);
}

inline std::string withKey(std::string text, const std::string& display) {
    for (std::size_t at; (at = text.find("{KEY}")) != std::string::npos;) text.replace(at, 5, display);
    return text;
}

inline void listFiles(const std::string& root, const std::string& prefix, std::map<std::string, std::string>& kinds) {
    for (const auto& name : TempDir::listFolder(root + "/" + prefix)) {
        const std::string rel = prefix.empty() ? name : prefix + "/" + name;
        struct stat st {};
        ::lstat((root + "/" + rel).c_str(), &st);
        kinds[rel] = S_ISDIR(st.st_mode) ? "folder" : S_ISFIFO(st.st_mode) ? "pipe" : "file";
        if (S_ISDIR(st.st_mode)) listFiles(root, rel, kinds);
    }
}

inline void check(const Case& c) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.program.empty());
    TempDir dir;
    Holds holds;
    if (c.setup) c.setup(dir, holds);
    testing_support::RunOptions options;
    options.cwd = c.cwd.empty() ? dir.path() : dir / c.cwd;
    options.beforeExec = c.beforeExec;
    const auto r = testing_support::run(c.program, c.args, options);
    holds.clear();

    const std::string display = keyDisplayIn(r.err);
    if (c.err.find("{KEY}") != std::string::npos) {
        ASSERT_EQ(display.find_first_not_of("0123456789abcdef", 9), std::string::npos) << "display: " << display;
        ASSERT_EQ(display.size(), 41u) << r.err;
    }
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, withKey(c.err, display));
    EXPECT_EQ(r.status, c.status);

    std::map<std::string, std::string> kinds;
    listFiles(dir.path(), "", kinds);
    std::vector<std::string> expectedNames, actualNames;
    for (const auto& [name, content] : c.files) expectedNames.push_back(name);
    for (const auto& [name, kind] : kinds) actualNames.push_back(name);
    EXPECT_EQ(actualNames, expectedNames);
    for (const auto& [name, content] : c.files) {
        if (!kinds.count(name)) continue;
        EXPECT_EQ(kinds[name], content.kind == "any file" ? "file" : content.kind) << name;
        if (content.kind != "file") {
        } else if (content.size >= 0) {
            EXPECT_EQ(static_cast<long long>(testing_support::readBytes(dir / name).size()), content.size) << name;
        } else {
            EXPECT_EQ(testing_support::readBytes(dir / name), content.bytes) << name;
        }
    }
    if (c.after) c.after(dir, r);
}

// Set-up steps.
inline std::function<void(const TempDir&, Holds&)> files(std::map<std::string, std::string> contents,
                                                          std::vector<std::string> folders = {}) {
    return [contents, folders](const TempDir& dir, Holds&) {
        for (const auto& f : folders) ::mkdir((dir / f).c_str(), 0755);
        for (const auto& [name, bytes] : contents) testing_support::writeBytes(dir / name, bytes);
    };
}

// The key and IV of a key file, which must be valid.
inline std::pair<std::string, std::string> keyFileMaterial(const std::string& path) {
    const std::string text = testing_support::readBytes(path);
    const auto content = cipherfile::parseKeyFile(text.data(), text.data() + text.size());
    EXPECT_TRUE(content.ok) << path << ": " << content.error;
    return {std::string(reinterpret_cast<const char*>(content.key), 32),
            std::string(reinterpret_cast<const char*>(content.iv), 32)};
}

inline std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Checks that a run printed the display of the key held in a key file, and
// that the key file is private.
inline std::function<void(const TempDir&, const testing_support::RunResult&)> displaysKeyOf(std::string keyFile) {
    return [keyFile](const TempDir& dir, const testing_support::RunResult& r) {
        const auto [key, iv] = keyFileMaterial(dir / keyFile);
        EXPECT_EQ(keyDisplayIn(r.err), cipherfile::keyDisplay(reinterpret_cast<const unsigned char*>(key.data())));
        EXPECT_EQ(testing_support::permissionBits(dir / keyFile), 0600u);
    };
}

// The plaintext of a ciphertext under a key file, or nothing when the pair
// does not decrypt.
inline std::optional<std::string> decryptPair(const std::string& encPath, const std::string& keyPath) {
    if (!testing_support::exists(encPath) || !testing_support::exists(keyPath)) return std::nullopt;
    const cipherfile::KeyFileContent key = cipherfile::readKeyFile(keyPath.c_str());
    if (!key.ok) return std::nullopt;
    cipherfile::decrypt engine("unused", key.key, key.iv);
    const std::string cipher = testing_support::readBytes(encPath);
    unsigned char* out = nullptr;
    const std::int64_t n =
        engine.aesDecrypt(reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size(), &out);
    const cipherfile::Buffer owned(out);
    if (n < 0) return std::nullopt;
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// The openssl command line, found on the PATH.
inline std::string opensslPath() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t colon = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, colon - start) + "/openssl";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = colon + 1;
    }
    return "";
}

}  // namespace cli
