// SPDX-License-Identifier: MIT
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "cipherfile/atomic.hpp"
#include "cipherfile/fileio.hpp"
#include "fault/fault.hpp"
#include "order.hpp"
#include "support.hpp"

namespace cf = cipherfile;
using namespace testing_support;

namespace {

// Wraps the library call so that tests can pass strings. The length comes from `bytes.size()`, so
// an empty string is a write of zero bytes and embedded zero bytes count. Tests that leave out the
// last argument get the `LikeFopen` rules.
cf::WriteResult write(const std::string& path, const std::string& bytes,
                      cf::Permissions permissions = cf::Permissions::LikeFopen) {
    return cf::writeFileAtomically(path, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                   permissions);
}

// Sets the umask for one test and puts the previous one back. The library
// reads the umask at each write, so every test sees the one it set.
class ScopedUmask {
public:
    // `umask` installs the new mask and returns the old one in a single call. The mask belongs to
    // the whole process, so two of these objects must end in reverse order of their creation, as
    // nested scopes do.
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

// Lowers the file-size limit of this process for one test; writes past it
// fail with EFBIG.
class ScopedFileSizeLimit {
public:
    // Only the soft limit is lowered. The hard limit is passed back unchanged, because a process
    // without privileges could not raise it again in the destructor.
    explicit ScopedFileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        // By default SIGXFSZ ends the process. With the signal ignored, the write past the limit
        // returns an error that the test can check.
        previousHandler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{bytes, previous_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limit goes back up before the signal handler returns, so no moment exists in which the
    // low limit is paired with the default, fatal action.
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
    // A new file gets 0666 without the mask bits: 0666 & ~027 = 0640.
    ScopedUmask mask(027);
    ASSERT_EQ(write(dir / "new", "abc").status, cf::WriteResult::Ok);
    EXPECT_EQ(readBytes(dir / "new"), "abc");
    EXPECT_EQ(permissionBits(dir / "new"), 0640u);

    // 0604 differs from the 0640 that a new file gets under this mask, so the check below can tell
    // kept bits from fresh ones. The empty replacement also shows that zero bytes are a valid
    // content and not an error.
    writeBytes(dir / "old", "previous content");
    ::chmod((dir / "old").c_str(), 0604);
    ASSERT_EQ(write(dir / "old", "").status, cf::WriteResult::Ok);
    EXPECT_EQ(readBytes(dir / "old"), "");
    EXPECT_EQ(permissionBits(dir / "old"), 0604u);
    // Comparing the full listing also catches a temporary file left behind.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"new", "old"}));
}

// The mask is read at each write, not once: a caller that tightens it later
// gets the tighter bits.
TEST(AtomicWrite, AUmaskSetAfterAnEarlierWriteCounts) {
    TempDir dir;
    {
        // The inner scope undoes this mask before the next one is set. The expected bits follow
        // from each mask: 0666 & ~022 = 0644, then 0666 & ~077 = 0600.
        ScopedUmask mask(022);
        ASSERT_EQ(write(dir / "first", "1").status, cf::WriteResult::Ok);
        EXPECT_EQ(permissionBits(dir / "first"), 0644u);
    }
    ScopedUmask mask(077);
    ASSERT_EQ(write(dir / "second", "2").status, cf::WriteResult::Ok);
    EXPECT_EQ(permissionBits(dir / "second"), 0600u);
}

// Several threads writing at once, each its own file and all of them one
// shared file: every target ends whole, as one write left it, and nothing
// else is left in the folder.
TEST(AtomicWrite, SeveralThreadsWriteAtOnceAndEveryTargetEndsWhole) {
    TempDir dir;
    constexpr int kThreads = 4, kRounds = 40;
    // Each pair of thread and round gives a different string: the letter names the thread and the
    // length names the round, from 1000 bytes in round 0 to 2443 in round 39. A mixture of two
    // writes therefore matches none of them.
    auto content = [](int thread, int round) { return std::string(1000 + 37 * round, static_cast<char>('a' + thread)); };
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // `t` is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before those variables end.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                if (!write(dir / ("own" + std::to_string(t)), content(t, round))) ++failures;
                if (!write(dir / "shared", content(t, round))) ++failures;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Each thread runs its rounds in order, so its own file must hold the content of the last
    // round, 39.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(readBytes(dir / ("own" + std::to_string(t))), content(t, kRounds - 1));
    const std::string shared = readBytes(dir / "shared");
    bool whole = false;
    // Which thread writes the shared file last is not fixed, so any of the 4 * 40 = 160 possible
    // contents is accepted.
    for (int t = 0; t < kThreads && !whole; ++t)
        for (int round = 0; round < kRounds && !whole; ++round) whole = shared == content(t, round);
    EXPECT_TRUE(whole) << shared.size() << " bytes that no single write gave";
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"own0", "own1", "own2", "own3", "shared"}));
}

