// SPDX-License-Identifier: MIT
// A folder that someone else changes during a run, or leaves a trap in: a
// hot journal the run may not act on, a parent folder swapped for a link to
// elsewhere, a foreign file or a folder put at an output's name just before
// it is moved.
#include <cerrno>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash.hpp"

using crash::Files;
using crash::Paused;
using crash::snapshot;
using testing_support::readBytes;
using testing_support::TempDir;
using testing_support::writeBytes;

namespace {

const std::string kDenied = "Failed to open file: Permission denied\n";

// A run that finds a hot journal it may not act on ends before it reads or
// writes anything, and leaves the journal and every file as they were.
void expectRefusedUntouched(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                            std::function<void()> beforeExec = {}) {
    const Files before = snapshot(dir);
    testing_support::RunOptions o;
    o.cwd = dir;
    o.beforeExec = std::move(beforeExec);
    const auto r = testing_support::run(program, args, o);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kDenied);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(crash::differences(before, snapshot(dir)), "");
}

// What a killed run of someone else leaves: its journal, with any content.
void plantHotJournal(const std::string& folder, const std::string& stem) {
    writeBytes(folder + "/" + cipherfile::journalName(stem), "a journal of a run that was killed\n");
}

TEST(HostileFolder, AnotherUsersHotJournalStopsEveryRunOnItsStem) {
    // Root may open and remove any file, but a journal of another user's
    // run is not root's to act on.
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    const auto other = crash::nobody();
    if (!other) GTEST_SKIP() << "no user nobody";
    const struct {
        std::string program;
        std::vector<std::string> args;
    } runs[] = {
        {ENCIPHER_PATH, {"x.pdf"}},
        {ROUNDTRIP_PATH, {"x.pdf"}},
        {DECRYPT_PATH, {"x.enc", "x.key"}},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.program);
        TempDir dir;
        writeBytes(dir / "x.pdf", crash::oldPlaintext());
        crash::runQuietly(ENCIPHER_PATH, {"x.pdf"}, dir.path());
        plantHotJournal(dir.path(), "x");
        ASSERT_EQ(::chown((dir / cipherfile::journalName("x")).c_str(), other->uid, other->gid), 0);
        expectRefusedUntouched(run.program, run.args, dir.path());
    }
}

TEST(HostileFolder, AHotJournalBesideAKeyFileInAFolderTheUserCannotWriteStopsDecrypt) {
    // The key file's folder holds a journal of a killed run that the user
    // cannot undo there: the key file may be half of a pair that was being
    // replaced.
    TempDir top;
    const crash::Unprivileged user = crash::unprivileged(top);
    if (!user.whyNot.empty()) GTEST_SKIP() << user.whyNot;
    const std::string dir = top / "work", keys = top / "work/keys";
    ::mkdir(dir.c_str(), 0755);
    ::mkdir(keys.c_str(), 0755);
    writeBytes(dir + "/x.pdf", crash::oldPlaintext());
    crash::runQuietly(ENCIPHER_PATH, {"x.pdf"}, dir);
    ASSERT_EQ(::rename((dir + "/x.key").c_str(), (keys + "/x.key").c_str()), 0);
    plantHotJournal(keys, "x");
    user.give(dir);
    ::chmod(keys.c_str(), 0555);
    expectRefusedUntouched(user.program(DECRYPT_PATH), {"x.enc", "keys/x.key"}, dir, user.beforeExec);
}

TEST(HostileFolder, SwappingAParentFolderDuringAPassMovesNoOutputElsewhere) {
    // Encipher sub/x.pdf is stopped in its pass; meanwhile sub is renamed
    // and a link to another folder, which holds a pair of its own, takes its
    // name. The new pair belongs in the folder the run started in.
    TempDir dir, counted;
    for (const TempDir* d : {&dir, &counted}) {
        ::mkdir((*d / "sub").c_str(), 0755);
        writeBytes(*d / "sub/x.pdf", crash::newPlaintext());
    }
    ::mkdir((dir / "other").c_str(), 0755);
    writeBytes(dir / "other/x.pdf", crash::oldPlaintext());
    crash::runQuietly(ENCIPHER_PATH, {"x.pdf"}, dir / "other");
    const Files others = snapshot(dir / "other");

    const auto counts = crash::countCalls(ENCIPHER_PATH, {"sub/x.pdf"}, counted.path());
    const std::string where = crash::where("read", std::max(1, counts.count("read") ? counts.at("read") / 2 : 1));
    SCOPED_TRACE("paused at " + where);
    Paused run(ENCIPHER_PATH, {"sub/x.pdf"}, dir.path(), where);
    ASSERT_TRUE(run.reached());
    EXPECT_EQ(run.errSoFar().find("aesKey"), std::string::npos) << "not in the pass";
    ASSERT_EQ(::rename((dir / "sub").c_str(), (dir / "sub2").c_str()), 0);
    ASSERT_EQ(::symlink("other", (dir / "sub").c_str()), 0);
    run.resume();
    const auto r = run.wait();

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(TempDir::listFolder(dir / "sub2"), (std::vector<std::string>{"x.enc", "x.key", "x.pdf"}));
    EXPECT_TRUE(cli::decryptPair(dir / "sub2/x.enc", dir / "sub2/x.key") == crash::newPlaintext())
        << "the pair in sub2 does not decrypt to the input";
    EXPECT_EQ(crash::differences(others, snapshot(dir / "other")), "");
}

