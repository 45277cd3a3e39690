// SPDX-License-Identifier: MIT
// A killed run, then what a user does in the folder, then the next run on
// the stem: the next run's recovery touches only what it can prove is the
// killed run's own, and puts back what the killed run moved aside wherever
// the journal says it went.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.hpp"
#include "crash.hpp"
#include "fault/fault.hpp"
#include "support.hpp"
#include "tool/journal.hpp"

namespace cf = cipherfile;
using testing_support::exists;
using testing_support::patternBytes;
using testing_support::readBytes;
using testing_support::TempDir;
using testing_support::writeBytes;

namespace {

using crash::isHidden;

std::vector<std::string> hiddenIn(const TempDir& dir) { return crash::hiddenIn(dir.path()); }

ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whether the text has the number as a whole token.
bool mentions(const std::string& text, ino_t number) {
    const std::string digits = std::to_string(number);
    for (std::size_t at = text.find(digits); at != std::string::npos; at = text.find(digits, at + 1)) {
        const bool before = at == 0 || !std::isdigit(static_cast<unsigned char>(text[at - 1]));
        const std::size_t end = at + digits.size();
        if (before && (end == text.size() || !std::isdigit(static_cast<unsigned char>(text[end])))) return true;
    }
    return false;
}

testing_support::RunResult runIn(const TempDir& dir, const std::string& program, const std::vector<std::string>& args) {
    testing_support::RunOptions o;
    o.cwd = dir.path();
    o.beforeExec = [] { ::alarm(30); };
    return testing_support::run(program, args, o);
}

// roundtrip r.pdf killed after its journal says where r.enc goes, before
// r.enc has a name: the killed run's unnamed file is freed, and a file that
// the user makes next in the folder may get its inode number (ext4 gives
// it at once). The user writes a new r.enc of their own; the next run on
// the stem must keep it.
TEST(RecoveryAfterAKill, KeepsAFileThatTheUserMadeOnAReusedInodeNumber) {
    const std::string input = patternBytes(3000, 7);
    const std::string usersOwn = patternBytes(5000, 9);
    int reused = 0, cases = 0;
    // The linkats of a roundtrip: its journal's, r.enc's, r.dec's. Each
    // kill before one of the outputs' leaves a journal naming it.
    for (int n = 2; n <= 3; ++n) {
        TempDir dir;
        writeBytes(dir / "r.pdf", input);
        const auto killed = fault::runWithFault(ROUNDTRIP_PATH, {"r.pdf"}, dir.path(), "linkat:" + std::to_string(n) + ":kill");
        ASSERT_TRUE(killed.injected) << n;
        ASSERT_TRUE(exists(dir / cf::journalName("r"))) << n;
        const bool encPlaced = exists(dir / "r.enc");
        const std::string mine = encPlaced ? "r.dec" : "r.enc";
        SCOPED_TRACE("killed before " + mine + " was named");
        ++cases;
        // The user makes files (an editor writes a new one and renames it
        // into place) until one gets the number that the journal recorded.
        const std::string journal = readBytes(dir / cf::journalName("r"));
        std::vector<std::string> scratch;
        bool onTheRecordedNumber = false;
        // The number is free once the kernel has let go of the killed
        // run's files, which may take a moment.
        for (int i = 0; i < 100 && !onTheRecordedNumber; ++i) {
            if (i > 0) ::usleep(10000);
            scratch.push_back(dir / ("u" + std::to_string(i)));
            writeBytes(scratch.back(), usersOwn);
            onTheRecordedNumber = mentions(journal, inodeOf(scratch.back()));
        }
        if (onTheRecordedNumber) {
            ASSERT_EQ(::rename(scratch.back().c_str(), (dir / mine).c_str()), 0);
            scratch.pop_back();
            ++reused;
        } else {
            writeBytes(dir / mine, usersOwn);
        }
        for (const auto& path : scratch) ::unlink(path.c_str());
        // The user's file is the next run's input.
        const auto r = runIn(dir, ROUNDTRIP_PATH, {mine});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(exists(dir / "r.dec") && readBytes(dir / "r.dec") == usersOwn) << "the user's " << mine << " was lost";
        EXPECT_EQ(readBytes(dir / "r.pdf"), input);
        EXPECT_TRUE(hiddenIn(dir).empty());
    }
    EXPECT_GT(cases, 0);
    std::printf("the user's file got the killed run's inode number in %d of %d cases\n", reused, cases);
}

// roundtrip r.enc, whose input is the only copy of its bytes, killed once
// its ciphertext has taken r.enc's name (the input went under a hidden
// name); the user removes the r.enc they see. The next run must bring the
// input back, wherever the journal says it was moved to.
TEST(RecoveryAfterAKill, PutsBackTheEarlierFileOfATargetThatTheUserRemoved) {
    const std::string input = patternBytes(3000, 5);
    int cases = 0;
    for (const char* function : {"fsync", "fdatasync", "fstatat", "unlinkat", "linkat", "openat"}) {
        for (int n = 1; n <= 12; ++n) {
            TempDir dir;
            writeBytes(dir / "r.enc", input);
            const auto killed =
                fault::runWithFault(ROUNDTRIP_PATH, {"r.enc"}, dir.path(), std::string(function) + ":" + std::to_string(n) + ":kill");
            if (!killed.injected) break;
            // Only the kills past the exchange of r.enc, before r.dec.
            if (!exists(dir / "r.enc") || readBytes(dir / "r.enc") == input || exists(dir / "r.dec")) continue;
            SCOPED_TRACE(std::string(function) + ":" + std::to_string(n) + " killed");
            ++cases;
            ASSERT_EQ(::unlink((dir / "r.enc").c_str()), 0);
            const auto r = runIn(dir, ROUNDTRIP_PATH, {"r.enc"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(exists(dir / "r.dec") && readBytes(dir / "r.dec") == input) << "the input was not put back";
            EXPECT_TRUE(hiddenIn(dir).empty());
        }
    }
    EXPECT_GT(cases, 0);
}

}  // namespace

namespace {

// A symbolic link at the journal's name is refused with the system's
// "Permission denied", never followed, and nothing changes.
TEST(RecoveryAfterAKill, ASymbolicLinkAtTheJournalsNameIsRefused) {
    for (const char* to : {"notes.txt", "missing"}) {
        SCOPED_TRACE(to);
        TempDir dir;
        writeBytes(dir / "r.pdf", "plain");
        writeBytes(dir / "notes.txt", "notes");
        ASSERT_EQ(::symlink(to, (dir / cf::journalName("r")).c_str()), 0);
        const auto r = runIn(dir, ROUNDTRIP_PATH, {"r.pdf"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Failed to open file: Permission denied\n");
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{cf::journalName("r"), "notes.txt", "r.pdf"}));
        EXPECT_EQ(readBytes(dir / "notes.txt"), "notes");
    }
}

// Where journals are made under a hidden name first (no unnamed files
// here: the first openat, the journal's, fails as on FUSE), a run killed
// before that name went leaves it; the next run on the stem removes it,
// unless a live run holds it.
TEST(RecoveryAfterAKill, TheJournalsHiddenFilesOfDeadRunsAreSwept) {
    TempDir dir;
    writeBytes(dir / "r.pdf", "plain");
    const std::string prefix = cf::journalTemporaryPrefix("r");
    const std::string dead = prefix + "0123456789abcdef", live = prefix + "fedcba9876543210";
    const std::string otherStem = cf::journalTemporaryPrefix("s") + "0123456789abcdef";
    for (const auto& name : {dead, live, otherStem}) writeBytes(dir / name, "");
    const int held = ::open((dir / live).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const auto r = fault::runWithFault(ROUNDTRIP_PATH, {"r.pdf"}, dir.path(), "openat:1:EOPNOTSUPP");
    ::close(held);
    EXPECT_TRUE(r.injected);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> left{live, otherStem};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(hiddenIn(dir), left);
}

// A run that waits in vain for a live run's lock leaves nothing of its own.
// Time runs fast for it: its wait reaches the bound within a moment.
TEST(RecoveryAfterAKill, ALockTimeoutLeavesNothing) {
    TempDir dir;
    writeBytes(dir / "r.pdf", "plain");
    const int held = ::open((dir / cf::journalName("r")).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    // Its journal made under a hidden name first (the first openat, the
    // journal's, fails as on FUSE).
    const auto r = fault::runWithFault(ROUNDTRIP_PATH, {"r.pdf"}, dir.path(), "openat:1:EOPNOTSUPP", false,
                                       fault::Clock::Fast);
    EXPECT_TRUE(r.injected);
    EXPECT_EQ(r.err, "Failed to open file: Resource temporarily unavailable\n");
    EXPECT_EQ(hiddenIn(dir), (std::vector<std::string>{cf::journalName("r")}));
    ::close(held);
}

}  // namespace
