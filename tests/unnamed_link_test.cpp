// SPDX-License-Identifier: MIT
// The programs as an ordinary user runs them: linkat with AT_EMPTY_PATH
// needs CAP_DAC_READ_SEARCH, and without it the kernel answers ENOENT, so
// every unnamed file (the journal, each output) takes its name through its
// /proc/self/fd path instead. Played on the tests' file system by a layer
// that refuses the one call, so that it runs for root as well.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli.hpp"
#include "inprocess.hpp"
#include "order.hpp"
#include "support.hpp"
#include "tool/fs.hpp"

namespace cf = cipherfile;
using testing_support::exists;
using testing_support::patternBytes;
using testing_support::readBytes;
using testing_support::TempDir;
using testing_support::writeBytes;

namespace {

// linkat(fd, "", ..., AT_EMPTY_PATH) refused as for a caller without
// CAP_DAC_READ_SEARCH; every other call is the real one. Counts both kinds
// of link.
class WithoutLinkPrivilege final : public cf::fs::FileSystem {
public:
    int linkAt(int fromDir, const char* from, int toDir, const char* to, int flags) noexcept override {
        if (flags & AT_EMPTY_PATH) {
            ++refused;
            errno = ENOENT;
            return -1;
        }
        const int r = cf::fs::FileSystem::linkAt(fromDir, from, toDir, to, flags);
        if (r == 0 && std::string(from).rfind("/proc/self/fd/", 0) == 0) ++throughProc;
        return r;
    }
    std::atomic<int> refused{0}, throughProc{0};
};

struct Program {
    const char* name;
    std::function<void(const TempDir&)> run;
    int outputs;  // each takes its name by a link, and so does the journal
};

const std::string kPlain = patternBytes(100000 + 5, 7);

const Program kPrograms[] = {
    {"Encipher", [](const TempDir& dir) { inprocess::encipher(dir / "r.pdf"); }, 2},
    {"Decrypt", [](const TempDir& dir) { inprocess::decryptRun(dir / "r.enc", dir / "r.key"); }, 1},
    {"roundtrip", [](const TempDir& dir) { inprocess::roundtrip(dir / "r.pdf"); }, 2},
};

// Runs the program's steps in a child of the tests, since a failure ends
// the process, with the layer installed there. What it printed goes to
// `log`; its exit status comes back, 3 when the layer saw no link through
// /proc for each output and the journal.
int runWithoutLinkPrivilege(const Program& p, const TempDir& dir, const std::string& log) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        WithoutLinkPrivilege layer;
        cf::fs::install(&layer);
        p.run(dir);
        cf::fs::install(nullptr);
        std::fflush(stdout);
        std::fprintf(stderr, "\nlinks refused %d, through /proc %d\n", layer.refused.load(), layer.throughProc.load());
        std::fflush(stderr);
        const bool fellBack = layer.refused > 0 && layer.throughProc >= p.outputs + 1;
        ::_exit(testing::Test::HasFailure() ? 2 : fellBack ? 0 : 3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(UnnamedFiles, WithoutThePrivilegeOfLinkingByDescriptorEveryOutputIsPlacedWhole) {
    for (const Program& p : kPrograms)
        for (const bool earlier : {false, true}) {
            SCOPED_TRACE(std::string(p.name) + (earlier ? " over earlier outputs" : " in a fresh folder"));
            TempDir dir, logs;
            writeBytes(dir / "r.pdf", kPlain);
            // Decrypt's pair; and earlier outputs, of another plaintext, that
            // the run replaces (each swapped in under a hidden name first).
            const std::string name = p.name;
            if (name == "Decrypt" || earlier) {
                writeBytes(dir / "r.pdf", earlier ? patternBytes(2000, 3) : kPlain);
                testing::internal::CaptureStdout();
                testing::internal::CaptureStderr();
                if (name == "roundtrip") inprocess::roundtrip(dir / "r.pdf");
                else inprocess::encipher(dir / "r.pdf");
                if (name == "Decrypt" && earlier) {
                    inprocess::decryptRun(dir / "r.enc", dir / "r.key");
                    writeBytes(dir / "r.pdf", kPlain);
                    inprocess::encipher(dir / "r.pdf");
                }
                testing::internal::GetCapturedStdout();
                testing::internal::GetCapturedStderr();
                writeBytes(dir / "r.pdf", kPlain);
            }
            const std::string log = logs / "output";
            EXPECT_EQ(runWithoutLinkPrivilege(p, dir, log), 0) << readBytes(log);
            if (name == "Encipher") {
                EXPECT_TRUE(cli::decryptPair(dir / "r.enc", dir / "r.key") == kPlain) << "the pair does not decrypt to the input";
            } else {
                ASSERT_TRUE(exists(dir / "r.dec"));
                EXPECT_TRUE(readBytes(dir / "r.dec") == kPlain) << "the plaintext is not the input";
            }
            if (name == "roundtrip") {
                ASSERT_TRUE(exists(dir / "r.enc"));
                EXPECT_EQ(readBytes(dir / "r.enc").size(), (kPlain.size() / 16 + 1) * 16);
            }
            EXPECT_TRUE(readBytes(dir / "r.pdf") == kPlain) << "the input changed";
            for (const auto& entry : dir.entries()) EXPECT_FALSE(order::isHidden(entry)) << entry;
        }
}

}  // namespace