// Where Encipher's key file, the first of its pair, takes its name: linked
// there when the name is free, swapped in when it holds the earlier key
// file. The run has checked what both names hold by then, and has moved
// nothing that the folder's users can see.
std::string whereTheKeyFileTakesItsName(const Files& files) {
    return crash::where(files.count("x.key") ? "renameat2" : "linkat", "x.key", 1);
}

TEST(HostileFolder, WhatAnOutputsNameHoldsIsCheckedAgainAtTheMove) {
    const std::string tlsKey = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\n";
    auto putTlsKey = [tlsKey](const std::string& dir) {
        writeBytes(dir + "/tls.key", tlsKey);
        ASSERT_EQ(::rename((dir + "/tls.key").c_str(), (dir + "/x.key").c_str()), 0);
    };
    auto putFolder = [](const std::string& dir) {
        ::unlink((dir + "/x.enc").c_str());
        ASSERT_EQ(::mkdir((dir + "/x.enc").c_str(), 0755), 0);
        writeBytes(dir + "/x.enc/notes", "a file in a folder");
    };
    TempDir earlier;
    writeBytes(earlier / "x.pdf", crash::oldPlaintext());
    crash::runQuietly(ENCIPHER_PATH, {"x.pdf"}, earlier.path());
    writeBytes(earlier / "x.pdf", crash::newPlaintext());
    const Files withAPair = snapshot(earlier.path());
    const Files alone{{"x.pdf", crash::newPlaintext()}};

    const struct {
        std::string name;
        const Files& files;
        std::function<void(const std::string&)> change;
        std::string failure;  // the line that ends standard error, "" for any "Failed to open file: " line
    } cases[] = {
        {"a TLS key put where no key file was", alone, putTlsKey, "Failed to open file: File exists\n"},
        {"a TLS key moved over the earlier key file", withAPair, putTlsKey, "Failed to open file: File exists\n"},
        {"a folder made where no ciphertext was", alone, putFolder, ""},
        {"a folder in place of the earlier ciphertext", withAPair, putFolder, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string where = whereTheKeyFileTakesItsName(c.files);
        SCOPED_TRACE("paused at " + where);
        TempDir dir;
        crash::lay(dir.path(), c.files);
        Paused run(ENCIPHER_PATH, {"x.pdf"}, dir.path(), where);
        ASSERT_TRUE(run.reached());
        EXPECT_NE(run.errSoFar().find("aesKey : "), std::string::npos) << "not after the pass: " << run.errSoFar();
        c.change(dir.path());
        // What the folder holds for its users; the run's own journal goes
        // with the run.
        Files changed = snapshot(dir.path());
        for (auto it = changed.begin(); it != changed.end();)
            it = it->first.rfind(".cipherfile-", 0) == 0 ? changed.erase(it) : std::next(it);
        run.resume();
        const auto r = run.wait();

        EXPECT_EQ(r.status, 1);
        // Nothing was written: no line names a file as written.
        EXPECT_EQ(r.out, std::to_string(crash::newPlaintext().size()) + " bytes to be encrypted\n" +
                             std::to_string(crash::cipherSize(crash::newPlaintext().size())) + " bytes encrypted\n");
        const std::string lastLine = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
        if (c.failure.empty()) {
            EXPECT_EQ(lastLine.rfind("Failed to open file: ", 0), 0u) << r.err;
        } else {
            EXPECT_EQ(lastLine, c.failure);
        }
        EXPECT_EQ(r.err.rfind("Encipher.ex : aesKey : ", 0), 0u) << r.err;
        EXPECT_EQ(crash::differences(changed, snapshot(dir.path())), "") << "not all as it was at the move";
    }
}

}  // namespace
