// SPDX-License-Identifier: MIT
// The stem's lock: held exclusively by a run from its start to its end, in
// any folder the run may write, waited for a bounded time when another
// process holds it, and the wait ended by a signal.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "crash.hpp"

using crash::Files;
using crash::Paused;
using crash::Scenario;
using crash::snapshot;
using testing_support::TempDir;

namespace {

using Counts = std::map<std::string, int>;
using PausePoint = std::function<std::string(const Counts&)>;

// Where an output is swapped in for the earlier file of its name; the call
// at a fraction of a function's calls.
PausePoint swapOf(const std::string& output) {
    return [output](const Counts&) { return crash::where("renameat2", output, 1); };
}
// Where an output takes a name that was free.
PausePoint linkOf(const std::string& output) {
    return [output](const Counts&) { return crash::where("linkat", output, 1); };
}
PausePoint readAt(int numerator, int denominator) {
    return [numerator, denominator](const Counts& c) {
        const int reads = c.count("read") ? c.at("read") : 1;
        return crash::where("read", std::max(1, reads * numerator / denominator));
    };
}

std::string errorName(int error) { return error == 0 ? "no error: the probe got the lock" : std::strerror(error); }

// Stops the scenario's run at the pause point and probes the stem's journal
// with a shared lock from another open of it: that must fail at once, as it
// would not if the run held no lock or only a shared one. The run then goes
// on and ends as usual, its journal gone. `counted` and `dir` hold the
// scenario's files; the pause point is found in a run in `counted`.
void expectLockedAt(const Scenario& s, const PausePoint& point, const std::string& stage, const std::string& counted,
                    const std::string& dir, const crash::Unprivileged& user = {}) {
    const std::string program = user.program(s.program);
    const std::string where = point(crash::countCalls(program, s.args, counted, user.beforeExec, user.preload()));
    SCOPED_TRACE(s.name + ", paused at " + where + " (" + stage + ")");
    Paused run(program, s.args, dir, where, user.beforeExec, user.preload());
    ASSERT_TRUE(run.reached());
    const int probe = crash::sharedLockProbe(dir, s.stem);
    EXPECT_EQ(probe, EWOULDBLOCK) << errorName(probe);
    run.resume();
    const auto r = run.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    ::chmod(dir.c_str(), 0700);  // a folder that could not be read, for the checks
    EXPECT_TRUE(s.allNew(dir));
    EXPECT_EQ(crash::hiddenIn(dir), std::vector<std::string>{});
}

TEST(Lock, ARunHoldsItsStemsLockExclusivelyFromItsPassToItsLastCommit) {
    const Scenario encipher = crash::encipherOverAnEarlierPair();
    const Scenario roundtrip = crash::roundtripOfItsOwnCiphertextsName();
    const Scenario decrypt = crash::decryptOverAnEarlierPlaintext();
    const struct {
        const Scenario& scenario;
        PausePoint point;
        std::string stage;
    } cases[] = {
        {encipher, readAt(1, 2), "the pass"},
        {encipher, swapOf("report.enc"), "the commit of the pair"},
        {roundtrip, readAt(3, 4), "the read-back between the two commits"},
        {roundtrip, linkOf("data.dec"), "the commit of the plaintext"},
        {decrypt, readAt(3, 4), "reading the ciphertext"},
        {decrypt, swapOf("report.dec"), "the commit"},
    };
    for (const auto& c : cases) {
        const Files files = c.scenario.laidOut();
        TempDir counted, dir;
        crash::lay(counted.path(), files);
        crash::lay(dir.path(), files);
        expectLockedAt(c.scenario, c.point, c.stage, counted.path(), dir.path());
    }
}

TEST(Lock, ARunInAFolderThatCanBeWrittenButNotReadHoldsItsLock) {
    // Such a folder cannot be opened for reading, nor locked through itself.
    TempDir top;
    const crash::Unprivileged user = crash::unprivileged(top);
    if (!user.whyNot.empty()) GTEST_SKIP() << user.whyNot;
    const Scenario s = crash::encipherOverAnEarlierPair();
    const Files files = s.laidOut();
    std::vector<std::string> folders;
    for (const char* name : {"counted", "run"}) {
        folders.push_back(top / name);
        ::mkdir(folders.back().c_str(), 0700);
        crash::lay(folders.back(), files);
        user.give(folders.back());
        ::chmod(folders.back().c_str(), 0300);
    }
    expectLockedAt(s, swapOf("report.enc"), "the commit of the pair", folders[0], folders[1], user);
}

// Whether anyone opened a file since the watch began: told by inotify,
// which needs no right over the process that opens it (the programs make
// their /proc entries root's).
class OpenWatch {
public:
    explicit OpenWatch(const std::string& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || ::inotify_add_watch(fd_, file.c_str(), IN_OPEN) < 0) ADD_FAILURE() << "no watch on " << file;
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;
    ~OpenWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool opened() {
        alignas(inotify_event) char events[4096];
        while (!opened_ && fd_ >= 0 && ::read(fd_, events, sizeof events) > 0) opened_ = true;
        return opened_;
    }

private:
    int fd_;
    bool opened_ = false;
};

// A folder for each program, and the stem's journal in it held by the test
// as another process's live run would hold it. The run starts at once; with
// Clock::Fast its wait for the lock runs through its bound within a moment.
struct Blocked {
    Scenario scenario;
    TempDir dir;
    std::unique_ptr<crash::HeldJournal> held;
    Files before;
    std::unique_ptr<OpenWatch> journalOpened;  // by the run, which then waits for its lock
    std::unique_ptr<testing_support::Started> run;

