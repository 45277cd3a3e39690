// SPDX-License-Identifier: MIT
// Runs on one stem at the same time: whatever their order, the folder ends
// with the complete outputs of one run, roundtrip's ciphertext and plaintext
// included, and nothing hidden.
#include <chrono>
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

struct Race {
    std::string name;
    std::string program;
    std::string stem;
    std::vector<Input> in;
    int batches;
    bool writeOnlyFolder = false;  // -wx: can be written, not read
};

void PrintTo(const Race& r, std::ostream* os) { *os << r.name; }

class ConcurrentRuns : public ::testing::TestWithParam<Race> {};

TEST_P(ConcurrentRuns, OnOneStemLeaveTheCompleteOutputsOfOneRun) {
    const Race& race = GetParam();
    TempDir top;
    crash::Unprivileged user;
    if (race.writeOnlyFolder) {
        user = crash::unprivileged(top);
        if (!user.whyNot.empty()) GTEST_SKIP() << user.whyNot;
    }
    int refused = 0;
    for (int batch = 0; batch < race.batches; ++batch) {
        SCOPED_TRACE("batch " + std::to_string(batch));
        TempDir batchDir;
        ::chmod(batchDir.path().c_str(), 0711);  // for a user other than the tests'
        const std::string dir = batchDir / "runs";
        ::mkdir(dir.c_str(), 0755);
        for (const auto& i : race.in) testing_support::writeBytes(dir + "/" + i.name, i.bytes);
        if (race.writeOnlyFolder) {
            user.give(dir);
            ::chmod(dir.c_str(), 0300);
        }
        std::vector<std::unique_ptr<testing_support::Started>> runs;
        for (const auto& i : race.in) {
            testing_support::RunOptions o;
            o.cwd = dir;
            o.beforeExec = crash::both(user.beforeExec, [] { ::alarm(60); });
            runs.push_back(std::make_unique<testing_support::Started>(user.program(race.program),
                                                                      std::vector<std::string>{i.name}, o));
        }
        std::vector<bool> succeeded;
        for (const auto& run : runs) {
            const auto r = run->wait();
            succeeded.push_back(r.status == 0);
            refused += refusedAfterTheWait(r);
            EXPECT_TRUE(r.status == 0 || refusedAfterTheWait(r)) << "status " << r.status << ": " << r.err;
        }
        ::chmod(dir.c_str(), 0700);
        const auto whose = whoseOutputs(race.program, dir, race.stem, race.in);
        EXPECT_TRUE(whose && succeeded[*whose]) << "the outputs are not those of one successful run";
        EXPECT_EQ(TempDir::listFolder(dir), expectedEntries(race.program, race.stem, race.in));
    }
    if (refused > 0) std::printf("%d runs waited longer than the bound and were refused\n", refused);
}

const std::vector<std::size_t> kLarge{4 * MiB, 8 * MiB, 12 * MiB};

INSTANTIATE_TEST_SUITE_P(
    Programs, ConcurrentRuns,
    ::testing::Values(
        Race{"roundtrip of 4, 8 and 12 MiB", ROUNDTRIP_PATH, "data", inputs({"data.pdf", "data.docx", "data.odt"}, kLarge),
             60},
        Race{"Encipher of 4, 8 and 12 MiB", ENCIPHER_PATH, "report",
             inputs({"report.pdf", "report.docx", "report.odt"}, kLarge), 30},
        Race{"six Encipher runs in a folder that cannot be read", ENCIPHER_PATH, "report",
             inputs({"report.pdf", "report.docx", "report.odt", "report.rtf", "report.md", "report.html"},
                    {64 * 1024, 200 * 1024}),
             100, true}),
    [](const ::testing::TestParamInfo<Race>& info) {
        std::string name;
        for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST(Race, ARoundtripStartedDuringAnothersReadBackWaitsForIt) {
    // One roundtrip is held in its read-back, between its two commits, while
    // another on the same stem starts; then it goes on. Were the stem's lock
    // let go between the commits, the second would write both its files
    // meanwhile and the first its plaintext after them.
    TempDir dir, counted;
    const auto in = inputs({"data.pdf", "data.docx"}, {4 * MiB, 8 * MiB});
    for (const auto& i : in) {
        testing_support::writeBytes(dir / i.name, i.bytes);
        testing_support::writeBytes(counted / i.name, i.bytes);
    }
    const auto counts = crash::countCalls(ROUNDTRIP_PATH, {"data.pdf"}, counted.path());
    const std::string where = crash::where("read", std::max(1, counts.count("read") ? counts.at("read") * 3 / 4 : 1));
    SCOPED_TRACE("first run paused at " + where);
    crash::Paused first(ROUNDTRIP_PATH, {"data.pdf"}, dir.path(), where);
    ASSERT_TRUE(first.reached());
    EXPECT_NE(first.errSoFar().find("*****"), std::string::npos) << "not in the read-back: " << first.errSoFar();

    testing_support::RunOptions o;
    o.cwd = dir.path();
    o.beforeExec = [] { ::alarm(60); };
    testing_support::Started second(ROUNDTRIP_PATH, {"data.docx"}, o);
    // Time for the second to do all its work, if nothing holds it back.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!second.ended() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    first.resume();
    const auto a = first.wait(), b = second.wait();
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_TRUE(whoseOutputs(ROUNDTRIP_PATH, dir.path(), "data", in)) << "data.enc and data.dec of different runs";
    EXPECT_EQ(dir.entries(), expectedEntries(ROUNDTRIP_PATH, "data", in));
}

}  // namespace
