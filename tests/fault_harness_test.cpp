// SPDX-License-Identifier: MIT
// Tests of the fault library and its driver: the probe program makes the
// calls named on its command line and prints what each returned, so each
// case states the probe's whole output under one fault. Last, the real
// programs under the library, to show that their calls reach it.
#include <csignal>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault/fault.hpp"
#include "support.hpp"

namespace {

using testing_support::exists;
using testing_support::permissionBits;
using testing_support::readBytes;
using testing_support::TempDir;
using Steps = std::vector<std::string>;

// Every case starts in a fresh folder holding "f": six bytes, mode 0644.
void standardFolder(const TempDir& dir) {
    testing_support::writeBytes(dir / "f", "abcdef");
    ASSERT_EQ(::chmod((dir / "f").c_str(), 0644), 0);
}

struct Case {
    std::string fault;  // function:N:action
    Steps steps;
    std::string out;
    bool injected = true;
    std::function<void(const TempDir&)> after = nullptr;  // checks on the folder
};

// The counts of the file calls alone. Where allocations are counted, those
// of every run include the probe's start-up and exit, which are not the
// cases' business.
std::map<std::string, int> fileCalls(std::map<std::string, int> counts) {
    for (auto it = counts.begin(); it != counts.end();) it = fault::isAllocation(it->first) ? counts.erase(it) : ++it;
    return counts;
}

void check(const Case& c) {
    SCOPED_TRACE(c.fault);
    TempDir dir;
    standardFolder(dir);
    const auto r = fault::runWithFault(PROBE_PATH, c.steps, dir.path(), c.fault);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.injected, c.injected);
    if (c.after) c.after(dir);
}