TEST(AtomicWrite, ReplacesALargeFileWithTheNewBytes) {
    // Large targets take another path: their cached pages are dropped first.
    TempDir dir;
    // The old file has 3 MiB and the new content 2 MiB, so a tail left over from the old bytes
    // would show in the comparison.
    writeBytes(dir / "big", patternBytes(3 << 20, 1));
    const std::string replacement = patternBytes(2 << 20, 2);
    ASSERT_EQ(write(dir / "big", replacement).status, cf::WriteResult::Ok);
    EXPECT_TRUE(readBytes(dir / "big") == replacement);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"big"});
}

TEST(AtomicWrite, OwnerOnlyFilesAre0600WhateverTheUmask) {
    TempDir dir;
    // Mask 0 would let group and others in if the mode were 0666. Mask 0277 would cut 0600 down to
    // 0400 if the mask were applied. The first round creates the file, the second replaces it.
    for (mode_t m : {mode_t{0}, mode_t{0277}}) {
        ScopedUmask mask(m);
        ASSERT_EQ(write(dir / "k", "key", cf::Permissions::OwnerOnly).status, cf::WriteResult::Ok);
        EXPECT_EQ(permissionBits(dir / "k"), 0600u);
    }
    ::chmod((dir / "k").c_str(), 0644);
    // Under `LikeFopen` a replaced file keeps its bits, here 0644. `OwnerOnly` must narrow them to
    // 0600 instead.
    ASSERT_EQ(write(dir / "k", "key2", cf::Permissions::OwnerOnly).status, cf::WriteResult::Ok);
    EXPECT_EQ(permissionBits(dir / "k"), 0600u);
    EXPECT_EQ(readBytes(dir / "k"), "key2");
}

TEST(AtomicWrite, AShortWriteLeavesTheTargetAsItWasAndNoTemporaryFile) {
    TempDir dir;
    writeBytes(dir / "target", "the previous content");
    {
        // 10000 bytes do not fit under 4096, so the write fails partway. The block restores the
        // limit before the checks that follow it.
        ScopedFileSizeLimit limit(4096);
        const auto r = write(dir / "target", patternBytes(10000));
        EXPECT_EQ(r.status, cf::WriteResult::WriteFailed);
        EXPECT_EQ(r.error, EFBIG);
        // Without an earlier target, a failed write must not create one: the listing at the end
        // has no "absent".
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
    // Both folders are listed, since a stray temporary file could lie beside the target or, for
    // the path with the trailing slash, inside it.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"folder"});
    EXPECT_TRUE(TempDir::listFolder(dir / "folder").empty());
}

TEST(WholeFileRead, ReadsExactlyTheBytes) {
    TempDir dir;
    writeBytes(dir / "empty", "");
    auto empty = cf::readWholeFile((dir / "empty").c_str());
    EXPECT_EQ(empty.status, cf::ReadResult::Ok);
    EXPECT_EQ(empty.size, 0u);
    // An empty file still yields a buffer, so a null pointer does not stand for "no bytes".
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

    // On Linux a plain open of a folder for reading succeeds, yet the result expected here is
    // `OpenFailed` with EISDIR rather than a later read error.
    auto folder = cf::readWholeFile(dir.path().c_str());
    EXPECT_EQ(folder.status, cf::ReadResult::OpenFailed);
    EXPECT_EQ(folder.error, EISDIR);

    // A pipe has no length.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // On Linux, opening a pipe with O_RDWR does not wait for another party. It also keeps a writer
    // present during the read, so `NoLength` here does not depend on the pipe having none.
    cf::Fd writer(::open((dir / "fifo").c_str(), O_RDWR));
    ASSERT_TRUE(writer);
    EXPECT_EQ(cf::readWholeFile((dir / "fifo").c_str()).status, cf::ReadResult::NoLength);
}

}  // namespace