    Blocked(Scenario s, fault::Clock clock) : scenario(std::move(s)) {
        crash::lay(dir.path(), scenario.laidOut());
        held = std::make_unique<crash::HeldJournal>(dir.path(), scenario.stem);
        before = snapshot(dir.path());
        journalOpened = std::make_unique<OpenWatch>(journal());
        const auto alarm = [] { ::alarm(60); };  // a wait without end fails the test, it does not hang it
        testing_support::RunOptions o;
        if (clock == fault::Clock::Fast) {
            o = fault::withFastClock(dir.path(), alarm);
        } else {
            o.cwd = dir.path();
            o.beforeExec = alarm;
        }
        run = std::make_unique<testing_support::Started>(scenario.program, scenario.args, o);
    }
    std::string journal() const { return dir / cipherfile::journalName(scenario.stem); }
};

std::vector<std::unique_ptr<Blocked>> blockedRuns(fault::Clock clock) {
    std::vector<std::unique_ptr<Blocked>> runs;
    for (const auto& s : {crash::encipherOverAnEarlierPair(), crash::roundtripOfItsOwnCiphertextsName(),
                          crash::decryptOverAnEarlierPlaintext()})
        runs.push_back(std::make_unique<Blocked>(s, clock));
    for (const auto& b : runs) EXPECT_TRUE(b->held->locked());
    return runs;
}

// The bound itself, 10 s of the programs' clock, is waited out in real time
// by WaitsForOtherRuns.ShareOneBoundOfTenSeconds (signal_test.cpp); here
// time runs fast for the runs.
TEST(Lock, AStemLockedByAnotherProcessIsWaitedForBoundedlyThenRefused) {
    // The three runs wait side by side.
    for (const auto& b : blockedRuns(fault::Clock::Fast)) {
        SCOPED_TRACE(b->scenario.name);
        const auto r = b->run->wait();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Failed to open file: Resource temporarily unavailable\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(crash::differences(b->before, snapshot(b->dir.path())), "");
    }
}

TEST(Lock, ASignalEndsTheWaitForAStemsLock) {
    // In real time: the runs still wait when the signals come.
    auto runs = blockedRuns(fault::Clock::Real);
    for (const auto& b : runs) {
        SCOPED_TRACE(b->scenario.name);
        // Signalled once it has the journal open, which it has while it waits
        // (or after a second all the same).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!b->run->ended() && !b->journalOpened->opened() &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::kill(b->run->pid(), SIGTERM);
        const auto r = b->run->wait();
        EXPECT_EQ(r.signal, SIGTERM) << "status " << r.status << ": " << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(crash::differences(b->before, snapshot(b->dir.path())), "");
    }
}

}  // namespace
