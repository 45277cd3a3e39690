// SPDX-License-Identifier: MIT
// Every file call of every program, made to fail in turn, or stopped and
// signalled there. In a folder that already holds an earlier set of outputs,
// each run must end in one of two states: everything as it was before, or
// every output complete and new. Nothing partial, nothing left behind, and
// status 0 only for the second.
//
// The cases name functions and what their failure looks like, never call
// numbers: a first run counts the calls, and every call is then tried.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cipherfile/decrypt.hpp"
#include "cipherfile/keyfile.hpp"
#include "cli.hpp"
#include "fault/fault.hpp"
#include "support.hpp"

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
    {"flock", {"ENOLCK", "EINTR"}},
    {"getrandom", {"ENOSYS", "EAGAIN"}},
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

// Checks the folder after one run; `what` names the run. Gives whether the
// run was killed between the moves of a commit.
bool checkRun(const Scenario& s, const TempDir& dir, const Files& before, const testing_support::RunResult& r,
              Ending ending, const std::string& what) {
    SCOPED_TRACE(s.name + ", " + what);
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << r.err;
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

class Faults : public ::testing::TestWithParam<Scenario> {};

TEST_P(Faults, EveryFailingCallLeavesWholeFiles) {
    const Scenario& s = GetParam();
    const Files files = templateOf(s);
    std::map<std::string, int> counts;
    {
        Prepared run(files);
        counts = fault::countCalls(s.program, s.args, run.dir.path());
    }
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
    std::map<std::string, int> counts;
    {
        Prepared run(files);
        counts = fault::countCalls(s.program, s.args, run.dir.path());
    }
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

INSTANTIATE_TEST_SUITE_P(Programs, Faults, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             std::string name;
                             for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

}  // namespace

namespace {

TEST(FailingClose, AfterACompleteWriteFailsTheRunAndLeavesTheTarget) {
    // A deferred write error shows only at close(): the output must not be
    // named. Of all the closes of a Decrypt run, the one of its output must
    // fail the run; the others (inputs, locks) may pass unnoticed.
    const Scenario& s = kScenarios[std::size(kScenarios) - 1];
    ASSERT_EQ(s.program, std::string(DECRYPT_PATH));
    const Files files = templateOf(s);
    std::map<std::string, int> counts;
    {
        Prepared run(files);
        counts = fault::countCalls(s.program, s.args, run.dir.path());
    }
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

}  // namespace