namespace {

TEST(AtomicWrite, ASymbolicLinkIsReplacedNeverFollowed) {
    // Root replacing a user's "tool.dec -> /usr/bin/passwd" must not make a
    // set-user-ID copy, nor touch the link's target.
    TempDir dir;
    // With this mask a fresh file gets 0644, which differs from the target's 04755, so the bits
    // show that nothing was taken over through the link.
    ScopedUmask mask(022);
    writeBytes(dir / "target", "the target");
    ::chmod((dir / "target").c_str(), 04755);
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "tool.dec").c_str()), 0);
    ASSERT_EQ(write(dir / "tool.dec", "new").status, cf::WriteResult::Ok);
    struct stat st {};
    // `lstat` describes the name itself, where `stat` would follow a link that was still there and
    // report its target.
    ASSERT_EQ(::lstat((dir / "tool.dec").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~cf::currentUmask());
    EXPECT_EQ(readBytes(dir / "tool.dec"), "new");
    EXPECT_EQ(readBytes(dir / "target"), "the target");
    EXPECT_EQ(permissionBits(dir / "target"), 04755u);

    // A dangling link is replaced the same way.
    ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
    ASSERT_EQ(write(dir / "dangling", "x").status, cf::WriteResult::Ok);
    EXPECT_FALSE(exists(dir / "nowhere"));
    EXPECT_EQ(readBytes(dir / "dangling"), "x");
}

TEST(AtomicWrite, AReplacedFileKeepsItsPermissionBitsButNoSpecialBits) {
    TempDir dir;
    // The expected mode is the old one & 0777, with no umask applied: 04755 becomes 0755. Keep {0,
    // 0} last: for a user other than root the loop skips it before the unlink, and the unwritable
    // file would get in the way of a later case.
    const struct {
        mode_t before;
        mode_t after;
    } cases[] = {{04755, 0755}, {02750, 0750}, {01777, 0777}, {06711, 0711}, {0604, 0604}, {0, 0}};
    for (const auto& c : cases) {
        writeBytes(dir / "f", "old");
        ASSERT_EQ(::chmod((dir / "f").c_str(), c.before), 0);
        // As root the write goes through whatever the bits; as a user a file
        // without write permission is refused, which is checked below.
        if (::geteuid() != 0 && !(c.before & 0200)) continue;
        ASSERT_EQ(write(dir / "f", "new").status, cf::WriteResult::Ok) << std::oct << c.before;
        EXPECT_EQ(permissionBits(dir / "f"), c.after) << std::oct << c.before;
        ::unlink((dir / "f").c_str());
    }
}

TEST(AtomicWrite, RefusesATargetTheUserMayNotWriteWithoutOpeningIt) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may write any file";
    TempDir dir;
    // Renaming over a file needs write permission on its folder, not on the file. The refusal
    // therefore has to come from looking at the target's own permissions.
    writeBytes(dir / "ro", "keep");
    ::chmod((dir / "ro").c_str(), 0444);
    const auto r = write(dir / "ro", "new");
    EXPECT_EQ(r.status, cf::WriteResult::OpenFailed);
    EXPECT_EQ(r.error, EACCES);
    EXPECT_EQ(readBytes(dir / "ro"), "keep");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"ro"});
}

TEST(AtomicWrite, AFifoInTheTargetsPlaceIsReplacedWithoutWaitingForAReader) {
    TempDir dir;
    // Opening a pipe for writing normally blocks until a reader comes, so a write that opened the
    // target that way would hang this test.
    ASSERT_EQ(::mkfifo((dir / "out").c_str(), 0600), 0);
    ASSERT_EQ(write(dir / "out", "bytes").status, cf::WriteResult::Ok);
    EXPECT_EQ(readBytes(dir / "out"), "bytes");
}

