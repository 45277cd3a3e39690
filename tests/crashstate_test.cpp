// SPDX-License-Identifier: MIT
// The crash-state sweep: each program, run in-process over earlier outputs
// through the crash model (crash_model.hpp), is cut off before each of its
// calls that changes a file or a name, and once it is over; and every state
// that the disk may be in then (unflushed name changes lost, in any
// combination where the file system does not journal its metadata and only
// the latest ones where it does; the unflushed bytes lost or kept) is laid
// out in the folder. Recovery must then leave the earlier outputs or the
// cut-off run's complete ones (after a run that was over, the complete
// ones), and nothing hidden; and the next run must succeed. Each kind of
// file system is played to the run, which flushes as it would there.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <tuple>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli.hpp"
#include "crash.hpp"
#include "crash_model.hpp"
#include "fs_recorder.hpp"
#include "inprocess.hpp"
#include "support.hpp"
#include "tool/journal.hpp"

using testing_support::exists;
using testing_support::patternBytes;
using testing_support::readBytes;
using testing_support::TempDir;
using testing_support::writeBytes;

namespace {

using crash::Files;

Files snapshot(const TempDir& dir) { return crash::snapshot(dir.path()); }

const std::string kOld = patternBytes(1500, 11);
const std::string kNew = patternBytes(2500, 12);

struct Scenario {
    const char* name;
    std::vector<std::string> outputs;
    std::function<void(const TempDir&)> prepare;
    std::function<void(const TempDir&)> run;
    // Whether the outputs are those of a complete run on the input.
    std::function<bool(const TempDir&)> complete;
};

bool silently(const std::function<void()>& step) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        step();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

const Scenario kScenarios[] = {
    {"Encipher over an earlier pair", {"r.key", "r.enc"},
     [](const TempDir& dir) {
         writeBytes(dir / "r.pdf", kOld);
         silently([&] { inprocess::encipher(dir / "r.pdf"); });
         writeBytes(dir / "r.pdf", kNew);
     },
     [](const TempDir& dir) { inprocess::encipher(dir / "r.pdf"); },
     [](const TempDir& dir) { return cli::decryptPair(dir / "r.enc", dir / "r.key") == kNew; }},
    {"Decrypt over an earlier plaintext", {"r.dec"},
     [](const TempDir& dir) {
         writeBytes(dir / "r.dec", kOld);
         writeBytes(dir / "r.pdf", kNew);
         silently([&] { inprocess::encipher(dir / "r.pdf"); });
         ::unlink((dir / "r.pdf").c_str());
     },
     [](const TempDir& dir) { inprocess::decryptRun(dir / "r.enc", dir / "r.key"); },
     [](const TempDir& dir) { return exists(dir / "r.dec") && readBytes(dir / "r.dec") == kNew; }},
    {"roundtrip over earlier outputs", {"r.enc", "r.dec"},
     [](const TempDir& dir) {
         writeBytes(dir / "r.pdf", kOld);
         silently([&] { inprocess::roundtrip(dir / "r.pdf"); });
         writeBytes(dir / "r.pdf", kNew);
     },
     [](const TempDir& dir) { inprocess::roundtrip(dir / "r.pdf"); },
     [](const TempDir& dir) {
         return exists(dir / "r.dec") && readBytes(dir / "r.dec") == kNew && exists(dir / "r.enc") &&
                readBytes(dir / "r.enc").size() == 16 * (kNew.size() / 16 + 1);
     }},
};

// The file systems that the sweep runs on, as the recorder plays them: with
// unnamed files, in a folder that may be read or only written (flushed
// through its file system); and without unnamed files.
struct Variant {
    const char* what;
    order::Recorder::Options options;
};
const Variant kVariants[] = {
    {"unnamed files", {}},
    {"a folder that may only be written", {true, false}},
};
// Without unnamed files: the journal is made under its own name, and a
// staged file is a hidden named one, made only once the journal's name and
// its line for that file are on disk.
const Variant kWithoutUnnamedFiles[] = {{"no unnamed files", {false, true}}};

// The kinds of file system that the model plays.
struct FileSystemKind {
    const char* what;
    crashmodel::Kind kind;
};
const FileSystemKind kKinds[] = {
    {"metadata not journaled", crashmodel::Kind::NotJournaled},
    {"metadata journaled", crashmodel::Kind::JournaledMetadata},
};
// And FAT and exFAT, which have no unnamed files: played only without them.
const FileSystemKind kKindsWithoutUnnamedFiles[] = {
    {"metadata not journaled", crashmodel::Kind::NotJournaled},
    {"metadata journaled", crashmodel::Kind::JournaledMetadata},
    {"renames not atomic", crashmodel::Kind::RenamesNotAtomic},
};

// Test names and messages show the cases by their names.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }
void PrintTo(const Variant& v, std::ostream* os) { *os << v.what; }
void PrintTo(const FileSystemKind& k, std::ostream* os) { *os << k.what; }

using Case = std::tuple<Scenario, Variant, FileSystemKind>;
class CrashStates : public ::testing::TestWithParam<Case> {};
class CutsDuringRecovery : public ::testing::TestWithParam<Case> {};

// A run, or a recovery, in a child cut off by the crash model before its
// `crashAt`th change (or once it is over): what the disk may hold then.
crashmodel::AtCrash cutOff(const TempDir& dir, const TempDir& keep, long crashAt, const Variant& v,
                           const FileSystemKind& k, const std::function<void()>& step) {
    TempDir own;
    const std::string report = own / "report";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        order::Recorder playing(v.options);
        crashmodel::Model model(dir.path(), keep.path(), crashAt, report, k.kind, &playing);
        cipherfile::fs::install(&model);
        step();
        model.cutNow(true);  // it ended before that instant: the power fails after it
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "instant " << crashAt << ", status " << status;
    return crashmodel::readReport(readBytes(report));
}

// Recovery as the next run makes it: where renames are not atomic (FAT,
// exFAT), on the file system mounted again, whose inode numbers are not
// those that the run saw.
int recoverAsTheNextRun(const TempDir& dir, const FileSystemKind& k) {
    crashmodel::Remounted remounted(cipherfile::fs::installed());
    cipherfile::fs::FileSystem* const previous =
        k.kind == crashmodel::Kind::RenamesNotAtomic ? cipherfile::fs::install(&remounted) : cipherfile::fs::installed();
    const cipherfile::Folder folder = cipherfile::Folder::open(dir.path());
    cipherfile::Journal journal;
    const int r = journal.inspect(folder, "r");
    cipherfile::fs::install(previous);
    return r;
}

bool hasJournal(const TempDir& dir) {
    for (const auto& name : dir.entries())
        if (order::isJournalName(name)) return true;
    return false;
}

// What is wrong with the folder once recovery has run on it: nothing
// hidden, the earlier outputs or complete ones (complete ones only where
// `complete` says so), every other file as it was (`files`); then the next
// run must succeed. Empty when all holds. `tornAway`: the one loss allowed
// where renames may be torn.
std::string verdict(const Scenario& s, const FileSystemKind& k, const TempDir& dir, const Files& files,
                    bool complete, bool& tornAway) {
    std::string found;
    const Files laid = snapshot(dir);
    if (const int recovered = recoverAsTheNextRun(dir, k)) found += "recovery refused: errno " + std::to_string(recovered) + "; ";
    const Files after = snapshot(dir);
    for (const auto& [name, bytes] : after)
        if (name.rfind(".cipherfile-", 0) == 0) found += "left " + name + "; ";
    bool allOld = true;
    int gone = 0, others = 0;
    for (const auto& name : s.outputs) {
        const bool was = files.count(name), is = after.count(name);
        const bool old = was == is && (!is || after.at(name) == files.at(name));
        gone += was && (!is || after.at(name).empty());
        others += was && is && old;
        allOld = allOld && old;
    }
    // Where renames may be torn, the earlier file of one output can be torn
    // away as it goes aside (or back). A run whose outputs were all staged
    // is then finished; roundtrip's ciphertext is placed before its
    // plaintext is staged, and only that one output is then lost (its name
    // gone, or left to an empty file by the check at boot), every other
    // file as before.
    tornAway = k.kind == crashmodel::Kind::RenamesNotAtomic && !complete && !allOld && !s.complete(dir) &&
               gone == 1 && others == static_cast<int>(s.outputs.size()) - 1;
    if (!tornAway && (complete ? !s.complete(dir) : !allOld && !s.complete(dir)))
        found += complete ? "outputs of the run that was over not complete; "
                          : "outputs neither all earlier nor all complete; ";
    for (const auto& [name, bytes] : files)
        if (std::find(s.outputs.begin(), s.outputs.end(), name) == s.outputs.end() &&
            (!after.count(name) || after.at(name) != bytes))
            found += name + " changed; ";
    if (found.empty()) {
        if (!silently([&] { s.run(dir); }) || !s.complete(dir)) found += "the next run failed; ";
        for (const auto& name : dir.entries())
            if (name.rfind(".cipherfile-", 0) == 0) found += "the next run left " + name + "; ";
    }
    if (!found.empty()) {
        // What recovery was given: each name and what it held.
        found += "laid out:";
        for (const auto& [name, bytes] : laid) {
            std::string held = "something else";
            for (const auto& [earlier, old] : files)
                if (bytes == old) held = "earlier " + earlier;
            if (bytes.empty()) held = "empty";
            found += " " + name + " (" + std::to_string(bytes.size()) + " bytes, " + held + ")";
        }
    }
    return found;
}

// The tally of a sweep: each kind of violation counted, the first few
// reported.
struct Tally {
    int instants = 0, states = 0, violations = 0, tornAway = 0;
    std::map<std::string, int> kinds;

