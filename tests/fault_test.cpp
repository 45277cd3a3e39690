// SPDX-License-Identifier: MIT
// Every file call of every program, made to fail in turn, or stopped and
// signalled there. In a folder that already holds an earlier set of outputs,
// each run must end in one of two states: everything as it was before, or
// every output complete and new. Nothing partial, nothing left behind, and
// status 0 only for the second.
//
// A run killed at any call may leave its journal and hidden files; the next
// run on the same stem must find the folder as it was before the killed
// run, or as the killed run left it once all its outputs were in place, and
// leave nothing hidden. Faults that a program must ride out (an interrupted
// or short call) end as a run without them; a failing flush or fchmod fails
// the run with nothing changed; a failed allocation changes nothing.
//
// The cases name functions and what their failure looks like, never call
// numbers: a first run counts the calls, and every call is then tried.
#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <iterator>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cipherfile/decrypt.hpp"
#include "cipherfile/keyfile.hpp"
#include "cli.hpp"
#include "fault/fault.hpp"
#include "order.hpp"
#include "support.hpp"
#include "tool/flushes.hpp"

namespace cf = cipherfile;
using testing_support::exists;
using testing_support::patternBytes;
using testing_support::readBytes;
using testing_support::TempDir;
using testing_support::writeBytes;

