// SPDX-License-Identifier: MIT
// Two faults: a run killed, or failing at one call so that it undoes or
// finishes its commit, and then a fault at every call of what follows (the
// next run's recovery, or the run's own undo or finish). Whatever the
// second fault does, nothing is lost (every file the folder held before is
// still there under some name, unless every output is complete and new),
// the journal stays while anything is unsettled (a hidden file, or outputs
// neither all as before nor all new), and a third run without faults ends
// with whole files and nothing hidden.
#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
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

using crash::Files;

const std::string kOld = patternBytes(70001, 1);
const std::string kNew = patternBytes(90017, 2);

std::size_t cipherSize(std::size_t plain) { return 16 * (plain / 16 + 1); }

using crash::isHidden;
using crash::snapshot;

void lay(const TempDir& dir, const Files& files) { crash::lay(dir.path(), files); }

void runQuietly(const std::string& program, const std::vector<std::string>& args, const TempDir& dir) {
    testing_support::RunOptions o;
    o.cwd = dir.path();
    const auto r = testing_support::run(program, args, o);
    ASSERT_EQ(r.status, 0) << r.err;
}

struct Scenario {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::string stem;
    std::vector<std::string> outputs;
    std::function<void(const TempDir&)> prepare;
    // Whether the outputs are those of a complete run on the folder as the
    // run found it (`found`).
    std::function<bool(const TempDir&, const Files& found)> complete;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

const Scenario kScenarios[] = {
    {"Encipher over an earlier pair", ENCIPHER_PATH, {"report.pdf"}, "report", {"report.key", "report.enc"},
     [](const TempDir& d) {
         writeBytes(d / "report.pdf", kOld);
         runQuietly(ENCIPHER_PATH, {"report.pdf"}, d);
         writeBytes(d / "report.pdf", kNew);
     },
     [](const TempDir& d, const Files&) { return cli::decryptPair(d / "report.enc", d / "report.key") == kNew; }},
    // Until the run is over, its input is the only copy of its bytes. (No
    // earlier data.dec: a run on data.enc beside one is refused.)
    {"roundtrip on an input named like its ciphertext", ROUNDTRIP_PATH, {"data.enc"}, "data", {"data.enc", "data.dec"},
     [](const TempDir& d) { writeBytes(d / "data.enc", kNew); },
     [](const TempDir& d, const Files& found) {
         return exists(d / "data.dec") && found.count("data.enc") && readBytes(d / "data.dec") == found.at("data.enc") &&
                readBytes(d / "data.enc").size() == cipherSize(found.at("data.enc").size());
     }},
    {"Decrypt over an earlier plaintext", DECRYPT_PATH, {"report.enc", "report.key"}, "report", {"report.dec"},
     [](const TempDir& d) {
         writeBytes(d / "report.pdf", kNew);
         runQuietly(ENCIPHER_PATH, {"report.pdf"}, d);
         ::unlink((d / "report.pdf").c_str());
         writeBytes(d / "report.dec", kOld);
     },
     [](const TempDir& d, const Files&) { return exists(d / "report.dec") && readBytes(d / "report.dec") == kNew; }},
};

// What a run after the faults must find, and leave. A state that the
// runs may rightly leave: the folder as it was before (`before`), or as a
// killed run left it once all its outputs were in place.
struct Checker {
    const Scenario& s;
    Files before;

    bool isOutput(const std::string& name) const {
        return std::find(s.outputs.begin(), s.outputs.end(), name) != s.outputs.end();
    }

    bool sameOutputs(const Files& a, const Files& b) const {
        for (const auto& name : s.outputs) {
            const bool inA = a.count(name), inB = b.count(name);
            if (inA != inB || (inA && a.at(name) != b.at(name))) return false;
        }
        return true;
    }

    // After the faulted runs: nothing lost, and a journal while anything
    // is unsettled.
    void expectSafe(const TempDir& dir, const std::string& what, int status, const std::vector<Files>& found) const {
        SCOPED_TRACE(what);
        const Files now = snapshot(dir.path());
        bool complete = false, whole = false;
        for (const Files& state : found) {
            const bool done = s.complete(dir, state);
            complete = complete || done;
            // Each file of that state is still there under some name, the
            // outputs aside if a run completed on it.
            bool kept = true;
            for (const auto& [name, bytes] : state) {
                if (done && isOutput(name)) continue;
                bool here = false;
                for (const auto& [other, content] : now) here = here || content == bytes;
                kept = kept && here;
            }
            whole = whole || kept;
        }
        EXPECT_TRUE(whole) << "a file was lost";
        if (status == 0) {
            EXPECT_TRUE(complete) << "status 0 without complete outputs";
        }
        // The journal, or where journals are made named first, its hidden
        // file before it got the name: either tells the next run.
        const auto isJournal = [&](const std::string& name) {
            return name == cf::journalName(s.stem) || name.rfind(cf::journalTemporaryPrefix(s.stem), 0) == 0;
        };
        bool hidden = false, journal = false;
        for (const auto& [name, bytes] : now) {
            hidden = hidden || (isHidden(name) && !isJournal(name));
            journal = journal || isJournal(name);
        }
        bool asFound = false;
        for (const Files& state : found) asFound = asFound || sameOutputs(now, state);
        if (hidden || !(asFound || complete)) {
            EXPECT_TRUE(journal) << "unsettled, and no journal tells the next run";
        }
    }

