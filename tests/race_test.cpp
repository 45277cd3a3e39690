// SPDX-License-Identifier: MIT
// Runs on one stem at the same time: whatever their order, the folder ends
// with the complete outputs of one run, roundtrip's ciphertext and plaintext
// included, and nothing hidden.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crash.hpp"

using crash::cipherSize;
using testing_support::patternBytes;
using testing_support::readBytes;
using testing_support::TempDir;

namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

struct Input {
    std::string name;
    std::string bytes;
};

std::vector<Input> inputs(const std::vector<std::string>& names, const std::vector<std::size_t>& sizes) {
    std::vector<Input> in;
    for (std::size_t i = 0; i < names.size(); ++i)
        in.push_back({names[i], patternBytes(sizes[i % sizes.size()] + 7 * i, 40 + static_cast<unsigned>(i))});
    return in;
}

// Which input the outputs in the folder belong to, if they are the complete
// outputs of one run: roundtrip leaves no key, but a plaintext that is one
// input's and a ciphertext of that input's length; Encipher a pair that
// decrypts to one input.
std::optional<std::size_t> whoseOutputs(const std::string& program, const std::string& dir, const std::string& stem,
                                        const std::vector<Input>& in) {
    std::optional<std::string> plain;
    if (program == ROUNDTRIP_PATH) {
        const std::string enc = dir + "/" + stem + ".enc", dec = dir + "/" + stem + ".dec";
        if (!testing_support::exists(enc) || !testing_support::exists(dec)) return std::nullopt;
        plain = readBytes(dec);
        if (readBytes(enc).size() != cipherSize(plain->size())) return std::nullopt;
    } else {
        plain = cli::decryptPair(dir + "/" + stem + ".enc", dir + "/" + stem + ".key");
    }
    for (std::size_t i = 0; plain && i < in.size(); ++i)
        if (in[i].bytes == *plain) return i;
    return std::nullopt;
}

std::vector<std::string> expectedEntries(const std::string& program, const std::string& stem,
                                         const std::vector<Input>& in) {
    std::vector<std::string> names;
    for (const auto& i : in) names.push_back(i.name);
    names.push_back(stem + ".enc");
    names.push_back(stem + (program == ROUNDTRIP_PATH ? ".dec" : ".key"));
    std::sort(names.begin(), names.end());
    return names;
}

// A run that waited longer than the bound for the others: refused, nothing
// written.
bool refusedAfterTheWait(const testing_support::RunResult& r) {
    return r.status == 1 && r.out.empty() && r.err == "Failed to open file: Resource temporarily unavailable\n";
}

// Batches of roundtrip runs on one stem, on inputs large enough for their
// passes and read-backs to overlap.
TEST(ConcurrentRuns, RoundtripsOfFourEightAndTwelveMiBOnOneStemLeaveTheCompleteOutputsOfOneRun) {
    const auto in = inputs({"data.pdf", "data.docx", "data.odt"}, {4 * MiB, 8 * MiB, 12 * MiB});
    int refused = 0;
    for (int batch = 0; batch < 60; ++batch) {
        SCOPED_TRACE("batch " + std::to_string(batch));
        TempDir dir;
        for (const auto& i : in) testing_support::writeBytes(dir / i.name, i.bytes);
        std::vector<std::unique_ptr<testing_support::Started>> runs;
        for (const auto& i : in) {
            testing_support::RunOptions o;
            o.cwd = dir.path();
            o.beforeExec = [] { ::alarm(60); };
            runs.push_back(std::make_unique<testing_support::Started>(ROUNDTRIP_PATH, std::vector<std::string>{i.name}, o));
        }
        std::vector<bool> succeeded;
        for (const auto& run : runs) {
            const auto r = run->wait();
            succeeded.push_back(r.status == 0);
            refused += refusedAfterTheWait(r);
            EXPECT_TRUE(r.status == 0 || refusedAfterTheWait(r)) << "status " << r.status << ": " << r.err;
        }
        const auto whose = whoseOutputs(ROUNDTRIP_PATH, dir.path(), "data", in);
        EXPECT_TRUE(whose && succeeded[*whose]) << "the outputs are not those of one successful run";
        EXPECT_EQ(dir.entries(), expectedEntries(ROUNDTRIP_PATH, "data", in));
    }
    if (refused > 0) std::printf("%d runs waited longer than the bound and were refused\n", refused);
}