namespace {

using cli::decryptPair;

// How each function's failure is tried.
const std::map<std::string, std::vector<std::string>> kFaults = {
    {"open", {"EACCES", "EIO", "EMFILE"}},
    {"openat", {"EACCES", "EIO", "EMFILE", "EOPNOTSUPP", "ENOSPC"}},
    {"read", {"short", "zero", "EIO", "EINTR"}},
    {"write", {"short", "ENOSPC", "EIO", "EINTR"}},
    {"close", {"EIO"}},
    {"fstat", {"EIO"}},
    {"fstatat", {"EIO", "ENOENT"}},
    {"faccessat", {"EACCES", "EIO"}},
    {"lseek", {"EIO", "ESPIPE"}},
    {"linkat", {"EIO", "EPERM", "ENOSPC", "EEXIST"}},
    {"rename", {"EIO"}},
    {"renameat", {"EIO", "EXDEV"}},
    {"renameat2", {"EIO", "EINVAL", "EXDEV"}},
    {"fchmod", {"EPERM"}},
    {"unlinkat", {"EIO"}},
    {"flock", {"ENOLCK", "EINTR", "EAGAIN"}},
    {"getrandom", {"ENOSYS", "EAGAIN"}},
    {"fsync", {"EIO"}},
    {"fdatasync", {"EIO", "ENOSPC"}},
    {"sync_file_range", {"EIO"}},
    {"syncfs", {"EIO"}},
    {"fsetxattr", {"EIO", "ENOSPC", "EOPNOTSUPP"}},
    {"fgetxattr", {"EIO"}},
};

const std::string kOld = patternBytes(70001, 1);  // what the earlier run was given
const std::string kNew = patternBytes(90017, 2);  // what this run is given
// An input that the programs read, cipher and write in several pieces.
const std::string kLong = patternBytes((std::size_t{5} << 19) + 17, 3);


std::size_t cipherSize(std::size_t plain) { return 16 * (plain / 16 + 1); }

using Files = std::map<std::string, std::string>;

Files snapshot(const TempDir& dir) {
    Files files;
    for (const auto& name : dir.entries()) files[name] = readBytes(dir / name);
    return files;
}

// One program run on a folder prepared as a later run of a user would find it.
struct Scenario {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> outputs;
    std::function<void(const TempDir&)> prepare;
    // Whether the outputs in `now` are the complete outputs of this run.
    std::function<bool(const TempDir&, const Files& before)> completeAndNew;
    // A key file and ciphertext that must always decrypt, to either plaintext.
    std::string pairKey, pairEnc;
};

// Test names and messages show the scenario by its name.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

std::string testName(const std::string& text) {
    std::string name;
    for (char c : text) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

void runQuietly(const std::string& program, const std::vector<std::string>& args, const TempDir& dir) {
    testing_support::RunOptions o;
    o.cwd = dir.path();
    const auto r = testing_support::run(program, args, o);
    ASSERT_EQ(r.status, 0) << program << ": " << r.err;
}

// Whether STEM.enc has the length of the ciphertext of `plain` and STEM.dec
// holds `plain`: what a complete roundtrip leaves.
bool roundtripLeft(const TempDir& dir, const std::string& stem, const std::string& plain) {
    const std::string enc = dir / (stem + ".enc"), dec = dir / (stem + ".dec");
    return exists(enc) && readBytes(enc).size() == cipherSize(plain.size()) && exists(dec) && readBytes(dec) == plain;
}

// Encipher of STEM.pdf, now holding `plain` (one of the constants above),
// over the pair that an earlier Encipher of it left.
Scenario encipherOverAnEarlierPair(std::string name, const std::string& stem, const std::string& plain) {
    const std::string input = stem + ".pdf", key = stem + ".key", enc = stem + ".enc";
    return {std::move(name), ENCIPHER_PATH, {input}, {key, enc},
            [input, &plain](const TempDir& dir) {
                writeBytes(dir / input, kOld);
                runQuietly(ENCIPHER_PATH, {input}, dir);
                writeBytes(dir / input, plain);
            },
            [key, enc, &plain](const TempDir& dir, const Files& before) {
                return exists(dir / key) && readBytes(dir / key) != before.at(key) &&
                       decryptPair(dir / enc, dir / key) == plain;
            },
            key, enc};
}

// Encipher of `input`, notes.key or notes.enc: an input named like one of
// the outputs that an earlier Encipher of notes.pdf left.
Scenario encipherOnAnOutputsName(std::string name, const std::string& input) {
    return {std::move(name), ENCIPHER_PATH, {input}, {"notes.key", "notes.enc"},
            [input](const TempDir& dir) {
                writeBytes(dir / "notes.pdf", kOld);
                runQuietly(ENCIPHER_PATH, {"notes.pdf"}, dir);
                ::unlink((dir / "notes.pdf").c_str());
                writeBytes(dir / input, kNew);
            },
            [](const TempDir& dir, const Files&) { return decryptPair(dir / "notes.enc", dir / "notes.key") == kNew; },
            "", ""};
}

const Scenario kScenarios[] = {
    {"roundtrip over earlier outputs", ROUNDTRIP_PATH, {"report.pdf"}, {"report.enc", "report.dec"},
     [](const TempDir& dir) {
         writeBytes(dir / "report.pdf", kOld);
         runQuietly(ROUNDTRIP_PATH, {"report.pdf"}, dir);
         writeBytes(dir / "report.pdf", kNew);
     },
     [](const TempDir& dir, const Files& before) {
         return roundtripLeft(dir, "report", kNew) && readBytes(dir / "report.enc") != before.at("report.enc");
     },
     "", ""},
    {"roundtrip on an input named like its ciphertext", ROUNDTRIP_PATH, {"data.enc"}, {"data.enc", "data.dec"},
     [](const TempDir& dir) {
         writeBytes(dir / "data.enc", kOld);
         runQuietly(ROUNDTRIP_PATH, {"data.enc"}, dir);
         writeBytes(dir / "data.enc", kNew);
         // Moved away, as the refusal of a run beside it asks.
         ::unlink((dir / "data.dec").c_str());
     },
     [](const TempDir& dir, const Files&) { return roundtripLeft(dir, "data", kNew); }, "", ""},
    encipherOverAnEarlierPair("Encipher over an earlier pair", "report", kNew),
    encipherOnAnOutputsName("Encipher on an input named like its key file", "notes.key"),
    encipherOnAnOutputsName("Encipher on an input named like its ciphertext", "notes.enc"),
    encipherOverAnEarlierPair("Encipher on an input of several pieces", "long", kLong),
    {"roundtrip on an input of several pieces", ROUNDTRIP_PATH, {"long.pdf"}, {"long.enc", "long.dec"},
     [](const TempDir& dir) { writeBytes(dir / "long.pdf", kLong); },
     [](const TempDir& dir, const Files&) { return roundtripLeft(dir, "long", kLong); }, "", ""},
    {"Decrypt over an earlier plaintext", DECRYPT_PATH, {"report.enc", "report.key"}, {"report.dec"},
     [](const TempDir& dir) {
         writeBytes(dir / "report.dec", kOld);
         writeBytes(dir / "report.pdf", kNew);
         runQuietly(ENCIPHER_PATH, {"report.pdf"}, dir);
         ::unlink((dir / "report.pdf").c_str());
     },
     [](const TempDir& dir, const Files&) { return exists(dir / "report.dec") && readBytes(dir / "report.dec") == kNew; },
     "report.key", "report.enc"},
};

// The last line a failed run printed must be one of the tools' failures.
bool endsInAFailureLine(const std::string& err) {
    if (err.empty() || err.back() != '\n') return false;
    const std::size_t start = err.rfind('\n', err.size() - 2);
    const std::string line = err.substr(start == std::string::npos ? 0 : start + 1);
    for (const char* known : {"Failed to open file: ", "Failed to allocate memory\n", "Error reading file\n",
                              "Failed to write file\n", "Encryption failed\n", "Decryption failed\n",
                              "Invalid key file: "})
        if (line.rfind(known, 0) == 0) return true;
    return err.find("Error from reader: ") != std::string::npos;
}

enum class Ending { Exited, Signalled, Killed };

void expectNoSanitizerReport(const std::string& err) {
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
}

// Checks the folder after one run; `what` names the run. Gives whether the
// run was killed between the moves of a commit.
bool checkRun(const Scenario& s, const TempDir& dir, const Files& before, const testing_support::RunResult& r,
              Ending ending, const std::string& what) {
    SCOPED_TRACE(s.name + ", " + what);
    expectNoSanitizerReport(r.err);
    const Files after = snapshot(dir);

    bool allOld = true;
    for (const auto& name : s.outputs) {
        const auto was = before.find(name);
        const auto is = after.find(name);
        const bool same = (was == before.end()) ? is == after.end() : is != after.end() && is->second == was->second;
        allOld = allOld && same;
    }
    const bool allNew = s.completeAndNew(dir, before);

    // Files other than the outputs, the input among them unless it is an
    // output, are as they were; nothing else has appeared.
    std::set<std::string> names;
    for (const auto& [name, bytes] : after) names.insert(name);
    std::set<std::string> expected;
    for (const auto& [name, bytes] : before) expected.insert(name);
    if (allNew)
        for (const auto& name : s.outputs) expected.insert(name);

    if (ending == Ending::Killed && !((allOld || allNew) && names == expected)) {
        // SIGKILL can stop a run between the moves of its commit, which no
        // file system makes one: then only hidden names are new, and unless
        // every output is in place, nothing is lost (what a name held before
        // is kept under a hidden name).
        for (const auto& [name, bytes] : before) {
            bool kept = allNew;
            for (const auto& [other, content] : after) kept = kept || content == bytes;
            EXPECT_TRUE(kept) << name << " was lost";
        }
        for (const auto& name : names) {
            if (!expected.count(name) && std::find(s.outputs.begin(), s.outputs.end(), name) == s.outputs.end()) {
                EXPECT_EQ(name.rfind(".cipherfile-", 0), 0u) << name;
            }
        }
        return true;
    }
    EXPECT_TRUE(allOld || allNew) << "outputs are neither all as before nor all complete";
    EXPECT_EQ(names, expected) << "files left behind or missing";
    for (const auto& [name, bytes] : before) {
        if (std::find(s.outputs.begin(), s.outputs.end(), name) == s.outputs.end() && after.count(name)) {
            EXPECT_TRUE(after.at(name) == bytes) << name << " changed";
        }
    }
    if (!s.pairKey.empty()) {
        const auto plain = decryptPair(dir / s.pairEnc, dir / s.pairKey);
        EXPECT_TRUE(plain == kOld || plain == kNew || plain == kLong) << "the key file and the ciphertext do not belong together";
    }
    if (ending == Ending::Exited) {
        if (r.status == 0) {
            EXPECT_TRUE(allNew) << "status 0 without complete outputs";
        } else {
            EXPECT_TRUE(endsInAFailureLine(r.err)) << "status " << r.status << " with: " << r.err;
        }
    } else {
        EXPECT_NE(r.status, 0);
    }
    return false;
}

// A prepared folder for one run, copied from the scenario's template.
struct Prepared {
    TempDir dir;
    Files before;
    Prepared(const Files& files) : before(files) {
        for (const auto& [name, bytes] : files) writeBytes(dir / name, bytes);
    }
};

Files templateOf(const Scenario& s) {
    TempDir dir;
    s.prepare(dir);
    return snapshot(dir);
}

// How often the scenario's program calls each function, on a fresh copy.
std::map<std::string, int> callCounts(const Scenario& s, const Files& files) {
    Prepared run(files);
    return fault::countCalls(s.program, s.args, run.dir.path());
}

std::string faultAt(const std::string& function, int n, const std::string& action) {
    return function + ":" + std::to_string(n) + ":" + action;
}

bool isHidden(const std::string& name) { return name.rfind(".cipherfile-", 0) == 0; }

Files withoutHidden(Files files) {
    for (auto it = files.begin(); it != files.end();) it = isHidden(it->first) ? files.erase(it) : ++it;
    return files;
}

std::set<std::string> namesOf(const Files& files) {
    std::set<std::string> names;
    for (const auto& [name, bytes] : files) names.insert(name);
    return names;
}

std::string listed(const std::set<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : " ") + name;
    return text;
}

// What differs between two states of a folder, by name: "" when none.
std::string differences(const Files& expected, const Files& actual) {
    std::set<std::string> differing;
    for (const auto& [name, bytes] : expected)
        if (!actual.count(name) || actual.at(name) != bytes) differing.insert(name);
    for (const auto& [name, bytes] : actual)
        if (!expected.count(name)) differing.insert(name);
    return listed(differing);
}

// The files that are not outputs (the input among them, unless it is one)
// are as they were.
void expectOthersUnchanged(const Scenario& s, const Files& before, const Files& after) {
    for (const auto& [name, bytes] : before)
        if (std::find(s.outputs.begin(), s.outputs.end(), name) == s.outputs.end()) {
            EXPECT_TRUE(after.count(name) && after.at(name) == bytes) << name << " changed";
        }
}

// The names that a complete run adds to the folder it started from.
std::set<std::string> namesAfterSuccess(const Scenario& s, const Files& before) {
    std::set<std::string> names = namesOf(before);
    names.insert(s.outputs.begin(), s.outputs.end());
    return names;
}

// Whether the outputs are those of a complete run of the scenario's program
// on an input holding `plain` (for Decrypt: on a pair that decrypts to it).
bool leftByARunOn(const Scenario& s, const TempDir& dir, const std::string& plain) {
    if (s.program == ROUNDTRIP_PATH) {
        const std::string& enc = s.outputs[0];
        return roundtripLeft(dir, enc.substr(0, enc.size() - 4), plain);
    }
    if (s.program == ENCIPHER_PATH) return decryptPair(dir / s.outputs[1], dir / s.outputs[0]) == plain;
    return exists(dir / s.outputs[0]) && readBytes(dir / s.outputs[0]) == plain;
}

// Standard output's "... written to" lines.
std::string writtenToLines(const std::string& out) {
    std::istringstream lines(out);
    std::string found;
    for (std::string line; std::getline(lines, line);)
        if (line.find(" written to \"") != std::string::npos) found += line + "\n";
    return found;
}

// A run that must have failed, reported it and left every file as it was.
// Encipher and Decrypt print a "written to" line only once the output is
// named and flushed for good; roundtrip prints its first one before its
// read-back, which a later failure undoes, so its lines are not looked at.
void expectFailedWithNothingChanged(const Scenario& s, const Prepared& run, const testing_support::RunResult& r,
                                    const std::string& what) {
    SCOPED_TRACE(s.name + ", " + what);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(endsInAFailureLine(r.err)) << r.err;
    EXPECT_EQ(differences(run.before, snapshot(run.dir)), "") << "files changed, appeared or went";
    if (s.program != ROUNDTRIP_PATH) {
        EXPECT_EQ(writtenToLines(r.out), "") << "a \"written to\" line for a file that is not there";
    }
}

// A run that must have succeeded, with every output complete and new.
void expectCompleteAndNew(const Scenario& s, const Prepared& run, const testing_support::RunResult& r,
                          const std::string& what) {
    SCOPED_TRACE(s.name + ", " + what);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(s.completeAndNew(run.dir, run.before)) << "outputs not complete and new";
    const Files after = snapshot(run.dir);
    EXPECT_EQ(listed(namesOf(after)), listed(namesAfterSuccess(s, run.before)));
    expectOthersUnchanged(s, run.before, after);
}

// How the scenario's program ends without a fault. Some scenarios are
// refused (an input named like a file that its run would replace, say):
// a fault must not turn those into anything else either.
struct CleanRun {
    testing_support::RunResult result;
    std::map<std::string, mode_t> modes;  // of the outputs, after a run that succeeded
    bool succeeded() const { return result.status == 0; }
};

CleanRun cleanRun(const Scenario& s, const Files& files) {
    Prepared run(files);
    testing_support::RunOptions here;
    here.cwd = run.dir.path();
    CleanRun clean{testing_support::run(s.program, s.args, here), {}};
    if (clean.succeeded())
        for (const auto& name : s.outputs) clean.modes[name] = testing_support::permissionBits(run.dir / name);
    return clean;
}

std::string lastLine(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const std::size_t newline = text.rfind('\n');
    return newline == std::string::npos ? text : text.substr(newline + 1);
}

// A run that must have ended as the fault-free one: complete and new
// outputs, or the same refusal with every file as it was.
void expectEndedAsWithoutTheFault(const Scenario& s, const Prepared& run, const testing_support::RunResult& r,
                                  const CleanRun& clean, const std::string& what) {
    if (!clean.succeeded()) {
        SCOPED_TRACE(s.name + ", " + what);
        EXPECT_EQ(r.status, clean.result.status) << r.err;
        EXPECT_EQ(lastLine(r.err), lastLine(clean.result.err));
        EXPECT_EQ(differences(run.before, snapshot(run.dir)), "") << "files changed, appeared or went";
        return;
    }
    expectCompleteAndNew(s, run, r, what);
}

class Faults : public ::testing::TestWithParam<Scenario> {};

TEST_P(Faults, EveryFailingCallLeavesWholeFiles) {
    const Scenario& s = GetParam();
    const Files files = templateOf(s);
    auto counts = callCounts(s, files);
    ASSERT_GT(counts["write"], 0) << "the fault library did not see the program's calls";
    int injected = 0;
    for (const auto& [function, actions] : kFaults) {
        for (int n = 1; n <= counts[function]; ++n) {
            for (const auto& action : actions) {
                const std::string f = function + ":" + std::to_string(n) + ":" + action;
                Prepared run(files);
                const auto r = fault::runWithFault(s.program, s.args, run.dir.path(), f);
                injected += r.injected;
                // Every counted call is reached again, and fails: the calls
                // of one function come in the same order in every run, also
                // those of the pass's reader and writer threads (each
                // function is called by one thread at a time). Only a short
                // transfer of one byte cannot be made shorter.
                if (action != "short") {
                    EXPECT_TRUE(r.injected) << f << " was never reached";
                }
                checkRun(s, run.dir, run.before, r, Ending::Exited, f);
            }
        }
    }
    EXPECT_GT(injected, 0);
    std::printf("%s: %d faults injected\n", s.name.c_str(), injected);
}

TEST_P(Faults, ASignalAtAnyCallLeavesWholeFiles) {
    const Scenario& s = GetParam();
    const Files files = templateOf(s);
    auto counts = callCounts(s, files);
    int paused = 0, between = 0;
    for (const auto& [function, actions] : kFaults) {
        for (int n = 1; n <= counts[function]; ++n) {
            for (int signal : {SIGINT, SIGTERM, SIGKILL}) {
                const std::string where = function + ":" + std::to_string(n);
                Prepared run(files);
                const auto r = fault::runWithPause(s.program, s.args, run.dir.path(), where, signal);
                paused += r.paused;
                const Ending ending = !r.paused ? Ending::Exited : signal == SIGKILL ? Ending::Killed : Ending::Signalled;
                between += checkRun(s, run.dir, run.before, r, ending, where + " " + strsignal(signal));
            }
        }
    }
    EXPECT_GT(paused, 0);
    std::printf("%s: %d runs stopped by a signal, %d of them killed between the moves of a commit\n",
                s.name.c_str(), paused, between);
}

// The run after one killed at `where`: `next` is the scenario's own
// program, or Decrypt on the pair that Encipher writes. Whatever the killed
// run left, the next one must first put the folder back as it was before
// the killed run, or keep it as the killed run left it if all the killed
// run's outputs were in place; then it does its own work, which shows which
// of the two it found (a run that `clean` shows refused is refused again,
// with every file as before). Both runs are traced, and each call of
// theirs must come in an order that a power failure at any point would
// leave recoverable (order.hpp): the killed run's up to the kill, the next
// run's, its recovery among them, whole. Gives whether the kill took effect.
bool killAndRunAgain(const Scenario& s, const Files& files, const CleanRun& clean, const std::string& where,
                     const std::string& next) {
    Prepared run(files);
    const auto killed = fault::runWithFault(s.program, s.args, run.dir.path(), where + ":kill", true);
    if (!killed.injected) {
        // Not reached this time: an ordinary run.
        checkRun(s, run.dir, run.before, killed, Ending::Exited, where);
        EXPECT_EQ(order::violations(killed.trace, order::Ended::ByItself), "") << s.name << ", " << where << ":\n"
                                                                               << killed.trace;
        return false;
    }
    const std::string what = where + " killed, then " + (next == s.program ? "the same program" : "Decrypt");
    SCOPED_TRACE(s.name + ", " + what);
    EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    EXPECT_EQ(order::violations(killed.trace, order::Ended::Killed), "") << "the killed run:\n" << killed.trace;
    std::vector<Files> found{run.before};
    if (s.completeAndNew(run.dir, run.before)) found.push_back(withoutHidden(snapshot(run.dir)));

    // Decrypt follows Encipher, whose outputs are the key file and the ciphertext.
    const bool decrypting = next != s.program;
    const std::string key = decrypting ? s.outputs[0] : "", enc = decrypting ? s.outputs[1] : "";
    // A next run that never ends (recovering again and again, say) dies of
    // SIGALRM, and fails the case, instead of stopping the tests.
    const auto r = fault::runTraced(next, decrypting ? std::vector<std::string>{enc, key} : s.args, run.dir.path(),
                                    [] { ::alarm(30); });
    expectNoSanitizerReport(r.err);
    EXPECT_EQ(order::violations(r.trace, order::Ended::ByItself), "") << "the next run:\n" << r.trace;
    if (r.status == 0) {
        EXPECT_GT(order::nameChanges(r.trace), 0) << "a run that succeeded, traced without a name change";
    }
    const Files after = snapshot(run.dir);
    std::set<std::string> hidden;
    for (const auto& [name, bytes] : after)
        if (isHidden(name)) hidden.insert(name);
    EXPECT_EQ(listed(hidden), "") << "hidden files left behind";

    if (!decrypting && !clean.succeeded()) {
        EXPECT_EQ(r.status, clean.result.status) << r.err;
        EXPECT_EQ(lastLine(r.err), lastLine(clean.result.err));
        EXPECT_EQ(differences(run.before, after), "") << "files changed, appeared or went";
        return true;
    }
    // roundtrip of an input named like its ciphertext leaves the input's
    // plaintext beside it: once the killed run's outputs are all in place,
    // the next run on that name is refused before it reads anything.
    if (!decrypting && s.program == ROUNDTRIP_PATH && s.args[0] == s.outputs[0] && r.status == 1 &&
        r.err == "Failed to open file: File exists\n") {
        EXPECT_EQ(found.size(), 2u) << "refused, but the killed run's outputs were not all in place";
        EXPECT_EQ(differences(found.back(), after), "") << "files changed, appeared or went";
        return true;
    }
    if (!decrypting) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(listed(namesOf(after)), listed(namesAfterSuccess(s, run.before)));
        expectOthersUnchanged(s, run.before, after);
        // The input that the next run read: the plaintext of the pair for
        // Decrypt (which a killed Decrypt never touches), else the input
        // file as the next run found it.
        std::vector<std::string> inputs;
        if (s.program == DECRYPT_PATH) {
            if (const auto plain = decryptPair(run.dir / s.args[0], run.dir / s.args[1])) inputs.push_back(*plain);
        } else {
            for (const auto& state : found)
                if (state.count(s.args[0])) inputs.push_back(state.at(s.args[0]));
        }
        EXPECT_TRUE(std::any_of(inputs.begin(), inputs.end(),
                                [&](const std::string& input) { return leftByARunOn(s, run.dir, input); }))
            << "the next run found neither the folder as it was before nor the killed run's complete outputs";
        return true;
    }

