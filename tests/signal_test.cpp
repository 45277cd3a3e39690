// SPDX-License-Identifier: MIT
// Signals that end a process, sent to a run stopped in its pass, in
// roundtrip's read-back or in a commit: the run dies of that very signal
// with every file as before (or all new, once its last names are
// changing) and nothing hidden left; the same signals ignored by the
// caller change nothing. And the staged files of the fallback for file
// systems without unnamed files: private, and gone after a signal.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crash.hpp"

using crash::Files;
using crash::Paused;
using crash::Scenario;
using testing_support::TempDir;

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Where the scenario's run is stopped: at a quarter, half and three
// quarters of its reads (its pass, and roundtrip's read-back), and at every
// linkat and renameat2 (its commits).
std::vector<std::string> pausePoints(const Scenario& s, const Files& files) {
    TempDir counted;
    crash::lay(counted.path(), files);
    const auto counts = crash::countCalls(s.program, s.args, counted.path());
    auto count = [&counts](const char* f) { return counts.count(f) ? counts.at(f) : 0; };
    std::vector<std::string> points;
    for (int quarter = 1; quarter <= 3; ++quarter)
        points.push_back(crash::where("read", std::max(1, count("read") * quarter / 4)));
    for (const char* f : {"linkat", "renameat2"})
        for (int n = 1; n <= count(f); ++n) points.push_back(crash::where(f, n));
    return points;
}

std::string signalName(int signal) { return std::string(strsignal(signal)) + " (" + std::to_string(signal) + ")"; }

class Signals : public ::testing::TestWithParam<Scenario> {};

TEST_P(Signals, EndARunWithItsFilesAsBeforeOrAllNewAndTheDeathOfThatSignal) {
    const Scenario& s = GetParam();
    const Files files = s.laidOut();
    int beforeTheLastCommit = 0, inTheLastCommit = 0, inTheReadBack = 0;
    for (const auto& where : pausePoints(s, files)) {
        for (int signal : kSignals) {
            SCOPED_TRACE(where + ", " + signalName(signal));
            TempDir dir;
            crash::lay(dir.path(), files);
            Paused run(s.program, s.args, dir.path(), where);
            ASSERT_TRUE(run.reached());
            // Only a signal that comes while the last names change may leave
            // the run's outputs; one that comes before undoes the run.
            const std::string err = run.errSoFar();
            const bool last = err.find(s.beforeLastCommit) != std::string::npos;
            beforeTheLastCommit += !last;
            inTheLastCommit += last;
            inTheReadBack += !last && err.find("*****") != std::string::npos;
            run.send(signal);
            const auto r = run.wait();
            EXPECT_EQ(r.signal, signal) << "status " << r.status << ": " << r.err;
            crash::expectBeforeOrNew(s, dir.path(), files, last);
        }
    }
    EXPECT_GT(beforeTheLastCommit, 0);
    EXPECT_GT(inTheLastCommit, 0);
    if (s.program == ROUNDTRIP_PATH) {
        EXPECT_GT(inTheReadBack, 0);
    }
}

TEST_P(Signals, IgnoredByTheCallerStayIgnoredAndTheRunCompletes) {
    const Scenario& s = GetParam();
    const Files files = s.laidOut();
    for (const auto& where : pausePoints(s, files)) {
        for (int signal : kSignals) {
            SCOPED_TRACE(where + ", " + signalName(signal) + " ignored");
            TempDir dir;
            crash::lay(dir.path(), files);
            Paused run(s.program, s.args, dir.path(), where, [signal] { ::signal(signal, SIG_IGN); });
            ASSERT_TRUE(run.reached());
            run.send(signal);
            run.resume();
            const auto r = run.wait();
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.signal, 0);
            EXPECT_TRUE(s.allNew(dir.path()));
            std::vector<std::string> expected = crash::namesOf(files);
            for (const auto& name : s.outputs)
                if (std::find(expected.begin(), expected.end(), name) == expected.end()) expected.push_back(name);
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(dir.entries(), expected);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, Signals,
                         ::testing::Values(crash::encipherOverAnEarlierPair(),
                                           crash::roundtripOfItsOwnCiphertextsName(),
                                           crash::decryptOverAnEarlierPlaintext()),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             return std::string(info.index == 0 ? "Encipher" : info.index == 1 ? "roundtrip" : "Decrypt");
                         });

