// SPDX-License-Identifier: MIT
// The commit that names staged outputs: what it replaced comes back unless
// the run finishes, however the run ends.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "tool/commit.hpp"
#include "support.hpp"

namespace cf = cipherfile;
using namespace testing_support;

namespace {

cf::StagedFile staged(const std::string& path, const std::string& bytes) {
    cf::WriteResult r;
    cf::StagedFile f = cf::StagedFile::create(path, cf::Permissions::LikeFopen, r);
    EXPECT_TRUE(r) << path;
    EXPECT_TRUE(f.write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    return f;
}

TEST(Commit, NothingIsVisibleBeforeItIsPlaced) {
    TempDir dir;
    cf::StagedFile f = staged(dir / "out", "bytes");
    EXPECT_TRUE(dir.entries().empty());
}

TEST(Commit, FinishingKeepsTheNewFilesAndDropsWhatTheyReplaced) {
    TempDir dir;
    writeBytes(dir / "a", "old a");
    cf::StagedFile a = staged(dir / "a", "new a"), b = staged(dir / "b", "new b");
    cf::Commit commit(*a.ownFolder());
    ASSERT_TRUE(commit.place(a));
    ASSERT_TRUE(commit.place(b));
    commit.finish();
    EXPECT_EQ(readBytes(dir / "a"), "new a");
    EXPECT_EQ(readBytes(dir / "b"), "new b");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a", "b"}));
}

TEST(Commit, AnUnfinishedCommitPutsEverythingBack) {
    TempDir dir;
    writeBytes(dir / "a", "old a");
    {
        cf::StagedFile a = staged(dir / "a", "new a"), b = staged(dir / "b", "new b");
        cf::Commit commit(*a.ownFolder());
        ASSERT_TRUE(commit.place(a));
        ASSERT_TRUE(commit.place(b));
        EXPECT_EQ(readBytes(dir / "a"), "new a");
    }
    EXPECT_EQ(readBytes(dir / "a"), "old a");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"a"});

    cf::StagedFile c = staged(dir / "a", "newer a");
    cf::Commit explicitly(*c.ownFolder());
    ASSERT_TRUE(explicitly.place(c));
    explicitly.undo();
    EXPECT_EQ(readBytes(dir / "a"), "old a");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"a"});
}

TEST(Commit, AProcessThatEndsBeforeFinishingPutsEverythingBack) {
    // The library ends the process on failures: exit() must undo too.
    TempDir dir;
    writeBytes(dir / "a", "old a");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        cf::StagedFile a = staged(dir / "a", "new a"), b = staged(dir / "b", "new b");
        // Never destroyed (still reachable, so not a leak): only the undo
        // that runs at exit can put things back.
        static cf::Commit* const commit = std::make_unique<cf::Commit>(*a.ownFolder()).release();
        if (!commit->place(a) || !commit->place(b)) ::_exit(2);
        std::exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(readBytes(dir / "a"), "old a");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"a"});
}

TEST(Commit, AFileThatCouldNotBeStagedIsNotPlaced) {
    TempDir dir;
    ::mkdir((dir / "folder").c_str(), 0700);
    cf::WriteResult r;
    cf::StagedFile f = cf::StagedFile::create(dir / "folder", cf::Permissions::LikeFopen, r);
    EXPECT_EQ(r.status, cf::WriteResult::OpenFailed);
    EXPECT_EQ(f.write(reinterpret_cast<const unsigned char*>("x"), 1).status, cf::WriteResult::OpenFailed);
    cf::Commit commit(*f.ownFolder());
    EXPECT_EQ(commit.place(f).error, EISDIR);
    commit.finish();
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"folder"});
}

TEST(Commit, TheStagedFileCanBeReadBackWhateverItsNameHoldsLater) {
    TempDir dir;
    cf::StagedFile f = staged(dir / "out", "what was written");
    const cf::Fd back = f.reader();
    cf::Commit commit(*f.ownFolder());
    ASSERT_TRUE(commit.place(f));
    commit.finish();
    writeBytes(dir / "other", "another run's file");
    ::rename((dir / "other").c_str(), (dir / "out").c_str());
    const cf::ReadResult r = cf::readWholeFile(back.get());
    ASSERT_EQ(r.status, cf::ReadResult::Ok);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data.get()), r.size), "what was written");
}

}  // namespace