    // Decrypt changes no file of the pair: it shows the pair that it found.
    const auto state = std::find_if(found.begin(), found.end(), [&](const Files& f) {
        const auto same = [&](const std::string& name) {
            return f.count(name) ? after.count(name) && after.at(name) == f.at(name) : !after.count(name);
        };
        return same(key) && same(enc);
    });
    EXPECT_TRUE(state != found.end()) << "a pair that is neither the earlier one nor the killed run's complete one";
    if (state == found.end()) return true;
    const std::string dec = enc.substr(0, enc.size() - 4) + ".dec";
    std::set<std::string> names = namesOf(*state);
    if (const auto plain = decryptPair(run.dir / enc, run.dir / key)) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(after.count(dec) && after.at(dec) == *plain) << dec << " is not the plaintext of the pair";
        names.insert(dec);
    } else {
        EXPECT_NE(r.status, 0);
    }
    EXPECT_EQ(listed(namesOf(after)), listed(names));
    return true;
}

TEST_P(Faults, AKillAtAnyCallIsUndoneOrCompletedByTheNextRun) {
    const Scenario& s = GetParam();
    const Files files = templateOf(s);
    const CleanRun clean = cleanRun(s, files);
    int killed = 0;
    for (const auto& [function, count] : callCounts(s, files)) {
        // Allocations are thousands of calls, mostly libcrypto's set-up
        // before any file is opened; the file calls are where a run can be
        // caught with its files half done.
        if (fault::isAllocation(function)) continue;
        for (int n = 1; n <= count; ++n) {
            const std::string where = function + ":" + std::to_string(n);
            killed += killAndRunAgain(s, files, clean, where, s.program);
            if (s.program == ENCIPHER_PATH) killAndRunAgain(s, files, clean, where, DECRYPT_PATH);
        }
    }
    EXPECT_GT(killed, 0);
    std::printf("%s: %d runs killed, each followed by the next\n", s.name.c_str(), killed);
}

