// SPDX-License-Identifier: MIT
// Recovery from a killed run's journal, state by state: whatever instant the
// run stopped at, the next run on the stem puts every file back as it was or
// completes the run, and leaves no hidden file; and it refuses a journal
// that it may not act on.
#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tool/journal.hpp"
#include "support.hpp"

namespace cf = cipherfile;
using namespace testing_support;

namespace {

const std::string kStaged = ".cipherfile-00000000000000aa";
const std::string kKept = ".cipherfile-00000000000000bb";
const std::string kStaged2 = ".cipherfile-00000000000000cc";
const std::string kKept2 = ".cipherfile-00000000000000dd";

// The identity that a run records for the file at `path`.
cf::FileIdentity identityOf(const std::string& path) {
    cf::FileIdentity id;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(cf::recordIdentity(fd, id), 0) << path;
    ::close(fd);
    return id;
}

// An identity that no file has: one recorded for a file that is gone.
cf::FileIdentity identityOfAFileThatIsGone(const TempDir& dir) {
    writeBytes(dir / "gone", "gone");
    const cf::FileIdentity id = identityOf(dir / "gone");
    ::unlink((dir / "gone").c_str());
    return id;
}

std::string line(const std::string& body) {
    std::string text;
    cf::journal_detail::appendLine(text, body);
    return text;
}

std::string withWrongChecksum(std::string text) {
    text[text.size() - 2] = text[text.size() - 2] == '0' ? '1' : '0';
    return text;
}

std::string place(const std::string& target, const std::string& staged, const std::string& kept,
                  const cf::FileIdentity& id) {
    return cf::journalLine({target, staged, kept, id});
}

// A journal of stem "r" as a run leaves it: 0600.
void writeJournal(const TempDir& dir, const std::string& text) {
    writeBytes(dir / cf::journalName("r"), text);
    ASSERT_EQ(::chmod((dir / cf::journalName("r")).c_str(), 0600), 0);
}

// The folder as a run on stem "r" finds it, and what it leaves.
std::map<std::string, std::string> contents(const TempDir& dir) {
    std::map<std::string, std::string> files;
    for (const auto& name : dir.entries()) {
        char to[4096];
        const ssize_t n = ::readlink((dir / name).c_str(), to, sizeof to);
        files[name] = n >= 0 ? "<link to " + std::string(to, static_cast<std::size_t>(n)) + ">" : readBytes(dir / name);
    }
    return files;
}

// Takes the stem's journal as the next run would, and lets it go again.
int recoverAsTheNextRun(const TempDir& dir) {
    const cf::Folder folder = cf::Folder::open(dir.path());
    cf::Journal journal;
    const int r = journal.acquire(folder, "r", 2);
    journal.release();
    return r;
}

using Files = std::map<std::string, std::string>;

struct State {
    const char* name;
    int outputs;
    // Lays out the folder as the killed run left it; returns the journal's
    // lines after its header.
    std::string (*layOut)(const TempDir& dir);
    Files after;
};

// Each output's new file is "new X", what its name held before "old X".
const State kStates[] = {
    {"killed before the exchange: undone", 1,
     [](const TempDir& d) {
         writeBytes(d / "r.enc", "old enc");
         writeBytes(d / kStaged, "new enc");
         return place("r.enc", kStaged, kKept, identityOf(d / kStaged));
     },
     {{"r.enc", "old enc"}}},
    {"killed after the exchange, the only output in place: completed", 1,
     [](const TempDir& d) {
         writeBytes(d / "r.enc", "new enc");
         writeBytes(d / kStaged, "old enc");
         return place("r.enc", kStaged, kKept, identityOf(d / "r.enc"));
     },
     {{"r.enc", "new enc"}}},
    {"killed with the old file aside and the new one not yet in: undone", 1,
     [](const TempDir& d) {
         writeBytes(d / kKept, "old enc");
         writeBytes(d / kStaged, "new enc");
         return place("r.enc", kStaged, kKept, identityOf(d / kStaged));
     },
     {{"r.enc", "old enc"}}},
    {"killed after a move to a free name, before the second output: undone", 2,
     [](const TempDir& d) {
         writeBytes(d / "r.key", "new key");
         writeBytes(d / "r.enc", "old enc");
         writeBytes(d / kStaged2, "new enc");
         return place("r.key", kStaged, kKept, identityOf(d / "r.key")) +
                place("r.enc", kStaged2, kKept2, identityOf(d / kStaged2));
     },
     {{"r.enc", "old enc"}}},
    {"a pair half placed: both put back", 2,
     [](const TempDir& d) {
         writeBytes(d / "r.key", "new key");
         writeBytes(d / kStaged, "old key");
         writeBytes(d / "r.enc", "old enc");
         writeBytes(d / kStaged2, "new enc");
         return place("r.key", kStaged, kKept, identityOf(d / "r.key")) +
                place("r.enc", kStaged2, kKept2, identityOf(d / kStaged2));
     },
     {{"r.key", "old key"}, {"r.enc", "old enc"}}},
    {"a pair wholly placed: completed", 2,
     [](const TempDir& d) {
         writeBytes(d / "r.key", "new key");
         writeBytes(d / kStaged, "old key");
         writeBytes(d / "r.enc", "new enc");
         writeBytes(d / kStaged2, "old enc");
         return place("r.key", kStaged, kKept, identityOf(d / "r.key")) +
                place("r.enc", kStaged2, kKept2, identityOf(d / "r.enc"));
     },
     {{"r.key", "new key"}, {"r.enc", "new enc"}}},
    // roundtrip r.enc killed while reading back: its ciphertext is in place
    // of its input, whose only copy is kept aside, and the plaintext is not
    // recorded yet.
    {"one of two outputs recorded and placed: undone, the input back", 2,
     [](const TempDir& d) {
         writeBytes(d / "r.enc", "new enc");
         writeBytes(d / kStaged, "the input");
         return place("r.enc", kStaged, kKept, identityOf(d / "r.enc"));
     },
     {{"r.enc", "the input"}}},
    {"a last line cut short was never flushed: nothing followed it", 1,
     [](const TempDir& d) {
         writeBytes(d / "r.enc", "old enc");
         const std::string whole = place("r.enc", kStaged, kKept, identityOfAFileThatIsGone(d));
         return whole.substr(0, whole.size() / 2);
     },
     {{"r.enc", "old enc"}}},
    {"a hidden file of the fallback announced: removed", 1,
     [](const TempDir& d) {
         writeBytes(d / "r.enc", "old enc");
         writeBytes(d / kStaged, "part of a new enc");
         return line("temp " + kStaged);
     },
     {{"r.enc", "old enc"}}},
    // The user removed the output after the kill: the earlier file comes
    // back from wherever the run had moved it.
    {"a target removed after the exchange: the earlier file back from STAGED", 2,
     [](const TempDir& d) {
         writeBytes(d / "r.enc", "new enc");
         writeBytes(d / kStaged, "the input");
         const std::string lines = place("r.enc", kStaged, kKept, identityOf(d / "r.enc"));
         ::unlink((d / "r.enc").c_str());
         return lines;
     },
     {{"r.enc", "the input"}}},
    {"a target removed while the earlier file was under KEPT: back", 1,
     [](const TempDir& d) {
         writeBytes(d / kKept, "old enc");
         writeBytes(d / kStaged, "new enc");
         return place("r.enc", kStaged, kKept, identityOf(d / kStaged));
     },
     {{"r.enc", "old enc"}}},
    // A file made after the run's was freed, on its inode number (and in the
    // same tick of ext4's clock): the user's, kept.
    {"a user's file on the run's inode number: kept", 2,
     [](const TempDir& d) {
         writeBytes(d / "r.enc", "the user's own");
         cf::FileIdentity reused = identityOf(d / "r.enc");
         if (reused.hasHandle) reused.handle.back() ^= 1;  // the generation of the freed file
         else reused.digest.back() ^= 1;
         return place("r.enc", kStaged, kKept, reused);
     },
     {{"r.enc", "the user's own"}}},
    {"a user's file on the reused number of the only output: kept", 1,
     [](const TempDir& d) {
         writeBytes(d / "r.enc", "the user's own");
         cf::FileIdentity reused = identityOf(d / "r.enc");
         if (reused.hasHandle) reused.handle.back() ^= 1;
         else reused.digest.back() ^= 1;
         return place("r.enc", kStaged, kKept, reused);
     },
     {{"r.enc", "the user's own"}}},
    // Where renames may be torn (FAT, exFAT), a power cut as the earlier
    // key went aside kept neither of its names: with both staged files
    // whole, the pair is finished, the earlier ciphertext aside and gone.
    {"an earlier file torn away as it went aside: the pair finished", 2,
     [](const TempDir& d) {
         writeBytes(d / kStaged, "new key");
         writeBytes(d / "r.enc", "old enc");
         writeBytes(d / kStaged2, "new enc");
         return place("r.key", kStaged, kKept, identityOf(d / kStaged)) +
                place("r.enc", kStaged2, kKept2, identityOf(d / kStaged2)) + line("aside 722e6b6579");
     },
     {{"r.key", "new key"}, {"r.enc", "new enc"}}},
    {"an earlier file that went aside whole: undone as ever", 2,
     [](const TempDir& d) {
         writeBytes(d / kStaged, "new key");
         writeBytes(d / kKept, "old key");
         writeBytes(d / "r.enc", "old enc");
         writeBytes(d / kStaged2, "new enc");
         return place("r.key", kStaged, kKept, identityOf(d / kStaged)) +
                place("r.enc", kStaged2, kKept2, identityOf(d / kStaged2)) + line("aside 722e6b6579");
     },
     {{"r.key", "old key"}, {"r.enc", "old enc"}}},
    // Both names kept, on one file: the check at boot emptied the second.
    {"a target emptied by the check at boot, its earlier file under KEPT: back over it", 1,
     [](const TempDir& d) {
         writeBytes(d / "r.enc", "");
         writeBytes(d / kKept, "old enc");
         writeBytes(d / kStaged, "new enc");
         return place("r.enc", kStaged, kKept, identityOf(d / kStaged)) + line("aside 722e656e63");
     },
     {{"r.enc", "old enc"}}},
    // A last line whose checksum is wrong was never flushed whole: nothing
    // that it says is done (here it would put S back over the target).
    {"a last line with a wrong checksum: not acted on", 1,
     [](const TempDir& d) {
         writeBytes(d / "r.enc", "new enc");
         writeBytes(d / kStaged, "old enc");
         std::string lines = place("r.enc", kStaged, kKept, identityOf(d / "r.enc"));
         lines[lines.size() - 2] = lines[lines.size() - 2] == '0' ? '1' : '0';
         return lines;
     },
     {{"r.enc", "new enc"}, {kStaged, "old enc"}}},
};

TEST(Recovery, EveryInstantOfAKilledRunIsUndoneOrCompleted) {
    for (const auto& s : kStates) {
        SCOPED_TRACE(s.name);
        TempDir dir;
        const std::string lines = s.layOut(dir);
        writeJournal(dir, cf::journalHeader(s.outputs) + lines);
        EXPECT_EQ(recoverAsTheNextRun(dir), 0);
        EXPECT_EQ(contents(dir), s.after);
        // Recovering again changes nothing.
        EXPECT_EQ(recoverAsTheNextRun(dir), 0);
        EXPECT_EQ(contents(dir), s.after);
    }
}

// Journals of version 2 (without aside lines) are left by the last release.
TEST(Recovery, AJournalOfTheLastVersionIsRecovered) {
    TempDir dir;
    writeBytes(dir / "r.enc", "old enc");
    writeBytes(dir / kStaged, "new enc");
    writeJournal(dir, line("cipherfile journal 2 outputs 1") + place("r.enc", kStaged, kKept, identityOf(dir / kStaged)));
    EXPECT_EQ(recoverAsTheNextRun(dir), 0);
    EXPECT_EQ(contents(dir), (Files{{"r.enc", "old enc"}}));
}

TEST(Recovery, AJournalWithNothingFlushedIsOnlyRemoved) {
    for (const std::string& text : {std::string(), std::string(64, '\0'), std::string("cipherfile jou")}) {
        TempDir dir;
        writeBytes(dir / "r.enc", "old enc");
        writeJournal(dir, text);
        EXPECT_EQ(recoverAsTheNextRun(dir), 0);
        EXPECT_EQ(contents(dir), (Files{{"r.enc", "old enc"}}));
    }
}

// What the run may not act on is left exactly as it is.
TEST(Recovery, AJournalThatIsNotOneOfOursIsRefusedAndLeftAlone) {
    const std::string header = cf::journalHeader(1);
    TempDir scratch;
    const cf::FileIdentity some = identityOfAFileThatIsGone(scratch);
    // A staged file that each folder below gets a link to: a journal acted
    // on would remove it.
    TempDir undoFrom;
    writeBytes(undoFrom / "staged", "new enc");
    const cf::FileIdentity undoable = identityOf(undoFrom / "staged");
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"not a journal", "#!/bin/sh\nrm -rf ~\n"},
        {"a damaged line before others", header + "place 72 x y 1 #00000000\n" + place("r.enc", kStaged, kKept, some)},
        {"a line with a wrong checksum before others", header + withWrongChecksum(place("r.enc", kStaged, kKept, undoable)) +
                                                           line("temp " + kKept)},
        {"a journal of version 1, which proves nothing", line("cipherfile journal 1 outputs 1") +
                                                             line("place 722e656e63 " + kStaged + " " + kKept + " " +
                                                                  std::to_string(undoable.ino))},
        {"a header of version 1 before a line of version 2", line("cipherfile journal 1 outputs 1") +
                                                                 place("r.enc", kStaged, kKept, undoable)},
        {"an aside line in a journal of version 2, which has none", line("cipherfile journal 2 outputs 1") +
                                                                        place("r.enc", kStaged, kKept, undoable) +
                                                                        line("aside 722e656e63")},
        {"an aside line of another stem", header + place("r.enc", kStaged, kKept, undoable) + line("aside 706173737764")},
        {"a header with more after it", line("cipherfile journal 2 outputs 1 and more") +
                                            place("r.enc", kStaged, kKept, undoable)},
        {"a target of another stem", header + place("passwd", kStaged, kKept, some)},
        {"a target in another folder", header + place("../r.enc", kStaged, kKept, some)},
        {"a hidden name that is not one of ours", header + place("r.enc", "notes.txt", kKept, some)},
        {"a hidden name in another folder", header + place("r.enc", ".cipherfile-../../x", kKept, some)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeBytes(dir / "r.enc", "old enc");
        writeBytes(dir / "notes.txt", "notes");
        // What the run staged, if the journal were acted on.
        ASSERT_EQ(::link((undoFrom / "staged").c_str(), (dir / kStaged).c_str()), 0);
        writeJournal(dir, c.text);
        const Files before = contents(dir);
        EXPECT_EQ(recoverAsTheNextRun(dir), EACCES);
        EXPECT_EQ(contents(dir), before);
    }
}