    // A third run, without faults: whole files, nothing hidden.
    // `environment`: a fault that stands for the file system (no unnamed
    // files for the journal), made again.
    void expectCleanAfterwards(const TempDir& dir, const std::string& what, std::vector<Files> found,
                               const std::string& environment = "") const {
        SCOPED_TRACE(what + ", then a run without faults");
        Files visible;
        for (const auto& [name, bytes] : snapshot(dir.path()))
            if (!isHidden(name)) visible[name] = bytes;
        found.push_back(visible);
        bool completeBefore = false;
        for (const Files& state : found) completeBefore = completeBefore || s.complete(dir, state);
        const auto r = fault::runWithFault(s.program, s.args, dir.path(),
                                           environment.empty() ? "getentropy:1000000:EIO" : environment);
        // roundtrip of an input named like its ciphertext leaves the input's
        // plaintext beside it: once the earlier runs' outputs are all in
        // place, a run on that name is refused before it reads anything.
        const bool refusedBesideItsPlaintext = s.program == ROUNDTRIP_PATH && s.args[0] == s.outputs[0] &&
                                               r.status == 1 && r.err == "Failed to open file: File exists\n";
        if (refusedBesideItsPlaintext) EXPECT_TRUE(completeBefore) << "refused, but the outputs were not all in place";
        else EXPECT_EQ(r.status, 0) << r.err;
        for (const auto& [name, bytes] : snapshot(dir.path())) EXPECT_FALSE(isHidden(name)) << name << " left hidden";
        bool complete = false;
        for (const Files& state : found) complete = complete || s.complete(dir, state);
        EXPECT_TRUE(complete) << "outputs not whole";
    }
};

// The shape of a folder that a killed run left: which names, which
// contents, how many lines of journal; the hidden names themselves aside.
// Kills that leave the same shape are one case for the recovery.
std::string shapeOf(const std::string& stem, const Files& files, const Files& before) {
    std::vector<std::string> parts;
    for (const auto& [name, bytes] : files) {
        std::string content = "new " + std::to_string(bytes.size());
        for (const auto& [was, old] : before)
            if (old == bytes) content = "as " + was + " was";
        if (name == cf::journalName(stem)) content = std::to_string(std::count(bytes.begin(), bytes.end(), '\n')) + " lines";
        parts.push_back((isHidden(name) && name != cf::journalName(stem) ? std::string("hidden") : name) + ": " + content);
    }
    std::sort(parts.begin(), parts.end());
    std::string shape;
    for (const auto& p : parts) shape += p + "; ";
    return shape;
}

// How often the scenario's program calls each function in the folder as
// it is (with `faults`).
std::map<std::string, int> countCallsIn(const Scenario& s, const TempDir& dir, const std::string& faults = "") {
    testing_support::TempDir own;
    const std::string countFile = own / "counts";
    std::map<std::string, std::string> variables{{"CIPHERFILE_FAULT_COUNT", countFile}};
    if (!faults.empty()) variables["CIPHERFILE_FAULT"] = faults;
    testing_support::run(s.program, s.args, fault::detail::options(dir.path(), variables, [] { ::alarm(30); }));
    std::map<std::string, int> counts;
    std::istringstream lines(exists(countFile) ? readBytes(countFile) : "");
    std::string name;
    for (int n; lines >> name >> n;) counts[name] += n;
    return counts;
}

std::map<std::string, int> callCounts(const Scenario& s, const Files& files, const std::string& faults = "") {
    TempDir dir;
    lay(dir, files);
    return countCallsIn(s, dir, faults);
}

// The calls of recovery, undo and finish.
const char* const kSecondFunctions[] = {"fstatat", "statx", "name_to_handle_at", "renameat", "renameat2",
                                        "unlinkat", "linkat", "fsync", "openat"};

Files templateOf(const Scenario& s) {
    TempDir dir;
    s.prepare(dir);
    return snapshot(dir.path());
}

class TwoFaults : public ::testing::TestWithParam<Scenario> {};

// A run killed at any call that leaves a journal, then the next run with a
// fault or a kill at each call of its recovery. The killed run is run
// again for each: a copy of the folder it left would hold other files, not
// the run's own.
TEST_P(TwoFaults, AKillThenAFaultAtEveryCallOfTheRecovery) {
    const Scenario& s = GetParam();
    const Files files = templateOf(s);
    const Checker check{s, files};
    const auto counts = callCounts(s, files);
    const auto plain = callCounts(s, files);
    std::set<std::string> shapes;
    int cases = 0;
    for (const auto& [function, count] : counts) {
        if (fault::isAllocation(function)) continue;
        for (int n = 1; n <= count; ++n) {
            const std::string kill = function + ":" + std::to_string(n) + ":kill";
            const auto killedIn = [&](const TempDir& dir) {
                lay(dir, files);
                const auto r = fault::runWithFault(s.program, s.args, dir.path(), kill);
                return r.injected && exists(dir / cf::journalName(s.stem));
            };
            // The recovery's calls: those that the next run makes beyond a
            // run on the folder as it was.
            std::map<std::string, int> next;
            {
                TempDir dir;
                if (!killedIn(dir)) continue;
                if (!shapes.insert(shapeOf(s.stem, snapshot(dir.path()), files)).second) continue;
                next = countCallsIn(s, dir);
            }
            for (const char* second : kSecondFunctions) {
                const int extra = (next.count(second) ? next.at(second) : 0) - (plain.count(second) ? plain.at(second) : 0);
                const bool changesNames = std::string(second).find("name_to") == std::string::npos &&
                                          (std::string(second).find("name") != std::string::npos ||
                                           std::string(second) == "unlinkat" || std::string(second) == "linkat" ||
                                           std::string(second) == "fsync");
                for (int m = 1; m <= extra + 1; ++m)
                    for (const char* action : {"EIO", "kill"}) {
                        // Kills where a name changes or is flushed; faults everywhere.
                        if (std::string(action) == "kill" && !changesNames) continue;
                        const std::string f = std::string(second) + ":" + std::to_string(m) + ":" + action;
                        const std::string what = kill + ", then " + f;
                        TempDir dir;
                        if (!killedIn(dir)) continue;
                        // The states that the next run may rightly find.
                        std::vector<Files> found{files};
                        if (s.complete(dir, files)) {
                            Files visible;
                            for (const auto& [name, bytes] : snapshot(dir.path()))
                                if (!isHidden(name)) visible[name] = bytes;
                            found.push_back(visible);
                        }
                        const auto again = fault::runWithFault(s.program, s.args, dir.path(), f);
                        if (!again.injected) continue;
                        ++cases;
                        check.expectSafe(dir, what, again.status, found);
                        check.expectCleanAfterwards(dir, what, found);
                        if (::testing::Test::HasFailure()) return;
                    }
            }
        }
    }
    EXPECT_GT(cases, 0);
    std::printf("%s: %zu states left by a kill, %d faulted recoveries of them\n", s.name.c_str(), shapes.size(), cases);
}

// A run failing at one call of its commit, or made to stage a file under a
// hidden name (no unnamed files), then a fault (once, or at every call from
// there on) or a kill at each call of what follows: its undo, its finish,
// the rest of the run.
TEST_P(TwoFaults, AFailureThenAFaultAtEveryCallOfTheUndoOrFinish) {
    const Scenario& s = GetParam();
    const Files files = templateOf(s);
    const Checker check{s, files};
    const auto counts = callCounts(s, files);
    const std::vector<std::pair<std::string, std::string>> firsts{
        {"linkat", "EIO"}, {"renameat2", "EIO"}, {"fsync", "EIO"}, {"unlinkat", "EIO"}, {"openat", "EOPNOTSUPP"}};
    int cases = 0;
    for (const auto& [function, action] : firsts) {
        const int count = counts.count(function) ? counts.at(function) : 0;
        for (int n = 1; n <= count; ++n) {
            const std::string first = function + ":" + std::to_string(n) + ":" + action;
            const auto after = callCounts(s, files, first);
            for (const char* second : kSecondFunctions)
                for (int m = 1; m <= (after.count(second) ? after.at(second) : 0); ++m)
                    // Once, from that call on (no retry helps), or a kill.
                    for (const char* how : {":EIO", "+:EIO", ":kill"}) {
                        if (second == function && m == n) continue;
                        const std::string f = std::string(second) + ":" + std::to_string(m) + how;
                        const std::string what = first + " and " + f;
                        TempDir dir;
                        lay(dir, files);
                        const auto r = fault::runWithFault(s.program, s.args, dir.path(), first + "," + f);
                        if (!r.injected) continue;
                        ++cases;
                        check.expectSafe(dir, what, r.status, {files});
                        check.expectCleanAfterwards(dir, what, {files},
                                                    first == "openat:1:EOPNOTSUPP" ? first : "");
                        if (::testing::Test::HasFailure()) return;
                    }
        }
    }
    EXPECT_GT(cases, 0);
    std::printf("%s: %d runs with two faults\n", s.name.c_str(), cases);
}

INSTANTIATE_TEST_SUITE_P(Programs, TwoFaults, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             std::string name;
                             for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

}  // namespace