// A read or write that is interrupted, or a write that takes only part of
// its bytes, is no failure: the run goes on as if it had not happened.
TEST_P(Faults, InterruptedAndShortCallsChangeNothing) {
    const Scenario& s = GetParam();
    const Files files = templateOf(s);
    const auto counts = callCounts(s, files);
    // What the run prints without faults, the key's display aside.
    const auto masked = [](const std::string& err) {
        const std::string display = cli::keyDisplayIn(err);
        std::string text = err;
        if (!display.empty())
            for (std::size_t at; (at = text.find(display)) != std::string::npos;) text.replace(at, display.size(), "{KEY}");
        return text;
    };
    const CleanRun clean = cleanRun(s, files);
    int injected = 0;
    for (const auto& [function, action] : std::vector<std::pair<std::string, std::string>>{
             {"read", "EINTR"}, {"pread", "EINTR"}, {"write", "EINTR"}, {"write", "short"}}) {
        const int count = counts.count(function) ? counts.at(function) : 0;
        for (int n = 1; n <= count; ++n) {
            const std::string f = faultAt(function, n, action);
            Prepared run(files);
            const auto r = fault::runWithFault(s.program, s.args, run.dir.path(), f);
            if (!r.injected) continue;  // a write of one byte has no shorter form
            ++injected;
            expectEndedAsWithoutTheFault(s, run, r, clean, f);
            EXPECT_EQ(r.out, clean.result.out) << f;
            EXPECT_EQ(masked(r.err), masked(clean.result.err)) << f;
            for (const auto& [name, mode] : clean.modes)
                if (exists(run.dir / name)) {
                    EXPECT_EQ(testing_support::permissionBits(run.dir / name), mode) << f << ": " << name;
                }
        }
    }
    EXPECT_GT(injected, 0);
}

