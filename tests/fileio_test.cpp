#include <csignal>
#include <string>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "cipherfile/commit.hpp"
#include "cipherfile/fileio.hpp"
#include "support.hpp"

namespace cf = cipherfile;
using namespace testing_support;

namespace {

cf::WriteResult write(const std::string& path, const std::string& bytes,
                      cf::Permissions permissions = cf::Permissions::LikeFopen) {
    return cf::writeFileAtomically(path, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                   permissions);
}

// Sets the umask for one test and puts the previous one back.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

// Lowers the file-size limit of this process for one test; writes past it
// fail with EFBIG.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        previousHandler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{bytes, previous_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~ScopedFileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        ::signal(SIGXFSZ, previousHandler_);
    }

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = nullptr;
};

TEST(AtomicWrite, NewFilesGetTheUmaskBitsAndReplacedFilesKeepTheirs) {
    TempDir dir;
    ScopedUmask mask(027);
    ASSERT_EQ(write(dir / "new", "abc").status, cf::WriteResult::Ok);
    EXPECT_EQ(readBytes(dir / "new"), "abc");
    EXPECT_EQ(permissionBits(dir / "new"), 0640u);

    writeBytes(dir / "old", "previous content");
    ::chmod((dir / "old").c_str(), 0604);
    ASSERT_EQ(write(dir / "old", "").status, cf::WriteResult::Ok);
    EXPECT_EQ(readBytes(dir / "old"), "");
    EXPECT_EQ(permissionBits(dir / "old"), 0604u);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"new", "old"}));
}

TEST(AtomicWrite, ReplacesALargeFileWithTheNewBytes) {
    // Large targets take another path: their cached pages are dropped first.
    TempDir dir;
    writeBytes(dir / "big", patternBytes(3 << 20, 1));
    const std::string replacement = patternBytes(2 << 20, 2);
    ASSERT_EQ(write(dir / "big", replacement).status, cf::WriteResult::Ok);
    EXPECT_TRUE(readBytes(dir / "big") == replacement);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"big"});
}

TEST(AtomicWrite, OwnerOnlyFilesAre0600WhateverTheUmask) {
    TempDir dir;
    for (mode_t m : {mode_t{0}, mode_t{0277}}) {
        ScopedUmask mask(m);
        ASSERT_EQ(write(dir / "k", "key", cf::Permissions::OwnerOnly).status, cf::WriteResult::Ok);
        EXPECT_EQ(permissionBits(dir / "k"), 0600u);
    }
    ::chmod((dir / "k").c_str(), 0644);
    ASSERT_EQ(write(dir / "k", "key2", cf::Permissions::OwnerOnly).status, cf::WriteResult::Ok);
    EXPECT_EQ(permissionBits(dir / "k"), 0600u);
    EXPECT_EQ(readBytes(dir / "k"), "key2");
}

TEST(AtomicWrite, AShortWriteLeavesTheTargetAsItWasAndNoTemporaryFile) {
    TempDir dir;
    writeBytes(dir / "target", "the previous content");
    {
        ScopedFileSizeLimit limit(4096);
        const auto r = write(dir / "target", patternBytes(10000));
        EXPECT_EQ(r.status, cf::WriteResult::WriteFailed);
        EXPECT_EQ(r.error, EFBIG);
        EXPECT_EQ(write(dir / "absent", patternBytes(10000)).status, cf::WriteResult::WriteFailed);
    }
    EXPECT_EQ(readBytes(dir / "target"), "the previous content");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"target"});
}

TEST(AtomicWrite, TargetsThatCannotBeOpened) {
    TempDir dir;
    ::mkdir((dir / "folder").c_str(), 0700);
    const struct {
        std::string path;
        int error;
    } cases[] = {
        {dir / "folder", EISDIR},
        {dir / "missing/out.enc", ENOENT},
        {dir / "folder/", EISDIR},
    };
    for (const auto& c : cases) {
        const auto r = write(c.path, "x");
        EXPECT_EQ(r.status, cf::WriteResult::OpenFailed) << c.path;
        EXPECT_EQ(r.error, c.error) << c.path;
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"folder"});
    EXPECT_TRUE(TempDir::listFolder(dir / "folder").empty());
}

TEST(WholeFileRead, ReadsExactlyTheBytes) {
    TempDir dir;
    writeBytes(dir / "empty", "");
    auto empty = cf::readWholeFile((dir / "empty").c_str());
    EXPECT_EQ(empty.status, cf::ReadResult::Ok);
    EXPECT_EQ(empty.size, 0u);
    EXPECT_NE(empty.data, nullptr);

    const std::string bytes = patternBytes(70000);
    writeBytes(dir / "data", bytes);
    auto data = cf::readWholeFile((dir / "data").c_str());
    ASSERT_EQ(data.status, cf::ReadResult::Ok);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data.data.get()), data.size), bytes);
}

TEST(WholeFileRead, Failures) {
    TempDir dir;
    auto missing = cf::readWholeFile((dir / "missing").c_str());
    EXPECT_EQ(missing.status, cf::ReadResult::OpenFailed);
    EXPECT_EQ(missing.error, ENOENT);

    auto folder = cf::readWholeFile(dir.path().c_str());
    EXPECT_EQ(folder.status, cf::ReadResult::OpenFailed);
    EXPECT_EQ(folder.error, EISDIR);

    // A pipe has no length.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    cf::Fd writer(::open((dir / "fifo").c_str(), O_RDWR));
    ASSERT_TRUE(writer);
    EXPECT_EQ(cf::readWholeFile((dir / "fifo").c_str()).status, cf::ReadResult::NoLength);
}

}  // namespace