TEST(Recovery, AnotherUsersJournalIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to plant";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    TempDir dir;
    writeBytes(dir / "r.enc", "new enc");
    writeBytes(dir / kStaged, "old enc");
    writeJournal(dir, cf::journalHeader(1) + place("r.enc", kStaged, kKept, identityOf(dir / "r.enc")));
    ASSERT_EQ(::chown((dir / cf::journalName("r")).c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const Files before = contents(dir);
    EXPECT_EQ(recoverAsTheNextRun(dir), EACCES);
    EXPECT_EQ(contents(dir), before);
}

}  // namespace

namespace {

// A symbolic link at the journal's name is never followed, and refused at
// once: a run that took it for a journal that keeps changing would try
// again for ever. Each attempt runs in a child that an alarm ends, so that
// a run that spins fails the test instead of hanging it.
TEST(Recovery, ASymbolicLinkAtTheJournalsNameIsRefusedAtOnce) {
    const struct {
        const char* name;
        const char* to;
    } links[] = {{"to a file of the user's", "notes.txt"}, {"to nothing", "missing"}, {"to the folder", "."}};
    for (const auto& l : links)
        for (const bool reading : {false, true}) {
            SCOPED_TRACE(std::string(l.name) + (reading ? ", a folder only read" : ""));
            TempDir dir;
            writeBytes(dir / "notes.txt", "notes");
            ASSERT_EQ(::symlink(l.to, (dir / cf::journalName("r")).c_str()), 0);
            const Files before = contents(dir);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::alarm(20);
                const cf::Folder folder = cf::Folder::open(dir.path());
                cf::Journal journal;
                const int r = reading ? journal.inspect(folder, "r") : journal.acquire(folder, "r", 2);
                ::_exit(r);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status)) << "the run did not end (signal " << WTERMSIG(status) << ")";
            EXPECT_EQ(WEXITSTATUS(status), EACCES);
            EXPECT_EQ(contents(dir), before);
        }
}

}  // namespace