// Once the data of an output or the folder cannot be flushed, nothing the
// run wrote can be trusted to survive a power cut: it fails and undoes all.
TEST_P(Faults, AFailingFlushFailsTheRunAndChangesNothing) {
    const Scenario& s = GetParam();
    const Files files = templateOf(s);
    if (!cleanRun(s, files).succeeded()) GTEST_SKIP() << "refused without a fault: nothing to flush";
    auto counts = callCounts(s, files);
    EXPECT_GE(counts["fdatasync"], static_cast<int>(s.outputs.size())) << "each output's data is flushed before it is named";
    EXPECT_GE(counts["fsync"], 1) << "the folder is flushed once the names changed";
    // Where the file system is not known to journal its metadata, its last
    // flush comes after every output is in place (what was kept aside is
    // removed, and that is on disk before the journal goes): it is tried
    // once more, so one failure of it leaves the run complete.
    bool journaled = true;
    {
        TempDir here;
        const int folder = ::open(here.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        journaled = cf::flushes::journalsMetadata(folder);
        ::close(folder);
    }
    for (const char* function : {"fsync", "fdatasync", "sync_file_range", "syncfs"})
        for (int n = 1; n <= counts[function]; ++n) {
            const std::string f = faultAt(function, n, "EIO");
            Prepared run(files);
            const auto r = fault::runWithFault(s.program, s.args, run.dir.path(), f);
            EXPECT_TRUE(r.injected) << f;
            if (!journaled && std::string(function) == "syncfs" && n == counts[function])
                expectCompleteAndNew(s, run, r, f);
            else
                expectFailedWithNothingChanged(s, run, r, f);
        }
}

INSTANTIATE_TEST_SUITE_P(Programs, Faults, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return testName(info.param.name); });

}  // namespace