    void add(const std::string& found, bool torn, const std::string& where) {
        ++states;
        tornAway += torn;
        if (found.empty()) return;
        std::string kind = found;
        for (std::size_t at; (at = kind.find(".cipherfile-")) != std::string::npos;)
            kind.replace(at, kind.find(';', at) - at, "a hidden file");
        ++kinds[kind];
        if (++violations <= 10) ADD_FAILURE() << where << ": " << found;
    }

    void print(const std::string& what) const {
        std::printf("%s: %d instants, %d crash states, %d violations\n", what.c_str(), instants, states, violations);
        for (const auto& [kind, count] : kinds) std::printf("  %d x %s\n", count, kind.c_str());
        if (tornAway) std::printf("  %d x an earlier output torn away as it went aside\n", tornAway);
    }
};

Files prepared(const Scenario& s) {
    TempDir dir;
    s.prepare(dir);
    return snapshot(dir);
}

void layOutIn(const TempDir& dir, const TempDir& keep, const crashmodel::AtCrash& at, const crashmodel::State& state) {
    const int dirFd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int keepFd = ::open(keep.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    crashmodel::layOut(dirFd, keepFd, at, state);
    ::close(dirFd);
    ::close(keepFd);
}

// The scenario's run on `files`, cut off before each of its changes in
// turn and at last once it is over: `each` gets the instant, the folder,
// its side folder and what the disk may hold then. False after a failure.
template <typename Each>
bool eachCutOfTheRun(const Scenario& s, const Variant& v, const FileSystemKind& k, const Files& files, Tally& tally,
                     const Each& each) {
    for (long crashAt = 1;; ++crashAt) {
        TempDir dir, keep;
        for (const auto& [name, bytes] : files) writeBytes(dir / name, bytes);
        const crashmodel::AtCrash at = cutOff(dir, keep, crashAt, v, k, [&] { s.run(dir); });
        if (::testing::Test::HasFailure()) return false;
        ++tally.instants;
        each(crashAt, dir, keep, at);
        if (::testing::Test::HasFailure()) return false;
        if (at.runOver) return true;
    }
}

TEST_P(CrashStates, RecoveryLeavesTheEarlierOrTheCompleteOutputsAndTheNextRunSucceeds) {
    const Scenario& s = std::get<0>(GetParam());
    const Variant& v = std::get<1>(GetParam());
    const FileSystemKind& k = std::get<2>(GetParam());
    const std::string where = std::string(s.name) + ", " + v.what + ", " + k.what;
    const Files files = prepared(s);
    Tally tally;
    long syncfsOfTheRun = -1;
    const auto check = [&](long crashAt, const TempDir& dir, const TempDir& keep, const crashmodel::AtCrash& at) {
        if (at.runOver) syncfsOfTheRun = at.syncfs;
        for (const auto& state : crashmodel::crashStates(at)) {
            layOutIn(dir, keep, at, state);
            const std::string what =
                (at.runOver ? std::string("cut off after the run") : "cut off before change " + std::to_string(crashAt)) +
                ", " + state.what;
            bool torn = false;
            const std::string found = verdict(s, k, dir, files, at.runOver, torn);
            tally.add(found, torn, where + ", " + what);
        }
    };
    if (!eachCutOfTheRun(s, v, k, files, tally, check)) return;
    tally.print(where);
    EXPECT_GT(tally.instants, 5);
    EXPECT_EQ(tally.violations, 0);
    EXPECT_EQ(tally.tornAway > 0,
              k.kind == crashmodel::Kind::RenamesNotAtomic && std::string(s.name).rfind("roundtrip", 0) == 0)
        << tally.tornAway << " states where an earlier output was torn away";
    // The run took the path of the kind played: the whole file system
    // flushed where the metadata is not journaled, and where the folder is
    // flushed through it; never elsewhere.
    EXPECT_EQ(syncfsOfTheRun > 0, crashmodel::anyOrder(k.kind) || !v.options.readableFolders)
        << syncfsOfTheRun << " flushes of the whole file system";
}

// A second power failure, during the recovery of the first: each state
// that leaves a journal is recovered under the model too, cut off before
// each of its changes and once it is over, and each state that this leaves
// is recovered in turn. The same must hold then; except that where renames
// may be torn, two cuts may tear two renames, each taking one file away:
// an earlier file, then the new one that recovery was moving in its place
// (or the other way round), so that one output may then be lost.
TEST_P(CutsDuringRecovery, AreRecoveredInTurn) {
    const Scenario& s = std::get<0>(GetParam());
    const Variant& v = std::get<1>(GetParam());
    const FileSystemKind& k = std::get<2>(GetParam());
    const std::string where = std::string(s.name) + ", " + v.what + ", " + k.what;
    const Files files = prepared(s);
    Tally tally;
    int recoveries = 0;
    const auto check = [&](long crashAt, const TempDir& dir, const TempDir& keep, const crashmodel::AtCrash& at) {
        for (const auto& state : crashmodel::crashStates(at)) {
            layOutIn(dir, keep, at, state);
            if (!hasJournal(dir)) continue;
            ++recoveries;
            for (long cut = 1;; ++cut) {
                layOutIn(dir, keep, at, state);
                TempDir keep2;
                const crashmodel::AtCrash second = cutOff(dir, keep2, cut, v, k, [&] { recoverAsTheNextRun(dir, k); });
                if (HasFailure()) return;
                for (const auto& state2 : crashmodel::crashStates(second)) {
                    layOutIn(dir, keep2, second, state2);
                    bool torn = false;
                    const std::string found = verdict(s, k, dir, files, at.runOver, torn);
                    tally.add(found, torn,
                              where + ", cut off before change " + std::to_string(crashAt) + ", " + state.what +
                                  "; recovery cut off " +
                                  (second.runOver ? std::string("after it") : "before change " + std::to_string(cut)) +
                                  ", " + state2.what);
                }
                if (second.runOver) break;
            }
        }
    };
    if (!eachCutOfTheRun(s, v, k, files, tally, check)) return;
    tally.print(where + ", " + std::to_string(recoveries) + " recoveries cut off");
    EXPECT_EQ(tally.violations, 0);
    EXPECT_GT(tally.states, 2 * recoveries) << "recoveries that changed nothing";
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    for (char c : std::string(std::get<0>(info.param).name) + ", " + std::get<1>(info.param).what + ", " +
                      std::get<2>(info.param).what)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Programs, CrashStates,
                         ::testing::Combine(::testing::ValuesIn(kScenarios), ::testing::ValuesIn(kVariants),
                                            ::testing::ValuesIn(kKinds)),
                         caseName);
INSTANTIATE_TEST_SUITE_P(WithoutUnnamedFiles, CrashStates,
                         ::testing::Combine(::testing::ValuesIn(kScenarios), ::testing::ValuesIn(kWithoutUnnamedFiles),
                                            ::testing::ValuesIn(kKindsWithoutUnnamedFiles)),
                         caseName);
INSTANTIATE_TEST_SUITE_P(WithoutUnnamedFiles, CutsDuringRecovery,
                         ::testing::Combine(::testing::ValuesIn(kScenarios), ::testing::ValuesIn(kWithoutUnnamedFiles),
                                            ::testing::ValuesIn(kKindsWithoutUnnamedFiles)),
                         caseName);

}  // namespace