namespace {

// A journal is trusted only as this system makes it: 0600, with one name,
// or two where the other is the journal's own hidden file. A file of the
// user's that a co-user may write, linked to the journal's name and filled
// with lines that name the user's key file, is refused and left alone.
TEST(Recovery, OnlyAJournalAsTheSystemMakesItIsActedOn) {
    const struct {
        const char* name;
        std::function<void(const TempDir&)> plant;
        int result;
    } cases[] = {
        {"0644", [](const TempDir& d) { ASSERT_EQ(::chmod((d / cf::journalName("r")).c_str(), 0644), 0); }, EACCES},
        {"0400", [](const TempDir& d) { ASSERT_EQ(::chmod((d / cf::journalName("r")).c_str(), 0400), 0); }, EACCES},
        {"a second name that is the user's file",
         [](const TempDir& d) { ASSERT_EQ(::link((d / cf::journalName("r")).c_str(), (d / "shared.txt").c_str()), 0); },
         EACCES},
        {"a second name that is another hidden file",
         [](const TempDir& d) { ASSERT_EQ(::link((d / cf::journalName("r")).c_str(), (d / kKept).c_str()), 0); },
         EACCES},
        {"a second name that is the journal's own hidden file",
         [](const TempDir& d) {
             ASSERT_EQ(::link((d / cf::journalName("r")).c_str(),
                              (d / (cf::journalTemporaryPrefix("r") + "0123456789abcdef")).c_str()),
                       0);
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeBytes(dir / "r.key", "the user's key");
        writeBytes(dir / kStaged, "the user's earlier key");
        // Lines that, acted on, take the user's key file for the run's
        // placed output, and the hidden file beside it for what it replaced,
        // which goes.
        writeJournal(dir, cf::journalHeader(1) + place("r.key", kStaged, kKept, identityOf(dir / "r.key")));
        c.plant(dir);
        const Files before = contents(dir);
        EXPECT_EQ(recoverAsTheNextRun(dir), c.result);
        if (c.result) {
            EXPECT_EQ(contents(dir), before);
        } else {
            EXPECT_EQ(contents(dir), (Files{{"r.key", "the user's key"}}));
        }
    }
}

}  // namespace