namespace {

TEST(FailingClose, AfterACompleteWriteFailsTheRunAndLeavesTheTarget) {
    // A deferred write error shows only at close(): the output must not be
    // named. Of all the closes of a Decrypt run, the one of its output must
    // fail the run; the others (inputs, locks) may pass unnoticed.
    const Scenario& s = kScenarios[std::size(kScenarios) - 1];
    ASSERT_EQ(s.program, std::string(DECRYPT_PATH));
    const Files files = templateOf(s);
    auto counts = callCounts(s, files);
    int failedWrites = 0;
    for (int n = 1; n <= counts["close"]; ++n) {
        const std::string f = "close:" + std::to_string(n) + ":EIO";
        Prepared run(files);
        const auto r = fault::runWithFault(s.program, s.args, run.dir.path(), f);
        checkRun(s, run.dir, run.before, r, Ending::Exited, f);
        if (r.status != 0) {
            EXPECT_EQ(r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1), "Failed to write file\n") << f;
            EXPECT_EQ(readBytes(run.dir / "report.dec"), kOld) << f;
            ++failedWrites;
        }
    }
    EXPECT_EQ(failedWrites, 1);
}

// Every allocation of a run failed in turn: the run may survive it (stdio,
// say, goes on unbuffered) and complete, or fail; either way no file is
// left half changed and nothing hidden stays. A run allocates thousands of
// times, libcrypto's set-up most, so one scenario per program is tried,
// each in shards that ctest spreads over the cores. Only where the fault
// library counts allocations: not under AddressSanitizer.
#ifdef CIPHERFILE_INJECT_ALLOCATIONS

constexpr int kAllocationShards = 4;
const char* const kAllocationScenarios[] = {"roundtrip on an input named like its ciphertext",
                                            "Encipher over an earlier pair", "Decrypt over an earlier plaintext"};

const Scenario& scenarioNamed(const std::string& name) {
    const auto s = std::find_if(std::begin(kScenarios), std::end(kScenarios),
                                [&](const Scenario& candidate) { return candidate.name == name; });
    if (s == std::end(kScenarios)) throw std::logic_error("no scenario " + name);
    return *s;
}

struct AllocationShard {
    std::string scenario;
    int shard;  // tries the calls n with n % kAllocationShards == shard
};

void PrintTo(const AllocationShard& a, std::ostream* os) {
    *os << a.scenario << ", shard " << a.shard + 1 << " of " << kAllocationShards;
}

std::vector<AllocationShard> allocationShards() {
    std::vector<AllocationShard> shards;
    for (const char* name : kAllocationScenarios)
        for (int shard = 0; shard < kAllocationShards; ++shard) shards.push_back({name, shard});
    return shards;
}

class Allocations : public ::testing::TestWithParam<AllocationShard> {};

TEST_P(Allocations, AFailedAllocationChangesNothing) {
    const Scenario& s = scenarioNamed(GetParam().scenario);
    const int shard = GetParam().shard;
    const Files files = templateOf(s);
    const auto counts = callCounts(s, files);
    std::map<int, int> statuses;
    for (const char* function : {"malloc", "calloc", "realloc"}) {
        const int count = counts.count(function) ? counts.at(function) : 0;
        for (int n = 1; n <= count; ++n) {
            if (n % kAllocationShards != shard) continue;
            const std::string f = faultAt(function, n, "ENOMEM");
            Prepared run(files);
            const auto r = fault::runWithFault(s.program, s.args, run.dir.path(), f);
            if (!r.injected) continue;
            ++statuses[r.status];
            if (r.status == 0) {
                expectCompleteAndNew(s, run, r, f);
                continue;
            }
            SCOPED_TRACE(s.name + ", " + f);
            EXPECT_EQ(differences(run.before, snapshot(run.dir)), "") << "status " << r.status << ": " << r.err;
            // The library ends with status 1 and the message of the step,
            // or with 255 and none; an exception let through aborts. The one
            // crash allowed is libcrypto's own: OpenSSL 3.0 uses a lock of
            // its set-up whose allocation failed (about 50 calls, before any
            // file is opened).
            EXPECT_TRUE(r.status == 1 || r.status == 255 || r.status == 128 + SIGSEGV)
                << "status " << r.status << ": " << r.err;
            if (r.status == 1) {
                EXPECT_TRUE(endsInAFailureLine(r.err)) << r.err;
            }
        }
    }
    int injected = 0;
    std::string summary;
    for (const auto& [status, runs] : statuses) {
        injected += runs;
        summary += " " + std::to_string(runs) + " with status " + std::to_string(status);
    }
    EXPECT_GT(injected, 0);
    std::printf("%s, shard %d of %d: %d allocations failed:%s\n", s.name.c_str(), shard + 1, kAllocationShards, injected,
                summary.c_str());
}