// Waits until the process is stopped (its state T in /proc).
bool waitStopped(pid_t pid) {
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    for (int i = 0; i < 10000; ++i) {
        if (!testing_support::exists(stat)) return false;
        const std::string text = testing_support::readBytes(stat);
        const auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T') return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// A staged file of the fallback, named and hidden, once it holds at least a
// piece of the output: its name, or "".
std::string growingStagedFile(const std::string& dir) {
    for (const auto& name : crash::hiddenIn(dir)) {
        if (name.size() >= 8 && name.compare(name.size() - 8, 8, ".journal") == 0) continue;
        struct stat st {};
        if (::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= (1 << 20))
            return name;
    }
    return "";
}

TEST(FallbackWithoutUnnamedFiles, StagesPrivateFilesThatNoRunLeavesBehindAfterASignal) {
    // Each openat of a run in turn fails with EOPNOTSUPP, as the O_TMPFILE
    // open does where the file system has no unnamed files. When that sends
    // the output to a hidden named file, the run is frozen mid-pass (SIGSTOP)
    // to look at it, then ended by SIGTERM; the next run must leave nothing
    // hidden.
    const std::string input = testing_support::patternBytes(std::size_t{32} << 20, 9);
    TempDir made;
    testing_support::writeBytes(made / "big.pdf", input);
    crash::runQuietly(ENCIPHER_PATH, {"big.pdf"}, made.path());
    const Files encrypted = crash::snapshot(made.path());
    const Files plain{{"big.pdf", input}};
    const struct {
        std::string program;
        std::vector<std::string> args;
        const Files& files;
    } cases[] = {
        {ENCIPHER_PATH, {"big.pdf"}, plain},
        {ROUNDTRIP_PATH, {"big.pdf"}, plain},
        {DECRYPT_PATH, {"big.enc", "big.key"}, encrypted},
    };
    for (const auto& c : cases) {
        TempDir counted;
        crash::lay(counted.path(), c.files);
        const auto counts = crash::countCalls(c.program, c.args, counted.path());
        int stopped = 0;
        for (int n = 1; n <= (counts.count("openat") ? counts.at("openat") : 0); ++n) {
            const std::string fault = crash::where("openat", n) + ":EOPNOTSUPP";
            SCOPED_TRACE(c.program + " with " + fault);
            TempDir dir, own;
            crash::lay(dir.path(), c.files);
            testing_support::Started run(
                c.program, c.args,
                fault::detail::options(dir.path(), {{"CIPHERFILE_FAULT", fault}, {"CIPHERFILE_FAULT_LOG", own / "log"}},
                                       [] {
                                           ::umask(022);
                                           ::alarm(60);
                                       }));
            std::string staged;
            while (!run.ended() && (staged = growingStagedFile(dir.path())).empty()) {
            }
            if (staged.empty()) continue;  // that openat was not a staged file's
            ++stopped;
            ::kill(run.pid(), SIGSTOP);
            EXPECT_TRUE(waitStopped(run.pid()));
            struct stat st {};
            EXPECT_EQ(::lstat((dir / staged).c_str(), &st), 0);
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            EXPECT_STREQ(mode, "0600") << staged << " while it is written";
            ::kill(run.pid(), SIGTERM);
            ::kill(run.pid(), SIGCONT);
            const auto r = run.wait();
            EXPECT_EQ(r.signal, SIGTERM) << "status " << r.status << ": " << r.err;

            testing_support::RunOptions o;
            o.cwd = dir.path();
            const auto next = testing_support::run(c.program, c.args, o);
            EXPECT_EQ(next.status, 0) << next.err;
            EXPECT_EQ(crash::hiddenIn(dir.path()), std::vector<std::string>{}) << "after the next run";
        }
        EXPECT_GT(stopped, 0) << c.program << ": no openat staged its output in a named file";
    }
}

}  // namespace