TEST(Counting, CountsEachCallUnderOneNamePerFunction) {
    const struct {
        std::string name;
        Steps steps;
        std::map<std::string, int> counts;
    } cases[] = {
        {"every function, and the 64-bit and O_TMPFILE forms",
         {"create:a", "write:0123456789", "fchmod:600", "fstat", "fstat64", "lseek:0", "lseek64:0", "read:4",
          "pread:2:1", "pread64:2:1", "flock", "ftruncate:8", "ftruncate64:6", "close", "open:a", "open64:a",
          "openat:a", "openat64:a", "fstatat:a", "fstatat64:a", "faccessat:a", "tmpfile", "linkat:b",
          "renameat2:b:c", "renameat:c:d", "rename:d:e", "unlinkat:e", "getrandom:8", "getentropy:8", "close"},
         {{"open", 3}, {"openat", 3}, {"read", 1}, {"pread", 2}, {"write", 1}, {"close", 2},
          {"fstat", 2}, {"fstatat", 2}, {"lseek", 2}, {"linkat", 1}, {"rename", 1}, {"renameat", 1},
          {"renameat2", 1}, {"fchmod", 1}, {"unlinkat", 1}, {"flock", 1}, {"getrandom", 1},
          {"faccessat", 1}, {"ftruncate", 2}, {"getentropy", 1}}},
        {"the entry points of _FORTIFY_SOURCE builds",
         {"open_2:f", "open64_2:f", "openat_2:f", "openat64_2:f", "read_chk:2", "pread_chk:2:1",
          "pread64_chk:2:1"},
         {{"open", 2}, {"openat", 2}, {"read", 1}, {"pread", 2}}},
        // Also: nothing else in the process (start-up, stdio, exit) is counted.
        {"functions never called are left out", {"getrandom:4", "getrandom:4"}, {{"getrandom", 2}}},
        {"a call that fails is counted", {"open:missing"}, {{"open", 1}}},
        {"the flushes", {"create:a", "write:0123456789", "sync_file_range:0:10", "fdatasync", "fsync", "syncfs",
                         "fdatasync", "close"},
         {{"open", 1}, {"write", 1}, {"sync_file_range", 1}, {"fdatasync", 2}, {"fsync", 1}, {"syncfs", 1},
          {"close", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        standardFolder(dir);
        EXPECT_EQ(fileCalls(fault::countCalls(PROBE_PATH, c.steps, dir.path())), c.counts);
    }
}

TEST(Counting, ExtraSetupRunsBeforeTheProgram) {
    TempDir dir;
    // The probe creates with O_EXCL: its creates fail only if the set-up
    // step ran before the program did.
    const std::string path = dir / "g";
    const auto counts = fault::countCalls(PROBE_PATH, {"create:g", "create:g"}, dir.path(),
                                          [path] { testing_support::writeBytes(path, "x"); });
    EXPECT_EQ(fileCalls(counts), (std::map<std::string, int>{{"open", 2}}));
    EXPECT_EQ(readBytes(dir / "g"), "x");
}

TEST(Faults, TheNthCallFailsWithTheErrnoAndHasNoEffect) {
    const auto absent = [](std::vector<std::string> names) {
        return [names](const TempDir& dir) {
            for (const auto& n : names) EXPECT_FALSE(exists(dir / n)) << n;
        };
    };
    const Case cases[] = {
        {"open:2:ENOENT", {"open:f", "open64:f", "open:f"}, "open ok\nopen64 -1 ENOENT\nopen ok\n"},
        {"open:1:EMFILE", {"create:g"}, "create -1 EMFILE\n", true, absent({"g"})},
        {"openat:1:EACCES", {"openat64:f", "openat:f"}, "openat64 -1 EACCES\nopenat ok\n"},
        {"open:1:EACCES", {"open_2:f", "open64_2:f"}, "open_2 -1 EACCES\nopen64_2 ok\n"},
        {"openat:2:EACCES", {"openat_2:f", "openat64_2:f"}, "openat_2 ok\nopenat64_2 -1 EACCES\n"},
        {"write:2:ENOSPC", {"create:g", "write:ab", "write:cd", "write:ef"},
         "create ok\nwrite 2\nwrite -1 ENOSPC\nwrite 2\n", true,
         [](const TempDir& dir) { EXPECT_EQ(readBytes(dir / "g"), "abef"); }},
        // The file position stays where it was: the real read never ran.
        {"read:1:EIO", {"open:f", "read:3", "read:3"}, "open ok\nread -1 EIO\nread 3 [abc]\n"},
        {"pread:1:EINTR", {"open:f", "pread64:2:1", "pread:2:1"}, "open ok\npread64 -1 EINTR\npread 2 [bc]\n"},
        {"lseek:2:ESPIPE", {"open:f", "lseek:1", "lseek64:2", "read:1"},
         "open ok\nlseek 1\nlseek64 -1 ESPIPE\nread 1 [b]\n"},
        {"fstat:1:EBADF", {"open:f", "fstat64", "fstat"}, "open ok\nfstat64 -1 EBADF\nfstat 0 size=6\n"},
        {"newfstatat:1:ENOENT", {"fstatat64:f", "fstatat:f"}, "fstatat64 -1 ENOENT\nfstatat 0 size=6\n"},
        // The second link shows that O_TMPFILE's mode argument got through.
        {"linkat:1:EXDEV", {"tmpfile", "linkat:l", "linkat:m"}, "tmpfile ok\nlinkat -1 EXDEV\nlinkat 0\n", true,
         [absent](const TempDir& dir) {
             absent({"l"})(dir);
             ASSERT_TRUE(exists(dir / "m"));
             EXPECT_EQ(permissionBits(dir / "m"), 0604u);
         }},
        {"rename:1:EXDEV", {"rename:f:g", "rename:f:h"}, "rename -1 EXDEV\nrename 0\n", true, absent({"f", "g"})},
        {"renameat:1:EPERM", {"renameat:f:g"}, "renameat -1 EPERM\n", true,
         [](const TempDir& dir) {
             EXPECT_TRUE(exists(dir / "f"));
             EXPECT_FALSE(exists(dir / "g"));
         }},
        {"renameat2:1:EEXIST", {"renameat2:f:g", "renameat2:f:h"}, "renameat2 -1 EEXIST\nrenameat2 0\n", true,
         absent({"f", "g"})},
        {"fchmod:1:EPERM", {"open:f", "fchmod:600"}, "open ok\nfchmod -1 EPERM\n", true,
         [](const TempDir& dir) { EXPECT_EQ(permissionBits(dir / "f"), 0644u); }},
        {"unlinkat:1:EROFS", {"unlinkat:f"}, "unlinkat -1 EROFS\n", true,
         [](const TempDir& dir) { EXPECT_TRUE(exists(dir / "f")); }},
        {"flock:1:ENOLCK", {"open:f", "flock", "flock"}, "open ok\nflock -1 ENOLCK\nflock 0\n"},
        {"getrandom:2:EAGAIN", {"getrandom:8", "getrandom:8", "getrandom:8"},
         "getrandom 8\ngetrandom -1 EAGAIN\ngetrandom 8\n"},
        {"faccessat:1:EACCES", {"faccessat:f", "faccessat:f"}, "faccessat -1 EACCES\nfaccessat 0\n"},
        {"getentropy:2:EIO", {"getentropy:8", "getentropy:8", "getentropy:8"},
         "getentropy 0\ngetentropy -1 EIO\ngetentropy 0\n"},
        {"ftruncate:1:EFBIG", {"open:f", "ftruncate64:2", "ftruncate:1", "fstat"},
         "open ok\nftruncate64 -1 EFBIG\nftruncate 0\nfstat 0 size=1\n"},
        // Linux releases the descriptor even when close fails.
        {"close:1:EIO", {"open:f", "close", "fdopen"}, "open ok\nclose -1 EIO\nfdopen no\n"},
        {"fsync:2:EIO", {"open:f", "fsync", "fsync", "fsync"}, "open ok\nfsync 0\nfsync -1 EIO\nfsync 0\n"},
        {"fdatasync:1:EIO", {"open:f", "fsync", "fdatasync", "fdatasync"},
         "open ok\nfsync 0\nfdatasync -1 EIO\nfdatasync 0\n"},
        {"sync_file_range:1:EIO", {"open:f", "sync_file_range:0:6", "sync_file_range:0:6"},
         "open ok\nsync_file_range -1 EIO\nsync_file_range 0\n"},
        {"syncfs:1:EROFS", {"open:f", "syncfs", "fdatasync"}, "open ok\nsyncfs -1 EROFS\nfdatasync 0\n"},
        // What another run's lock gives a non-blocking request.
        {"flock:1:EAGAIN", {"open:f", "flock"}, "open ok\nflock -1 EAGAIN\n"},
        // Picked by a name: only the calls that name that entry count, by
        // either of their paths, and by the last part of a path.
        {"linkat@m:1:EXDEV", {"tmpfile", "linkat:l", "linkat:m", "linkat:m"},
         "tmpfile ok\nlinkat 0\nlinkat -1 EXDEV\nlinkat 0\n", true,
         [](const TempDir& dir) { EXPECT_EQ(dir.entries(), (std::vector<std::string>{"f", "l", "m"})); }},
        {"renameat2@g:2:EXDEV", {"renameat2:f:g", "renameat2:g:h", "renameat2:h:g"},
         "renameat2 0\nrenameat2 -1 EXDEV\nrenameat2 -1 ENOENT\n", true,
         [](const TempDir& dir) { EXPECT_EQ(dir.entries(), std::vector<std::string>{"g"}); }},
        {"fstatat@f:2:ENOENT", {"fstatat:g", "fstatat:f", "fstatat:./f", "fstatat:f"},
         "fstatat -1 ENOENT\nfstatat 0 size=6\nfstatat -1 ENOENT\nfstatat 0 size=6\n"},
        {"unlinkat@f:2:EROFS", {"unlinkat:f"}, "unlinkat 0\n", false},
        // A file system without user attributes, as the programs see one.
        {"fsetxattr:1:ENOTSUP", {"open:f", "fsetxattr:a", "fsetxattr:b", "fgetxattr"},
         "open ok\nfsetxattr -1 EOPNOTSUPP\nfsetxattr 0\nfgetxattr 1 [b]\n"},
        {"fgetxattr:2:EIO", {"open:f", "fsetxattr:c", "fgetxattr", "fgetxattr", "getxattr:f", "lgetxattr:f"},
         "open ok\nfsetxattr 0\nfgetxattr 1 [c]\nfgetxattr -1 EIO\ngetxattr 1 [c]\nlgetxattr 1 [c]\n"},
        {"getxattr:1:ENODATA", {"open:f", "fsetxattr:d", "getxattr:f", "lgetxattr:f"},
         "open ok\nfsetxattr 0\ngetxattr -1 ENODATA\nlgetxattr 1 [d]\n"},
        {"lgetxattr:1:ERANGE", {"open:f", "fsetxattr:e", "lgetxattr:f", "getxattr:f"},
         "open ok\nfsetxattr 0\nlgetxattr -1 ERANGE\ngetxattr 1 [e]\n"},
    };
    for (const auto& c : cases) check(c);
}

TEST(Faults, EachErrnoNameGivesItsErrno) {
    for (const char* name : {"EIO", "ENOSPC", "EINTR", "EACCES", "EPERM", "EMFILE", "ENOENT", "EEXIST", "EINVAL",
                             "EXDEV", "EOPNOTSUPP", "ENOSYS", "EAGAIN", "ENOLCK", "EBADF", "EROFS", "EFBIG",
                             "ESPIPE", "ENOMEM", "EDQUOT", "ENODATA", "ERANGE"})
        check({std::string("getrandom:1:") + name, {"getrandom:4"}, std::string("getrandom -1 ") + name + "\n"});
}

TEST(Faults, ShortAndEmptyReadsAndWrites) {
    const auto holds = [](std::string bytes) {
        return [bytes](const TempDir& dir) { EXPECT_EQ(readBytes(dir / "g"), bytes); };
    };
    const Case cases[] = {
        {"read:1:short", {"open:f", "read:6", "read:6"}, "open ok\nread 3 [abc]\nread 3 [def]\n"},
        {"read:1:zero", {"open:f", "read:6", "read:6"}, "open ok\nread 0 []\nread 6 [abcdef]\n"},
        {"pread:1:short", {"open:f", "pread64:4:1"}, "open ok\npread64 2 [bc]\n"},
        {"pread:1:zero", {"open:f", "pread:4:1"}, "open ok\npread 0 []\n"},
        {"read:1:short", {"open:f", "read_chk:6"}, "open ok\nread_chk 3 [abc]\n"},
        {"pread:2:short", {"open:f", "pread_chk:4:0", "pread64_chk:4:0"},
         "open ok\npread_chk 4 [abcd]\npread64_chk 2 [ab]\n"},
        {"write:1:short", {"create:g", "write:abcdef"}, "create ok\nwrite 3\n", true, holds("abc")},
        {"write:1:zero", {"create:g", "write:abcdef"}, "create ok\nwrite 0\n", true, holds("")},
        // Nothing to shorten in one byte, and nothing short about an open:
        // these run unchanged, and the log says no fault took effect.
        {"read:1:short", {"open:f", "read:1"}, "open ok\nread 1 [a]\n", false},
        {"open:1:short", {"open:f", "read:6"}, "open ok\nread 6 [abcdef]\n", false},
        {"fstat:1:zero", {"open:f", "fstat"}, "open ok\nfstat 0 size=6\n", false},
    };
    for (const auto& c : cases) check(c);
}

TEST(Faults, AMalformedFaultStopsTheProgramBeforeItRuns) {
    std::vector<std::string> malformed = {"read", "read:1", "read:1:", "read:0:EIO", "read:x:EIO", "read:1x:EIO",
                                          ":1:EIO", "stat:1:EIO", "read:1:EWHAT", "read:1:eio", "read:1:KILL",
                                          "fsync:1:killed", "read@f:1:EIO", "linkat@:1:EIO", "linkat@a/b:1:EIO"};
    // Where allocations are not counted, a fault cannot name one.
    if (!fault::kAllocationsCounted) malformed.push_back("malloc:1:ENOMEM");
    for (const auto& fault : malformed) {
        const char* const malformed = fault.c_str();
        SCOPED_TRACE(malformed);
        TempDir dir;
        const auto r = fault::runWithFault(PROBE_PATH, {"create:g"}, dir.path(), malformed);
        EXPECT_EQ(r.status, 125);
        EXPECT_NE(r.err.find("cipherfile_inject: "), std::string::npos) << r.err;
        EXPECT_FALSE(r.injected);
        EXPECT_FALSE(exists(dir / "g"));
    }
}

TEST(Kill, TheNthCallKillsTheProcessBeforeItIsMade) {
    const struct {
        std::string fault;
        Steps steps;
        int status;
        std::string g;  // what file g holds afterwards, or "absent"
    } cases[] = {
        {"write:2:kill", {"create:g", "write:ab", "write:cd", "write:ef"}, 128 + SIGKILL, "ab"},
        // Nothing is named: the link never happened.
        {"linkat:1:kill", {"tmpfile", "write:ab", "linkat:g"}, 128 + SIGKILL, "absent"},
        {"fdatasync:1:kill", {"create:g", "write:ab", "fdatasync", "write:cd"}, 128 + SIGKILL, "ab"},
        {"flock:2:kill", {"create:g", "flock", "write:ab", "flock", "write:cd"}, 128 + SIGKILL, "ab"},
        // A kill that is never reached changes nothing.
        {"fsync:1:kill", {"create:g", "write:ab"}, 0, "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        TempDir dir;
        const auto r = fault::runWithFault(PROBE_PATH, c.steps, dir.path(), c.fault);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.injected, c.status != 0);
        EXPECT_EQ(exists(dir / "g") ? readBytes(dir / "g") : "absent", c.g);
    }
}

// The probe allocates nothing between its steps, so the allocations of a
// run beyond those of a run without steps are its steps'; the Nth of them
// is the call after the start-up's.
TEST(Allocations, AreCountedAndTheNthFailsWithNull) {
    if (!fault::kAllocationsCounted) GTEST_SKIP() << "allocations are not counted under AddressSanitizer";
    TempDir dir;
    const auto base = fault::countCalls(PROBE_PATH, {}, dir.path());
    ASSERT_GT(base.count("malloc"), 0u) << "start-up allocates";
    const auto after = [&](const std::string& function) {
        return base.count(function) ? base.at(function) : 0;
    };
    {
        const Steps steps = {"malloc:8", "calloc:2:4", "realloc:64", "malloc:100", "realloc:8", "fsync"};
        auto counts = fault::countCalls(PROBE_PATH, steps, dir.path());
        for (const char* function : {"malloc", "calloc", "realloc"}) counts[function] -= after(function);
        EXPECT_EQ(counts, (std::map<std::string, int>{{"malloc", 2}, {"calloc", 1}, {"realloc", 2}, {"fsync", 1}}));
    }
    const auto nth = [&](const std::string& function, int n) {
        return function + ":" + std::to_string(after(function) + n) + ":ENOMEM";
    };
    const Case cases[] = {
        {nth("malloc", 2), {"malloc:8", "malloc:8", "malloc:8"}, "malloc ok\nmalloc null ENOMEM\nmalloc ok\n"},
        {nth("calloc", 1), {"calloc:4:4", "calloc:4:4"}, "calloc null ENOMEM\ncalloc ok\n"},
        // A failed realloc keeps the block: the next one resizes it.
        {nth("realloc", 2), {"realloc:8", "realloc:16", "realloc:32"},
         "realloc ok\nrealloc null ENOMEM\nrealloc ok\n"},
        {nth("malloc", 3), {"malloc:8"}, "malloc ok\n", false},
    };
    for (const auto& c : cases) check(c);
    // And a kill at an allocation, as at any other call.
    const auto r = fault::runWithFault(PROBE_PATH, {"create:g", "write:ab", "malloc:8", "write:cd"}, dir.path(),
                                       "malloc:" + std::to_string(after("malloc") + 1) + ":kill");
    EXPECT_EQ(r.status, 128 + SIGKILL);
    EXPECT_EQ(readBytes(dir / "g"), "ab");
}

TEST(Pause, StopsAtTheNthCallUntilASignal) {
    const struct {
        std::string name;
        std::string where;
        int signal;
        Steps steps;
        int status;
        bool paused;
        std::string g;  // what file g holds afterwards
        std::string out;  // checked where the probe got to flush it
    } cases[] = {
        {"killed at its pause, before the write", "write:1", SIGTERM, {"create:g", "write:abc"}, 128 + SIGTERM,
         true, "", ""},
        {"the first write done, the second not", "write:2", SIGINT, {"create:g", "write:ab", "write:cd"},
         128 + SIGINT, true, "ab", ""},
        // A blocked signal stays pending: the pause ends, the write runs, and
        // the signal kills once unblocked.
        {"a blocked signal ends the pause", "write:1", SIGTERM, {"block", "create:g", "write:abc", "unblock"},
         128 + SIGTERM, true, "abc", "block 0\ncreate ok\nwrite 3\n"},
        {"never reached", "getrandom:1", SIGTERM, {"create:g", "write:abc"}, 0, false, "abc",
         "create ok\nwrite 3\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto r = fault::runWithPause(PROBE_PATH, c.steps, dir.path(), c.where, c.signal);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.paused, c.paused);
        EXPECT_EQ(r.injected, c.paused);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(readBytes(dir / "g"), c.g);
    }
}

// Fast time: sleeps of 100 s and 50 s last a thousandth of that (a real one
// would meet the alarm at 60 s), and the monotonic clock is as far on after
// them as after real ones.
TEST(Clock, FastTimeCutsTheSleepsAndRunsTheClockOnByThem) {
    TempDir dir;
    const auto alarm = [] { ::alarm(60); };
    const auto fast = testing_support::run(PROBE_PATH, {"sleep:100000", "clock", "sleep:50000", "clock"},
                                           fault::withFastClock(dir.path(), alarm));
    ASSERT_EQ(fast.status, 0) << fast.err;
    std::istringstream lines(fast.out);
    std::string step;
    std::vector<long long> readings;
    for (long long value; lines >> step >> value;)
        if (step == "clock") readings.push_back(value);
    ASSERT_EQ(readings.size(), 2u) << fast.out;
    EXPECT_GE(readings[0], 100000);
    EXPECT_GE(readings[1], 150000);
}

// The programs link libc dynamically (in every build flavour), so their
// file calls reach the preloaded library. Their exact counts are theirs to
// change; that each kind of call is seen, and that a fault reaches them, is
// what the harness needs.
TEST(RealPrograms, TheirCallsReachTheLibrary) {
    const std::string plain = testing_support::patternBytes(100);
    const struct {
        std::string program;
        Steps args;
        std::string output;  // a file the run writes, checked against `plain`
    } cases[] = {
        {ROUNDTRIP_PATH, {"report.pdf"}, "report.dec"},
        {ENCIPHER_PATH, {"report.pdf"}, "report.key"},
        {DECRYPT_PATH, {"report.enc", "report.key"}, "report.dec"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        // A folder as the program expects it: the input, or for Decrypt what
        // Encipher made of it.
        const auto prepare = [&](const TempDir& dir) {
            testing_support::writeBytes(dir / "report.pdf", plain);
            if (c.program != DECRYPT_PATH) return;
            testing_support::RunOptions here;
            here.cwd = dir.path();
            ASSERT_EQ(testing_support::run(ENCIPHER_PATH, {"report.pdf"}, here).status, 0);
            ::unlink((dir / "report.pdf").c_str());
        };
        {
            TempDir dir;
            prepare(dir);
            auto counts = fault::countCalls(c.program, c.args, dir.path());
            if (fault::kAllocationsCounted) {
                EXPECT_GT(counts["malloc"], 0);
            }
            EXPECT_GT(counts["open"] + counts["openat"], 0);
            EXPECT_GT(counts["read"], 0);
            EXPECT_GT(counts["write"], 0);
            EXPECT_GT(counts["close"], 0);
            // The library lets the calls through unchanged.
            ASSERT_TRUE(exists(dir / c.output));
            if (c.output != "report.key") {
                EXPECT_TRUE(readBytes(dir / c.output) == plain);
            }
        }
        {
            // And the program's first write is one that a fault can hit.
            TempDir dir;
            prepare(dir);
            EXPECT_TRUE(fault::runWithFault(c.program, c.args, dir.path(), "write:1:EIO").injected);
        }
    }
}

}  // namespace