INSTANTIATE_TEST_SUITE_P(Programs, Allocations, ::testing::ValuesIn(allocationShards()),
                         [](const ::testing::TestParamInfo<AllocationShard>& info) {
                             return testName(info.param.scenario) + "_" + std::to_string(info.param.shard + 1);
                         });

#endif  // CIPHERFILE_INJECT_ALLOCATIONS

// Where the file system keeps modes, an output whose mode cannot be set
// fails the run (a replaced 0640 file would otherwise become 0600); EPERM
// and EOPNOTSUPP come from file systems without modes, and are no failure.
TEST(FailingFchmod, FailsTheRunWhereTheFileSystemKeepsModes) {
    int failed = 0;
    for (const Scenario& s : kScenarios) {
        const Files files = templateOf(s);
        const CleanRun clean = cleanRun(s, files);
        const auto counts = callCounts(s, files);
        const int count = counts.count("fchmod") ? counts.at("fchmod") : 0;
        for (int n = 1; n <= count; ++n)
            for (const char* action : {"EIO", "EPERM", "EOPNOTSUPP"}) {
                const std::string f = faultAt("fchmod", n, action);
                Prepared run(files);
                const auto r = fault::runWithFault(s.program, s.args, run.dir.path(), f);
                EXPECT_TRUE(r.injected) << s.name << ", " << f;
                if (std::string(action) == "EIO") {
                    expectFailedWithNothingChanged(s, run, r, f);
                    ++failed;
                } else {
                    expectEndedAsWithoutTheFault(s, run, r, clean, f);
                }
            }
    }
    EXPECT_GT(failed, 0);
}

// Encipher and Decrypt print where an output was written once it is there
// for good. With Encipher's second linkat failing, standard output once said
// `Encrypt key written to "r.key"` of a run that was undone; every call
// that changes a name is failed here, whatever its number.
TEST(WrittenToLines, NameOnlyFilesThatAreThere) {
    int failed = 0;
    for (const Scenario& s : kScenarios) {
        if (s.program == ROUNDTRIP_PATH) continue;
        const Files files = templateOf(s);
        const auto counts = callCounts(s, files);
        for (const char* function : {"linkat", "renameat2", "renameat", "rename", "unlinkat"}) {
            const int count = counts.count(function) ? counts.at(function) : 0;
            for (int n = 1; n <= count; ++n) {
                const std::string f = faultAt(function, n, "EIO");
                Prepared run(files);
                const auto r = fault::runWithFault(s.program, s.args, run.dir.path(), f);
                if (r.status == 0) {
                    expectCompleteAndNew(s, run, r, f);
                } else {
                    expectFailedWithNothingChanged(s, run, r, f);
                    ++failed;
                }
            }
        }
    }
    EXPECT_GT(failed, 0);
}

}  // namespace

