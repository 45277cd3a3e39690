// SPDX-License-Identifier: MIT
// The order of the machinery's file calls, recorded in-process through the
// file-system layer (tool/fs.hpp): each program's steps, as its main takes
// them, on a fresh folder and over earlier outputs, with unnamed files and
// without, in a folder that may be read and in one that may only be written.
// And the oracle itself, on traces that break each of its rules.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli.hpp"
#include "fs_recorder.hpp"
#include "inprocess.hpp"
#include "order.hpp"
#include "support.hpp"
#include "tool/flushes.hpp"

namespace cf = cipherfile;
using testing_support::exists;
using testing_support::patternBytes;
using testing_support::readBytes;
using testing_support::TempDir;
using testing_support::writeBytes;

using inprocess::decryptRun;
using inprocess::encipher;
using inprocess::roundtrip;

namespace {

// ---- The oracle on traces made by hand ------------------------------------------

// A folder (inode 2), a journal (5), two outputs (7, 8), the file that an
// output replaces (9).
std::string call(const std::string& text) { return text + "\n"; }
// In these lines the opened file's inode and kind follow the call (2, d for a folder, f for a
// file), and a "-" stands where a call has no name to give.
const std::string kOpenFolder = call("open 1 2 d 1 /tmp/f 0 - 0 0 10000");
// The journal is written while it has no name and linked under its hidden one afterwards. Nothing
// is flushed here, so each trace decides which flushes follow.
const std::string kJournal = call("openat 1 5 f 2 . 0 - 0 0 410002") + call("write 1 5 f 0 - 0 - 0 0 40") +
                             call("linkat 1 0 - 5 - 2 .cipherfile-0123456789abcdef0123456789abcdef.journal 5 0 1000");
const std::string kStage = call("openat 1 7 f 2 . 0 - 0 0 410002") + call("write 1 7 f 0 - 0 - 0 0 100");
// These lines reach the journal after it has its name, so they need a journal flush of their own
// before names may change.
const std::string kLines = call("write 1 5 f 0 - 0 - 0 0 80");
const std::string kFlushJournal = call("fdatasync 1 5 f 0 - 0 - 0 0 0");
const std::string kFlushOutput = call("fdatasync 1 7 f 0 - 0 - 0 0 0");
const std::string kFlushFolder = call("fsync 1 2 d 0 - 0 - 0 0 0");
const std::string kLinkHidden = call("linkat 1 0 - 7 - 2 .cipherfile-00000000000000aa 7 0 1000");
// The exchange swaps the two names: r.enc is now inode 7, and the hidden name that kLinkHidden
// gave to 7 holds the replaced file, 9. That is why kRemoveKept takes inode 9 off the same name.
const std::string kExchange = call("renameat2 1 0 - 2 .cipherfile-00000000000000aa 2 r.enc 7 9 2");
const std::string kRemoveKept = call("unlinkat 1 0 - 2 .cipherfile-00000000000000aa 0 - 9 0 0");
const std::string kRemoveJournal =
    call("unlinkat 1 0 - 2 .cipherfile-0123456789abcdef0123456789abcdef.journal 0 - 5 0 0");
// The order matters: the output's data and the journal's lines are flushed first, then the folder,
// which puts the journal's name on disk, and only then do names change. It stops right after the
// exchange, with that change not yet flushed.
const std::string kCommit = kLines + kFlushOutput + kFlushJournal + kFlushFolder + kLinkHidden + kExchange;
// The second folder flush puts the exchange on disk before the replaced file and the journal are
// removed.
const std::string kRun = kOpenFolder + kJournal + kStage + kCommit + kFlushFolder + kRemoveKept + kRemoveJournal;
// A dead run's journal (6) recovered: its output's name goes back.
const std::string kRecovery = kOpenFolder + call("renameat 1 0 - 2 .cipherfile-00000000000000bb 2 r.enc 9 0 0");
// The name is the one in kRemoveJournal but the inode is 6, which no call in the trace creates, so
// this journal belongs to an earlier run.
const std::string kDeadJournalGoes =
    call("unlinkat 1 0 - 2 .cipherfile-0123456789abcdef0123456789abcdef.journal 0 - 6 0 0");

struct OracleCase {
    const char* what;
    std::string trace;
    // A killed run may stop with changes still unflushed, while one that ended by itself also owes
    // the last folder flush.
    order::Ended ended;
    const char* rule;  // the rule broken, "" for none
};

TEST(OrderOracle, FindsEachRuleBrokenAndNothingInARunThatKeepsThemAll) {
    // This is kCommit without kFlushOutput and otherwise in the same order, so the missing data
    // flush is the only fault in it.
    const std::string notFlushed = kLines + kFlushJournal + kFlushFolder + kLinkHidden + kExchange;
    const OracleCase cases[] = {
        {"a run that keeps every rule", kRun, order::Ended::ByItself, ""},
        {"a run killed after its exchange", kOpenFolder + kJournal + kStage + kCommit, order::Ended::Killed, ""},
        {"a recovery flushed before its journal goes", kRecovery + kFlushFolder + kDeadJournalGoes,
         order::Ended::ByItself, ""},
        {"an output named with unflushed data", kOpenFolder + kJournal + kStage + notFlushed, order::Ended::Killed,
         "data"},
        {"an output written after its flush", kOpenFolder + kJournal + kStage + kCommit + kFlushFolder +
                                                  call("write 1 7 f 0 - 0 - 0 0 1"),
         order::Ended::ByItself, "data"},
        {"names changed before the journal's lines were flushed",
         kOpenFolder + kJournal + kStage + kLines + kFlushOutput + kFlushFolder + kLinkHidden, order::Ended::Killed,
         "journal"},
        {"an output's name changed before the journal's name was on disk",
         kOpenFolder + kJournal + kStage + kLines + kFlushOutput + kFlushJournal + kLinkHidden + kExchange,
         order::Ended::Killed, "journal"},
        {"a run that ends without flushing the folder after its last move",
         kOpenFolder + kJournal + kStage + kCommit + kRemoveKept + kRemoveJournal, order::Ended::ByItself, "folder"},
        {"a recovery whose journal goes before its changes are on disk", kRecovery + kDeadJournalGoes,
         order::Ended::ByItself, "recover"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string found = order::violations(c.trace, c.ended);
        if (!*c.rule) {
            EXPECT_EQ(found, "");
        } else {
            // Only the expected rule's name and its colon are looked for, so a trace may break
            // further rules as well without failing here.
            EXPECT_NE(found.find(std::string(c.rule) + ": "), std::string::npos) << found;
        }
    }
}

// ---- The programs' steps, in-process --------------------------------------------

struct Program {
    const char* name;
    std::function<void(const TempDir&)> run;
    // Tells from the files on disk whether the run left results that give back `plain`. It is
    // called once the recorder is out of the way, so its own reads are not in the trace.
    std::function<bool(const TempDir&, const std::string& plain)> left;
};

const std::string kPlain = patternBytes(3000, 7);

const Program kPrograms[] = {
    {"Encipher", [](const TempDir& dir) { encipher(dir / "r.pdf"); },
     [](const TempDir& dir, const std::string& plain) { return cli::decryptPair(dir / "r.enc", dir / "r.key") == plain; }},
    {"Decrypt", [](const TempDir& dir) { decryptRun(dir / "r.enc", dir / "r.key"); },
     [](const TempDir& dir, const std::string& plain) { return exists(dir / "r.dec") && readBytes(dir / "r.dec") == plain; }},
    {"roundtrip", [](const TempDir& dir) { roundtrip(dir / "r.pdf"); },
     [](const TempDir& dir, const std::string& plain) {
         // The ciphertext is only checked to exist: roundtrip leaves no key file to decrypt it
         // with.
         return exists(dir / "r.dec") && readBytes(dir / "r.dec") == plain && exists(dir / "r.enc");
     }},
};

// A folder with the input, and for Decrypt a pair made from it; `earlier`:
// with the outputs of an earlier run there too.
void prepare(const TempDir& dir, const Program& p, bool earlier) {
    // The earlier content differs in length and pattern (2000 bytes against 3000), so an old
    // output left in place cannot pass for a new one.
    writeBytes(dir / "r.pdf", earlier ? patternBytes(2000, 3) : kPlain);
    if (earlier || std::string(p.name) == "Decrypt") {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        if (std::string(p.name) == "roundtrip") roundtrip(dir / "r.pdf");
        else encipher(dir / "r.pdf");
        // Decrypt needs an old r.dec beside a new pair: the 2000-byte pair is decrypted first,
        // then the pair is made again from kPlain. The run under test must then replace 2000 bytes
        // by 3000.
        if (std::string(p.name) == "Decrypt" && earlier) {
            decryptRun(dir / "r.enc", dir / "r.key");
            writeBytes(dir / "r.pdf", kPlain);
            encipher(dir / "r.pdf");
        }
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        // For Encipher and roundtrip over earlier outputs, the input changes only now, after those
        // outputs were made from the old content.
        writeBytes(dir / "r.pdf", kPlain);
    }
}

TEST(CallOrder, EveryProgramFlushesEachChangeBeforeWhatDependsOnIt) {
    struct Variant {
        const char* what;
        order::Recorder::Options options;
    };
    // The first two options are unnamedFiles and readableFolders, in that order; the checks at the
    // end of the loop compare the trace with them.
    const Variant variants[] = {
        {"unnamed files", {}},
        {"no unnamed files", {false, true}},
        {"a folder that may only be written", {true, false}},
        {"no unnamed files, a folder that may only be written", {false, false}},
    };
    for (const Program& p : kPrograms)
        for (const bool earlier : {false, true})
            for (const Variant& v : variants) {
                SCOPED_TRACE(std::string(p.name) + (earlier ? " over earlier outputs" : " in a fresh folder") +
                             ", " + v.what);
                TempDir dir;
                prepare(dir, p, earlier);
                // Declared outside the block below because its trace is read after the recorder is
                // no longer installed.
                order::Recorder recorder(v.options);
                testing::internal::CaptureStdout();
                testing::internal::CaptureStderr();
                {
                    // Installed for the program's run alone, so neither the preparation nor the
                    // checks add calls to the trace.
                    const order::Recorder::Installed installed(recorder);
                    p.run(dir);
                }
                testing::internal::GetCapturedStdout();
                testing::internal::GetCapturedStderr();
                ASSERT_TRUE(p.left(dir, kPlain));
                // A run that ended by itself must have removed its journal and any replaced file
                // kept under a hidden name.
                for (const auto& name : dir.entries()) EXPECT_FALSE(order::isHidden(name)) << name;

                order::Checker checker(order::Ended::ByItself);
                std::string found;
                for (const auto& line : checker.check(order::parse(recorder.trace()))) found += line + "\n";
                EXPECT_EQ(found, "") << recorder.trace();
                // An empty trace breaks no rule, so without this a recorder that saw nothing would
                // pass the check above.
                EXPECT_GE(checker.nameChanges(), 2) << "the recorder saw no commit: " << recorder.trace();
                // The path that the variant is about was taken.
                bool created = false, wholeFileSystem = false;
                for (const auto& c : order::parse(recorder.trace())) {
                    // Failed calls are passed over, since an attempt that was turned down does not
                    // show which path was taken. An unnamed file is opened without O_CREAT (410002
                    // in the traces above lacks that bit, hex 40), so a successful openat with it
                    // means a named file.
                    created = created || (c.ok && c.call == "openat" && (c.flags & O_CREAT));
                    wholeFileSystem = wholeFileSystem || (c.ok && c.call == "syncfs");
                }
                EXPECT_EQ(created, !v.options.unnamedFiles);
                // The whole file system is flushed too where it is not known
                // to journal its metadata (ext4 without a journal, say).
                const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                // Asked of the real folder, because the answer depends on the file system that the
                // tests run on.
                const bool journaled = cf::flushes::journalsMetadata(folder);
                ::close(folder);
                // Compared both ways: syncfs must be there when the folder cannot be read,
                // whatever the file system, and must be absent when the folder is readable and its
                // metadata is journaled.
                EXPECT_EQ(wholeFileSystem, !v.options.readableFolders || !journaled);
            }
}

}  // namespace
