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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The flushes of a commit come before its first move and may take seconds
// (a slow disk, a stalled USB stick): a signal that comes while one of them
// runs is taken before any name changes, and undoes the run.
TEST_P(Signals, DuringTheFlushesBeforeTheFirstMoveUndoTheRun) {
    const Scenario& s = GetParam();
    const Files files = s.laidOut();
    TempDir counted;
    crash::lay(counted.path(), files);
    const auto counts = crash::countCalls(s.program, s.args, counted.path());
    const int flushes = counts.count("fdatasync") ? counts.at("fdatasync") : 0;
    ASSERT_GT(flushes, 0);
    for (int n = 1; n <= flushes; ++n) {
        SCOPED_TRACE(crash::where("fdatasync", n));
        TempDir dir;
        crash::lay(dir.path(), files);
        Paused run(s.program, s.args, dir.path(), crash::where("fdatasync", n));
        ASSERT_TRUE(run.reached());
        run.send(SIGTERM);
        const auto r = run.wait();
        EXPECT_EQ(r.signal, SIGTERM) << "status " << r.status << ": " << r.err;
        crash::expectBeforeOrNew(s, dir.path(), files, false);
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

// An input of one piece goes through the serial pass, which must look for
// signals as the overlapped one does: a signal at any read of a run ends it
// there, with every file as before, before it has printed what comes after
// that pass (a signal taken only at the commit would leave the counts and
// the key's display on the console of a run that did nothing).
TEST(SignalsInTheSerialPass, EndTheRunInItsPass) {
    const std::string input = testing_support::patternBytes(100000, 6);
    TempDir made;
    testing_support::writeBytes(made / "report.pdf", input);
    crash::runQuietly(ENCIPHER_PATH, {"report.pdf"}, made.path());
    const Files encrypted{{"report.enc", testing_support::readBytes(made / "report.enc")},
                          {"report.key", testing_support::readBytes(made / "report.key")}};
    const Files plain{{"report.pdf", input}};
    const struct {
        std::string program;
        std::vector<std::string> args;
        const Files& files;
    } runs[] = {
        {ENCIPHER_PATH, {"report.pdf"}, plain},
        {DECRYPT_PATH, {"report.enc", "report.key"}, encrypted},
        {ROUNDTRIP_PATH, {"report.pdf"}, plain},
    };
    for (const auto& run : runs) {
        TempDir counted;
        crash::lay(counted.path(), run.files);
        const auto counts = crash::countCalls(run.program, run.args, counted.path());
        const int reads = counts.count("read") ? counts.at("read") : 0;
        ASSERT_GT(reads, 0) << run.program;
        for (int n = 1; n <= reads; ++n) {
            for (int signal : kSignals) {
                SCOPED_TRACE(run.program + " at " + crash::where("read", n) + ", " + signalName(signal));
                TempDir dir;
                crash::lay(dir.path(), run.files);
                Paused paused(run.program, run.args, dir.path(), crash::where("read", n));
                ASSERT_TRUE(paused.reached());
                paused.send(signal);
                const auto r = paused.wait();
                EXPECT_EQ(r.signal, signal) << "status " << r.status << ": " << r.err;
                // Nothing, or (roundtrip's read-back) what its first half printed.
                const std::string firstHalf = "*******************************\n";
                EXPECT_TRUE(r.err.empty() || (r.err.size() > firstHalf.size() &&
                                              r.err.compare(r.err.size() - firstHalf.size(), firstHalf.size(),
                                                            firstHalf) == 0))
                    << r.err;
                EXPECT_EQ(crash::differences(run.files, crash::snapshot(dir.path())), "");
            }
        }
    }
}

// ---- a console that takes no more bytes ----

// A pipe that the test fills and empties by hand: the program's standard
// output, as a reader that has stopped reading leaves it.
class FullPipe {
public:
    FullPipe() {
        int ends[2];
        ok_ = ::pipe(ends) == 0;
        if (!ok_) return;
        read_ = ends[0];
        write_ = ends[1];
        ::fcntl(write_, F_SETFL, O_NONBLOCK);  // the test's end only: the program gets its own description
        fill();
    }
    ~FullPipe() {
        for (int fd : {read_, write_})
            if (fd >= 0) ::close(fd);
    }
    FullPipe(const FullPipe&) = delete;
    FullPipe& operator=(const FullPipe&) = delete;

    explicit operator bool() const { return ok_; }
    int bytes() const {
        int n = 0;
        ::ioctl(read_, FIONREAD, &n);
        return n;
    }
    // In the child: the pipe as its standard output (or error), in
    // blocking mode.
    std::function<void()> asStandardOutput(int fd = 1) const {
        return [r = read_, w = write_, fd] {
            const int out = ::open(("/proc/self/fd/" + std::to_string(w)).c_str(), O_WRONLY);
            ::dup2(out >= 0 ? out : w, fd);
            ::close(r);
            ::alarm(120);
        };
    }
    // Takes one page out, so that the program's pending line goes in.
    std::string drainPage() {
        std::string page(4096, '\0');
        const ssize_t n = ::read(read_, page.data(), page.size());
        page.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return page;
    }
    // Fills what room is left.
    void fill() {
        const std::string filler(4096, 'x');
        while (::write(write_, filler.data(), filler.size()) > 0) {
        }
        while (::write(write_, filler.data(), 1) > 0) {
        }
    }

private:
    bool ok_ = false;
    int read_ = -1, write_ = -1;
};

// The state of a process as /proc shows it to anyone: 'S' while it sleeps
// and may be woken by a signal.
char processState(pid_t pid) {
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    if (!testing_support::exists(stat)) return '?';
    const std::string text = testing_support::readBytes(stat);
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

// Waits up to 60 s for the process to sleep; false if it ended first.
bool waitSleeping(testing_support::Started& run) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!run.ended() && std::chrono::steady_clock::now() < deadline) {
        if (processState(run.pid()) == 'S') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Waits up to 60 s for the process to end; false if it has not (it is
// then killed).
bool endsSoon(testing_support::Started& run) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!run.ended()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(run.pid(), SIGKILL);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct ConsoleCase {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> outputs;
    int linesLetThrough;  // flushes of standard output that get through before it is full again
    bool outputsNew;      // whether the run is over by the flush that blocks
    int fd = 1;           // the descriptor on the full pipe
};

// A run blocked writing to a full standard output (a pipe whose reader
// stopped reading) holds its stem's lock; it still ends on a signal as at
// any other point: undone while its last commit is not over, dying with its
// outputs in place once it is. The input is of one piece: the run has no
// other thread, and it sleeps only where it waits for its standard output.
TEST(SignalsOnAFullConsole, EndTheRunAsAtAnyOtherPoint) {
    const std::string input = testing_support::patternBytes(100000, 4);
    TempDir made;
    testing_support::writeBytes(made / "report.pdf", input);
    crash::runQuietly(ENCIPHER_PATH, {"report.pdf"}, made.path());
    const Files encrypted = crash::snapshot(made.path());
    const Files plain{{"report.pdf", input}};
    const ConsoleCase cases[] = {
        {ENCIPHER_PATH, {"report.pdf"}, {"report.key", "report.enc"}, 0, false},
        {ENCIPHER_PATH, {"report.pdf"}, {"report.key", "report.enc"}, 1, true},
        {DECRYPT_PATH, {"report.enc", "report.key"}, {"report.dec"}, 0, false},
        {DECRYPT_PATH, {"report.enc", "report.key"}, {"report.dec"}, 1, true},
        {ROUNDTRIP_PATH, {"report.pdf"}, {"report.enc", "report.dec"}, 0, false},
        {ROUNDTRIP_PATH, {"report.pdf"}, {"report.enc", "report.dec"}, 1, false},
        {ROUNDTRIP_PATH, {"report.pdf"}, {"report.enc", "report.dec"}, 2, false},
        {ROUNDTRIP_PATH, {"report.pdf"}, {"report.enc", "report.dec"}, 3, true},
        // Standard error full: its first line, the key's display, waits.
        {ENCIPHER_PATH, {"report.pdf"}, {"report.key", "report.enc"}, 0, false, 2},
        {DECRYPT_PATH, {"report.enc", "report.key"}, {"report.dec"}, 0, false, 2},
    };
    for (const auto& c : cases) {
        for (int signal : kSignals) {
            SCOPED_TRACE(c.program + (c.fd == 2 ? ", standard error" : "") + " after " +
                         std::to_string(c.linesLetThrough) + " flushes, " + signalName(signal));
            const Files& before = c.program == DECRYPT_PATH ? encrypted : plain;
            TempDir dir;
            crash::lay(dir.path(), before);
            FullPipe out;
            ASSERT_TRUE(out);
            testing_support::RunOptions o;
            o.cwd = dir.path();
            o.beforeExec = out.asStandardOutput(c.fd);
            testing_support::Started run(c.program, c.args, o);
            std::string printed;
            for (int flush = 0; flush < c.linesLetThrough; ++flush) {
                ASSERT_TRUE(waitSleeping(run));
                const int full = out.bytes();
                printed += out.drainPage();
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (out.bytes() == full - 4096 && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                out.fill();
            }
            ASSERT_TRUE(waitSleeping(run)) << "the run ended without waiting for its standard output";
            ::kill(run.pid(), signal);
            ASSERT_TRUE(endsSoon(run)) << "deaf to the signal while its standard output is full";
            const auto r = run.wait();
            EXPECT_EQ(r.signal, signal) << "status " << r.status << ": " << r.err;
            const Files after = crash::snapshot(dir.path());
            if (c.outputsNew) {
                for (const auto& name : c.outputs) EXPECT_EQ(after.count(name), 1u) << name;
                EXPECT_EQ(crash::hiddenIn(dir.path()), std::vector<std::string>{});
                if (c.program == ENCIPHER_PATH) {
                    EXPECT_TRUE(cli::decryptPair(dir / "report.enc", dir / "report.key") == input) << "the pair";
                } else {
                    EXPECT_TRUE(after.count("report.dec") && after.at("report.dec") == input) << "report.dec";
                }
            } else {
                EXPECT_EQ(crash::differences(before, after), "");
            }
        }
    }
}

// The lock that a blocked run holds is let go as the signal ends it: a
// second run on the stem, waiting meanwhile, then does its work.
TEST(SignalsOnAFullConsole, FreeTheStemForTheRunThatWaits) {
    TempDir dir;
    testing_support::writeBytes(dir / "report.pdf", testing_support::patternBytes(100000, 5));
    FullPipe out;
    ASSERT_TRUE(out);
    testing_support::RunOptions o;
    o.cwd = dir.path();
    o.beforeExec = out.asStandardOutput();
    testing_support::Started blocked(ENCIPHER_PATH, {"report.pdf"}, o);
    ASSERT_TRUE(waitSleeping(blocked));
    testing_support::RunOptions second;
    second.cwd = dir.path();
    testing_support::Started waiting(ENCIPHER_PATH, {"report.pdf"}, second);
    ::kill(blocked.pid(), SIGTERM);
    ASSERT_TRUE(endsSoon(blocked));
    EXPECT_EQ(blocked.wait().signal, SIGTERM);
    const auto r = waiting.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(cli::decryptPair(dir / "report.enc", dir / "report.key") == testing_support::patternBytes(100000, 5));
}

// ---- a worker that does not come back ----

// A run whose worker hangs, deaf to signals, started with the fault
// library stalling the worker's call: `where` is "function:N".
struct Stalled {
    TempDir own;
    std::string marker = own / "stalled";
    std::unique_ptr<testing_support::Started> run;
    Stalled(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
            const std::string& where) {
        ::chmod(own.path().c_str(), 0733);
        run = std::make_unique<testing_support::Started>(
            program, args,
            fault::detail::options(cwd, {{"CIPHERFILE_FAULT", where + ":stall"}, {"CIPHERFILE_FAULT_PAUSED", marker}},
                                   [] { ::alarm(120); }));
    }
    // Waits up to 60 s for the stall to begin; false if the run ended first.
    bool began() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!run->ended() && std::chrono::steady_clock::now() < deadline) {
            if (testing_support::exists(marker)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    bool over() const { return testing_support::exists(marker + ".over"); }
};

// The main thread never waits for a worker without looking for signals:
// with the reader stalled in a read that no signal ends, SIGINT still ends
// the run, while the read hangs, with every file as before.
TEST(SignalsWhileAWorkerHangs, EndTheRunAllTheSame) {
    const Scenario s = crash::encipherOverAnEarlierPair();
    const Files files = s.laidOut();
    TempDir counted, dir;
    crash::lay(counted.path(), files);
    crash::lay(dir.path(), files);
    // A read half-way through the run, which the pass's reads make most of:
    // one on the reader thread, with pieces already through the cipher, and
    // the main thread waiting for the next.
    const auto counts = crash::countCalls(s.program, s.args, counted.path());
    const int reads = counts.count("read") ? counts.at("read") : 0;
    ASSERT_GE(reads, 4) << "a pass of several pieces";
    Stalled stalled(s.program, s.args, dir.path(), "read:" + std::to_string(reads / 2));
    ASSERT_TRUE(stalled.began());
    // Signalled only once the main thread sleeps: it has ciphered what it
    // had, and it waits for the reader.
    ASSERT_TRUE(waitSleeping(*stalled.run));
    ::kill(stalled.run->pid(), SIGINT);
    const auto r = stalled.run->wait();
    EXPECT_EQ(r.signal, SIGINT) << "status " << r.status << ": " << r.err;
    EXPECT_FALSE(stalled.over()) << "the run waited for its stalled reader";
    crash::expectBeforeOrNew(s, dir.path(), files, false);
}

// The waits of a run for other runs share one bound of 10 s: Decrypt with
// its key file in another folder waits on two stems, and waited up to 10 s
// on each. With the first wait's budget spent (the fault library stalls the
// run 12 s as it takes its own stem's lock), the second stem, held by
// another run, is given up at once; it is let go only well after. Of the
// tests of the waits, this one spends the bound in real time.
TEST(WaitsForOtherRuns, ShareOneBoundOfTenSeconds) {
    TempDir top;
    ASSERT_EQ(::mkdir((top / "data").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((top / "keys").c_str(), 0700), 0);
    testing_support::writeBytes(top / "data/report.pdf", testing_support::patternBytes(1000, 8));
    crash::runQuietly(ENCIPHER_PATH, {"report.pdf"}, top / "data");
    ASSERT_EQ(::rename((top / "data/report.key").c_str(), (top / "keys/report.key").c_str()), 0);
    ::unlink((top / "data/report.pdf").c_str());
    auto held = std::make_unique<crash::HeldJournal>(top / "keys", "report");
    ASSERT_TRUE(held->locked());
    Stalled stalled(DECRYPT_PATH, {"data/report.enc", "keys/report.key"}, top.path(), "flock:1");
    ASSERT_TRUE(stalled.began());
    while (!stalled.over() && !stalled.run->ended()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The other run goes away 5 s after the stall: a run that waited anew
    // on its second stem would then go on.
    const auto release = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!stalled.run->ended() && std::chrono::steady_clock::now() < release)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    held.reset();
    const auto r = stalled.run->wait();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "Failed to open file: Resource temporarily unavailable\n");
    EXPECT_FALSE(testing_support::exists(top / "data/report.dec"));
}

}  // namespace