namespace {

// A random generator that cannot be seeded (libcrypto seeds it through
// getentropy): every program ends before it has printed or changed
// anything, silently, with exit(-1), which its parent sees as status 255.
TEST(FailingRandomGenerator, EndsEveryProgramSilentlyWithStatus255) {
    for (const Scenario& s : kScenarios) {
        SCOPED_TRACE(s.name);
        Prepared run(templateOf(s));
        const auto r = fault::runWithFault(s.program, s.args, run.dir.path(), "getentropy:1:EIO");
        EXPECT_TRUE(r.injected);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(snapshot(run.dir) == run.before) << "files changed";
    }
}

// Encipher names its key file on standard output only once the pair is in
// place (issue 16): under a link that fails, the commit puts everything
// back, and no line may say that a key file or a ciphertext was written.
TEST(FailingLink, EncipherTellsOfNoFileThatItDidNotLeave) {
    int failed = 0;
    for (const Scenario& s : kScenarios) {
        if (s.program != ENCIPHER_PATH) continue;
        const Files files = templateOf(s);
        std::map<std::string, int> counts;
        {
            Prepared run(files);
            counts = fault::countCalls(s.program, s.args, run.dir.path());
        }
        for (int n = 1; n <= counts["linkat"]; ++n) {
            const std::string f = "linkat:" + std::to_string(n) + ":EIO";
            Prepared run(files);
            const auto r = fault::runWithFault(s.program, s.args, run.dir.path(), f);
            checkRun(s, run.dir, run.before, r, Ending::Exited, f);
            for (const char* line : {"Encrypt key written to", "Encrypted message written to"})
                EXPECT_EQ(r.out.find(line) != std::string::npos, r.status == 0) << s.name << ", " << f << ": " << r.out;
            failed += r.status != 0;
        }
    }
    EXPECT_GT(failed, 0);
}

// Issue 24: roundtrip reads its ciphertext back through a second
// descriptor of it (opened afresh, or a copy); where none can be had (EMFILE), it said "Failed to
// allocate memory". Each descriptor call failed in turn with EMFILE fails
// the run with the open's message and changes nothing, or changes nothing
// of the run's outcome.
TEST(FailingDescriptorCall, RoundtripsReadBackTellsOfTooManyOpenFiles) {
    int toldOfIt = 0;
    for (const Scenario& s : kScenarios) {
        if (s.program != ROUNDTRIP_PATH) continue;
        const Files files = templateOf(s);
        const auto counts = callCounts(s, files);
        // The read-back's descriptor is opened afresh through /proc (openat),
        // or copied (fcntl) without it.
        for (const char* function : {"fcntl", "openat"}) {
            const int calls = counts.count(function) ? counts.at(function) : 0;
            for (int n = 1; n <= calls; ++n) {
                const std::string f = function + (":" + std::to_string(n)) + ":EMFILE";
                Prepared run(files);
                const auto r = fault::runWithFault(s.program, s.args, run.dir.path(), f);
                checkRun(s, run.dir, run.before, r, Ending::Exited, f);
                EXPECT_EQ(r.err.find("Failed to allocate memory"), std::string::npos) << s.name << ", " << f;
                toldOfIt += lastLine(r.err) == "Failed to open file: Too many open files";
            }
        }
    }
    EXPECT_GT(toldOfIt, 0);
}

// ---- a write that fails mid-pass ----

constexpr std::uint64_t kSparse = std::uint64_t{64} << 20;  // 64 pieces of the pass

// A folder with big.pdf, 64 MiB of zeros on no disk space, and, with
// `pair`, its big.enc and big.key instead.
void layOutBig(const TempDir& dir, bool pair) {
    writeBytes(dir / "big.pdf", "");
    ASSERT_EQ(::truncate((dir / "big.pdf").c_str(), static_cast<off_t>(kSparse)), 0);
    if (!pair) return;
    testing_support::RunOptions o;
    o.cwd = dir.path();
    ASSERT_EQ(testing_support::run(ENCIPHER_PATH, {"big.pdf"}, o).status, 0);
    ASSERT_EQ(::unlink((dir / "big.pdf").c_str()), 0);
}

// Issue 24: a full disk was told only once the whole input had been read
// and ciphered (10 s for 8 GiB). Once a write has failed, a regular input
// is read no further: the run fails at once, with the counts of the whole
// pass, from the input's size and the cipher on its last blocks.
TEST(AFailedWrite, StopsThePassAndTellsTheCountsOfTheWholeInput) {
    const std::string size = std::to_string(kSparse), cipherSize = std::to_string(kSparse + 16);
    const struct {
        std::string program;
        std::vector<std::string> args;
        bool pair;
        bool spoilLastBlock;
        std::string out;
        std::string errFirst;
        std::string errLast;
    } cases[] = {
        {ENCIPHER_PATH, {"big.pdf"}, false, false, size + " bytes to be encrypted\n" + cipherSize + " bytes encrypted\n",
         "Encipher.ex : aesKey : ", "Failed to write file"},
        {ROUNDTRIP_PATH, {"big.pdf"}, false, false, size + " bytes to be encrypted\n" + cipherSize + " bytes encrypted\n",
         "aesKey : ", "Failed to write file"},
        {DECRYPT_PATH, {"big.enc", "big.key"}, true, false, size + " bytes decrypted\n",
         "byte to be decrypted : " + cipherSize, "Failed to write file"},
        // The cipher on the last blocks alone tells a bad padding as the
        // whole pass would.
        {DECRYPT_PATH, {"big.enc", "big.key"}, true, true, "", "byte to be decrypted : " + cipherSize,
         "Decryption failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program + (c.spoilLastBlock ? ", its last block spoilt" : ""));
        TempDir dir, own;
        layOutBig(dir, c.pair);
        if (c.spoilLastBlock) {
            // The last block's final byte, the padding's length (16 here, a
            // whole block of it), is that of the block before XORed into the
            // block cipher's output: flipping 0x10 in the byte before makes
            // it 0, a length no padding has, whatever the key.
            const cf::Fd enc(::open((dir / "big.enc").c_str(), O_RDWR | O_CLOEXEC));
            const auto at = static_cast<off_t>(kSparse - 1);
            unsigned char byte = 0;
            ASSERT_EQ(::pread(enc.get(), &byte, 1, at), 1);
            byte ^= 0x10;
            ASSERT_EQ(::pwrite(enc.get(), &byte, 1, at), 1);
        }
        const Files before = snapshot(dir);
        const auto r = testing_support::run(
            c.program, c.args,
            fault::detail::options(dir.path(), {{"CIPHERFILE_FAULT_COUNT", own / "counts"}},
                                   testing_support::fileSizeLimit(std::uint64_t{2} << 20)));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err.rfind(c.errFirst, 0), 0u) << r.err;
        EXPECT_EQ(lastLine(r.err), c.errLast) << r.err;
        EXPECT_TRUE(snapshot(dir) == before) << "files changed";
        std::istringstream counts(exists(own / "counts") ? readBytes(own / "counts") : "");
        int reads = -1;
        std::string name;
        for (int n; counts >> name >> n;)
            if (name == "read") reads = n;
        EXPECT_GT(reads, 0);
        EXPECT_LT(reads, 16) << "the pass read on after its write failed";
    }
}

// An input that shrinks after the failed write fails the run as any input
// that shrinks while it is read.
TEST(AFailedWrite, ThenAShrunkInputIsAReadError) {
    TempDir dir;
    layOutBig(dir, false);
    const auto r = fault::runWithPause(
        ENCIPHER_PATH, {"big.pdf"}, dir.path(), "pread:1", SIGURG,
        [&](pid_t) { ASSERT_EQ(::truncate((dir / "big.pdf").c_str(), static_cast<off_t>(kSparse / 2)), 0); },
        [] {
            sigset_t set;
            ::sigemptyset(&set);
            ::sigaddset(&set, SIGURG);
            ::sigprocmask(SIG_BLOCK, &set, nullptr);
            testing_support::fileSizeLimit(std::uint64_t{2} << 20)();
        });
    ASSERT_TRUE(r.paused) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lastLine(r.err), "Error reading file") << r.err;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"big.pdf"});
}

}  // namespace