TEST(WholeFileRead, TheBytesAreFollowedByOneZeroByteThatIsNotCounted) {
    // jsoncpp may read one byte past the text it is given: key files end in
    // "\r" must not send it past the buffer.
    TempDir dir;
    writeBytes(dir / "cr", "\r");
    const auto r = cf::readWholeFile((dir / "cr").c_str());
    ASSERT_EQ(r.status, cf::ReadResult::Ok);
    ASSERT_EQ(r.size, 1u);
    EXPECT_EQ(r.data.get()[0], '\r');
    // The buffer holds at least `size` + 1 bytes, which makes index 1 valid although `size` is 1.
    EXPECT_EQ(r.data.get()[1], 0);
}

TEST(WholeFileRead, FilesWhoseSizeReadsZeroAreReadToTheirEnd) {
    // /proc files report a size of 0 and hold text.
    struct stat st {};
    ASSERT_EQ(::stat("/proc/version", &st), 0);
    ASSERT_EQ(st.st_size, 0);
    const auto r = cf::readWholeFile("/proc/version");
    ASSERT_EQ(r.status, cf::ReadResult::Ok);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r.data.get()), r.size), readBytes("/proc/version"));
    // Guards against both readers agreeing on an empty result.
    EXPECT_GT(r.size, 10u);

    // Longer than the first buffer, and over a limit.
    const auto big = cf::readWholeFile("/proc/kallsyms");
    ASSERT_EQ(big.status, cf::ReadResult::Ok);
    // 1 << 17 is 131072 bytes, so this check also establishes that the limit of 100000 below is
    // really exceeded.
    EXPECT_GT(big.size, std::uint64_t{1} << 17);
    EXPECT_EQ(cf::readWholeFile("/proc/kallsyms", 100000).status, cf::ReadResult::TooLarge);
}

TEST(WholeFileRead, AFileThatDeliversFewerBytesThanItsSizeIsAShortRead) {
    // sysfs reports 4096 bytes for files that hold a few.
    const char* path = "/sys/devices/system/cpu/online";
    struct stat st {};
    // The test needs a reported size strictly above the bytes delivered. Where the file is absent
    // or its size is honest, there is no short read to provoke.
    if (::stat(path, &st) != 0 || st.st_size <= static_cast<off_t>(readBytes(path).size()))
        GTEST_SKIP() << path << " does not overstate its size here";
    EXPECT_EQ(cf::readWholeFile(path).status, cf::ReadResult::ShortRead);
}

TEST(WholeFileRead, APipeWithoutAWriterIsRefusedWithoutWaiting) {
    TempDir dir;
    // Unlike the pipe in the `Failures` test, this one has no writer at all, so a blocking open
    // for reading would never return.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(cf::readWholeFile((dir / "fifo").c_str()).status, cf::ReadResult::NoLength);
}