TEST(Race, ARunStartedWhileAnotherHoldsTheStemWaitsForItWholly) {
    // One run is held where a lock that is let go too early, or never taken,
    // lets another run on the same stem do all its work: roundtrip in its
    // read-back, between its two commits; Encipher between the two moves of
    // its pair. Then the second starts and, unless it has ended within 2 s,
    // the first goes on. Each must leave one run's complete outputs.
    const std::string earlier = patternBytes(70001, 1);
    const struct {
        std::string name;
        std::string program;
        std::string stem;
        std::vector<Input> in;
        std::function<std::string(const std::map<std::string, int>&)> pause;
        bool writeOnlyFolder;
    } cases[] = {
        {"roundtrip held in its read-back", ROUNDTRIP_PATH, "data", inputs({"data.pdf", "data.docx"}, {4 * MiB, 8 * MiB}),
         [](const std::map<std::string, int>& c) {
             return crash::where("read", std::max(1, c.count("read") ? c.at("read") * 3 / 4 : 1));
         },
         false},
        // Held where the ciphertext is swapped in, after the key file.
        {"Encipher held between the moves of its pair", ENCIPHER_PATH, "report",
         inputs({"report.pdf", "report.docx"}, {3000}),
         [](const std::map<std::string, int>&) { return crash::where("renameat2", "report.enc", 1); },
         false},
        {"Encipher held between the moves of its pair, in a folder that cannot be read", ENCIPHER_PATH, "report",
         inputs({"report.pdf", "report.docx"}, {3000}),
         [](const std::map<std::string, int>&) { return crash::where("renameat2", "report.enc", 1); },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir top;
        crash::Unprivileged user;
        if (c.writeOnlyFolder) {
            user = crash::unprivileged(top);
            if (!user.whyNot.empty()) {
                std::printf("%s: skipped, %s\n", c.name.c_str(), user.whyNot.c_str());
                continue;
            }
        }
        ::chmod(top.path().c_str(), 0711);
        const std::string dir = top / "run", counted = top / "counted";
        for (const std::string& d : {dir, counted}) {
            ::mkdir(d.c_str(), 0755);
            for (const auto& i : c.in) testing_support::writeBytes(d + "/" + i.name, i.bytes);
            if (c.program == ENCIPHER_PATH) {
                // An earlier pair, for the moves to replace.
                testing_support::writeBytes(d + "/report.pdf", earlier);
                crash::runQuietly(ENCIPHER_PATH, {"report.pdf"}, d);
                testing_support::writeBytes(d + "/report.pdf", c.in[0].bytes);
            }
            if (c.writeOnlyFolder) {
                user.give(d);
                ::chmod(d.c_str(), 0300);
            }
        }
        const std::string program = user.program(c.program);
        const std::vector<std::string> first{c.in[0].name}, second{c.in[1].name};
        const std::string where = c.pause(crash::countCalls(program, first, counted, user.beforeExec, user.preload()));
        SCOPED_TRACE("first run paused at " + where);
        crash::Paused held(program, first, dir, where, user.beforeExec, user.preload());
        ASSERT_TRUE(held.reached());
        if (c.program == ROUNDTRIP_PATH) {
            EXPECT_NE(held.errSoFar().find("*****"), std::string::npos) << "not in the read-back: " << held.errSoFar();
        }

        testing_support::RunOptions o;
        o.cwd = dir;
        o.beforeExec = crash::both(user.beforeExec, [] { ::alarm(60); });
        testing_support::Started other(program, second, o);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!other.ended() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        held.resume();
        const auto a = held.wait(), b = other.wait();
        EXPECT_EQ(a.status, 0) << a.err;
        EXPECT_EQ(b.status, 0) << b.err;
        ::chmod(dir.c_str(), 0700);
        EXPECT_TRUE(whoseOutputs(c.program, dir, c.stem, c.in)) << "outputs of different runs";
        EXPECT_EQ(TempDir::listFolder(dir), expectedEntries(c.program, c.stem, c.in));
    }
}

}  // namespace