// The order of a write's calls, traced in the probe (tests/fault/probe.cpp,
// which calls the library directly): the data flushed before the file has
// a name, and the folder after the rename (the order oracle's rules); and
// the file flushed again once it has its name, before the folder: where the
// metadata is not journaled, the check at boot clears a file that was
// linked in from O_TMPFILE and flushed only before the link.
TEST(AtomicWrite, FlushesTheDataBeforeTheNameTheFileAgainAfterItAndThenTheFolder) {
    for (const bool replacing : {false, true}) {
        SCOPED_TRACE(replacing ? "over a file" : "a new file");
        TempDir dir;
        if (replacing) writeBytes(dir / "t", "old");
        const auto r = fault::runTraced(PROBE_PATH, {"atomic:t:new bytes"}, dir.path());
        ASSERT_EQ(r.out, "atomic 0\n") << r.err;
        EXPECT_EQ(readBytes(dir / "t"), "new bytes");
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"t"});
        ASSERT_GT(order::nameChanges(r.trace), 0) << r.trace;
        EXPECT_EQ(order::violations(r.trace, order::Ended::ByItself), "") << r.trace;

        const std::vector<order::Call> calls = order::parse(r.trace);
        const auto first = [&](std::size_t from, const auto& is) {
            for (std::size_t i = from; i < calls.size(); ++i)
                if (calls[i].ok && is(calls[i])) return i;
            return calls.size();
        };
        const std::size_t moved = first(0, [](const order::Call& c) {
            return c.call.rfind("rename", 0) == 0 && c.name2 == "t";
        });
        ASSERT_LT(moved, calls.size()) << "no rename onto the target:\n" << r.trace;
        const unsigned long long file = calls[moved].at;
        const std::size_t named = first(0, [&](const order::Call& c) {
            return (c.call == "linkat" && c.at == file) ||
                   ((c.call == "open" || c.call == "openat") && (c.flags & O_CREAT) && c.file == file);
        });
        const std::size_t flushedAgain = first(named + 1, [&](const order::Call& c) {
            return c.call == "fsync" && c.type == 'f' && c.file == file;
        });
        EXPECT_LT(flushedAgain, calls.size()) << "the file was not flushed once it had its name:\n" << r.trace;
        const std::size_t folderFlushed = first(std::max(moved, flushedAgain) + 1, [](const order::Call& c) {
            return c.call == "fsync" && c.type == 'd';
        });
        EXPECT_LT(folderFlushed, calls.size()) << "the folder was not flushed after the file:\n" << r.trace;
    }
}

// What the target may change into between the check and the move: what the
// write may not replace.
struct Swap {
    const char* what;
    bool needsOrdinaryUser;          // root may write any file
    void (*make)(const std::string&);  // puts it at the path
    void (*expect)(const std::string&);
};

void PrintTo(const Swap& swap, std::ostream* out) { *out << swap.what; }

class AtomicWriteRace : public ::testing::TestWithParam<Swap> {};

// The target changes while the probe is stopped right before the exchange
// of names: what the exchange brings out is checked again, and put back.
// The write is refused, the target holds what came in its place, and
// nothing is left beside it.
TEST_P(AtomicWriteRace, ATargetSwappedBeforeTheExchangeForWhatMayNotBeReplacedComesBack) {
    const Swap& swap = GetParam();
    if (swap.needsOrdinaryUser && ::geteuid() == 0) GTEST_SKIP() << "root may write any file";
    TempDir dir;
    writeBytes(dir / "t", "old");
    // The probe holds SIGTERM back, so that the signal that ends the pause
    // does not end the probe once the write lets it through.
    const auto r = fault::runWithPause(PROBE_PATH, {"block", "atomic:t:new"}, dir.path(), "renameat2@t:1", SIGTERM,
                                       [&](pid_t) {
                                           ASSERT_EQ(::rename((dir / "t").c_str(), (dir / "aside").c_str()), 0);
                                           swap.make(dir / "t");
                                       });
    ASSERT_TRUE(r.paused) << r.out << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("block 0\natomic -1 ", 0), 0u) << r.out;
    swap.expect(dir / "t");
    EXPECT_EQ(readBytes(dir / "aside"), "old");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"aside", "t"}));
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, AtomicWriteRace,
    ::testing::Values(
        Swap{"Folder", false, [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); },
             [](const std::string& path) {
                 struct stat st {};
                 ASSERT_EQ(::lstat(path.c_str(), &st), 0);
                 EXPECT_TRUE(S_ISDIR(st.st_mode));
                 EXPECT_TRUE(TempDir::listFolder(path).empty());
             }},
        Swap{"ReadOnlyFile", true,
             [](const std::string& path) {
                 writeBytes(path, "theirs");
                 ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
             },
             [](const std::string& path) {
                 EXPECT_EQ(readBytes(path), "theirs");
                 struct stat st {};
                 ASSERT_EQ(::lstat(path.c_str(), &st), 0);
                 EXPECT_EQ(st.st_mode & 0777, 0400u);
             }}),
    [](const ::testing::TestParamInfo<Swap>& info) { return std::string(info.param.what); });

}  // namespace
