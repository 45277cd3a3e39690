// SPDX-License-Identifier: MIT
// Runs that fail, run at the same time as others, or meet odd files: every
// file afterwards is whole, and a key file and ciphertext always belong
// together. Each case is one that was once seen to lose data.
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cipherfile/decrypt.hpp"
#include "cli.hpp"

namespace cf = cipherfile;
using cli::Case;
using cli::Content;
using cli::files;
using testing_support::patternBytes;
using testing_support::readBytes;
using testing_support::RunOptions;
using testing_support::TempDir;

namespace {

using cli::decryptPair;


// A null beforeExec means no extra step ahead of the program. The tests pass one to set a
// file-size limit or a umask for that run alone.
RunOptions in(const TempDir& dir, std::function<void()> beforeExec = nullptr) {
    RunOptions options;
    options.cwd = dir.path();
    options.beforeExec = std::move(beforeExec);
    return options;
}

// A hang turns into a failure of the test instead of a stuck suite.
std::function<void()> killedAfter(unsigned seconds) {
    // A pending alarm is kept across exec, so the seconds counted from here go on running in the
    // program itself.
    return [seconds] { ::alarm(seconds); };
}

// The second run has to fail after its key is made and its data encrypted, but before either
// output takes its place: the pair of the first run must then still be there, byte for byte, and
// still decrypt to the first input.
TEST(AllOrNothing, AFailedEncipherKeepsTheEarlierPair) {
    TempDir dir;
    const std::string before = patternBytes(100000, 1), after = patternBytes(200000, 2);
    testing_support::writeBytes(dir / "report.pdf", before);
    ASSERT_EQ(testing_support::run(ENCIPHER_PATH, {"report.pdf"}, in(dir)).status, 0);
    const std::string key = readBytes(dir / "report.key"), enc = readBytes(dir / "report.enc");

    testing_support::writeBytes(dir / "report.pdf", after);
    // The limit lies between the two outputs: the first ciphertext, a little over 100000 bytes,
    // was under it, while this one needs 200016. That is the 200000 bytes of input, already a
    // multiple of 16, plus a whole block of padding. Encryption therefore completes and is
    // reported, and only the write fails.
    const auto r = testing_support::run(ENCIPHER_PATH, {"report.pdf"}, in(dir, testing_support::fileSizeLimit(150000)));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "200000 bytes to be encrypted\n200016 bytes encrypted\n");
    // The expected text borrows the key display from the output it is compared with, because the
    // test cannot know the key of this run beforehand.
    EXPECT_EQ(r.err, "Encipher.ex : " + cli::keyDisplayIn(r.err) + "\nFailed to write file\n");
    EXPECT_EQ(readBytes(dir / "report.key"), key);
    EXPECT_EQ(readBytes(dir / "report.enc"), enc);
    EXPECT_EQ(decryptPair(dir / "report.enc", dir / "report.key"), before);
    // Exactly three names also means that no staged file is left over. This has to come before the
    // Decrypt run below, which adds report.dec.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"report.enc", "report.key", "report.pdf"}));

    const auto dec = testing_support::run(DECRYPT_PATH, {"report.enc", "report.key"}, in(dir));
    EXPECT_EQ(dec.status, 0) << dec.err;
    EXPECT_TRUE(readBytes(dir / "report.dec") == before);
}

TEST(AllOrNothing, OddFilesInTheInputsPlace) {
    // The pointers are taken from temporary strings, which live until the end of this full
    // expression and so outlast the call. Key and IV are 32 bytes each.
    const std::string goodKey = cf::composeKeyFile(reinterpret_cast<const unsigned char*>(patternBytes(32, 7).data()),
                                                   reinterpret_cast<const unsigned char*>(patternBytes(32, 8).data()));
    auto fifo = [](const std::string& name, std::map<std::string, std::string> others = {}) {
        // Captured by value, since the step runs later, inside cli::check, when the arguments of
        // this call are gone. Nothing is put into the Holds, so the pipe has no writer, and a
        // plain blocking open for reading would wait for one without end.
        return [name, others](const TempDir& dir, cli::Holds&) {
            ::mkfifo((dir / name).c_str(), 0600);
            for (const auto& [n, bytes] : others) testing_support::writeBytes(dir / n, bytes);
        };
    };
    // The folder listing uses lstat and counts a symbolic link as a file, so a case built with
    // this step expects anyFile for the link's name.
    auto link = [](const std::string& name, const std::string& target) {
        return [name, target](const TempDir& dir, cli::Holds&) {
            ASSERT_EQ(::symlink(target.c_str(), (dir / name).c_str()), 0);
        };
    };
    // A pipe in the key file's place is expected to end as a syntax error at the very first
    // position, not as the allocation message that a pipe in the data's place gets.
    const std::string noDocument = "Error from reader: * Line 1, Column 1\n  Syntax error: value, object or array expected.\n";
    // Each file list names every entry expected afterwards, so it also states that the refused run
    // left no output behind. In the last case the key file has 65536 spaces on top of a valid
    // document, which puts it over the limit however long that document is.
    const Case cases[] = {
        // A pipe without a writer is refused at once, like one with a writer.
        {"roundtrip on a pipe without a writer", fifo("pipe"), ROUNDTRIP_PATH, {"pipe"}, "",
         "Failed to allocate memory\n", 1, {{"pipe", Content::aPipe()}}, killedAfter(20)},
        {"Encipher on a pipe without a writer", fifo("pipe"), ENCIPHER_PATH, {"pipe"}, "", "Failed to allocate memory\n",
         1, {{"pipe", Content::aPipe()}}, killedAfter(20)},
        {"Decrypt with a ciphertext that is a pipe", fifo("x.enc", {{"x.key", goodKey}}), DECRYPT_PATH,
         {"x.enc", "x.key"}, "", "Failed to allocate memory\n", 1,
         {{"x.enc", Content::aPipe()}, {"x.key", Content::exactly(goodKey)}}, killedAfter(20)},
        {"Decrypt with a key file that is a pipe", fifo("x.key", {{"x.enc", "0123456789abcdef"}}), DECRYPT_PATH,
         {"x.enc", "x.key"}, "", noDocument, 1,
         {{"x.enc", Content::exactly("0123456789abcdef")}, {"x.key", Content::aPipe()}}, killedAfter(20)},
        // A kernel file that holds fewer bytes than its size says.
        {"a file shorter than its size", link("online", "/sys/devices/system/cpu/online"), ROUNDTRIP_PATH, {"online"},
         "", "Error reading file\n", 1, {{"online", Content::anyFile()}}},
        {"a key file larger than 64 KiB", files({{"x.enc", "0123456789abcdef"}, {"x.key", goodKey + std::string(65536, ' ')}}),
         DECRYPT_PATH, {"x.enc", "x.key"}, "", "Invalid key file: larger than 65536 bytes\n", 1,
         {{"x.enc", Content::exactly("0123456789abcdef")}, {"x.key", Content::anyFile()}}},
    };
    // A failed ASSERT inside check returns from check only, so the remaining cases still run.
    for (const auto& c : cases) cli::check(c);
}

TEST(AllOrNothing, AKeyFileOfExactly64KiBIsRead) {
    TempDir dir;
    const std::string plain = patternBytes(100, 3);
    testing_support::writeBytes(dir / "r.pdf", plain);
    ASSERT_EQ(testing_support::run(ENCIPHER_PATH, {"r.pdf"}, in(dir)).status, 0);
    std::string key = readBytes(dir / "r.key");
    // Newlines after a JSON document are mere white space, so the key stays valid while the file
    // grows to exactly 65536 bytes, the largest size accepted.
    key.resize(65536, '\n');
    testing_support::writeBytes(dir / "r.key", key);
    const auto r = testing_support::run(DECRYPT_PATH, {"r.enc", "r.key"}, in(dir));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readBytes(dir / "r.dec"), plain);
}

TEST(AllOrNothing, AFileWhoseSizeReadsZeroIsEncryptedWhole) {
    // /proc/version reports 0 bytes and holds a line of text.
    TempDir dir;
    // The link gives the input a name inside the scratch folder, and the outputs land beside it as
    // version.enc and version.key.
    ASSERT_EQ(::symlink("/proc/version", (dir / "version").c_str()), 0);
    const std::string text = readBytes("/proc/version");
    const auto r = testing_support::run(ENCIPHER_PATH, {"version"}, in(dir));
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the first line is compared. Its count must be that of the bytes actually read, not the
    // reported size of 0.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), std::to_string(text.size()) + " bytes to be encrypted");
    EXPECT_EQ(decryptPair(dir / "version.enc", dir / "version.key"), text);
}

TEST(AllOrNothing, ALinkInAnOutputsPlaceIsReplacedNotFollowed) {
    TempDir dir;
    testing_support::writeBytes(dir / "passwd", "a set-user-ID program");
    ::chmod((dir / "passwd").c_str(), 04755);
    ASSERT_EQ(::symlink((dir / "passwd").c_str(), (dir / "tool.dec").c_str()), 0);
    testing_support::writeBytes(dir / "tool.pdf", "the input");
    // The umask is fixed for the run so that the mode checked below does not depend on who starts
    // the tests: 0666 without 022 is 0644.
    const auto r = testing_support::run(ROUNDTRIP_PATH, {"tool.pdf"}, in(dir, [] { ::umask(022); }));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readBytes(dir / "passwd"), "a set-user-ID program");
    EXPECT_EQ(testing_support::permissionBits(dir / "passwd"), 04755u);
    struct stat st {};
    // lstat looks at the entry itself; stat would follow a link that was still there and describe
    // passwd instead.
    ASSERT_EQ(::lstat((dir / "tool.dec").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(readBytes(dir / "tool.dec"), "the input");
}

// The plaintexts of concurrent runs: one per input name.
std::vector<std::string> writeInputs(const TempDir& dir, const std::vector<std::string>& names, unsigned seed,
                                     std::size_t size = 3000) {
    std::vector<std::string> plains;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Lengths differ within a batch (3000, 3977, 4954, 5931 by default), so no two plaintexts
        // are equal and a match identifies one run.
        plains.push_back(patternBytes(size + 977 * i, seed * 31 + static_cast<unsigned>(i)));
        testing_support::writeBytes(dir / names[i], plains.back());
    }
    return plains;
}

bool isOneOf(const std::optional<std::string>& value, const std::vector<std::string>& choices) {
    // An empty optional, which decryptPair returns for a pair that does not decrypt, counts as no
    // match.
    return value && std::find(choices.begin(), choices.end(), *value) != choices.end();
}

TEST(Concurrency, EncipherRunsOnOneStemLeaveOneRunsPair) {
    // report.pdf, report.docx, ... all write report.key and report.enc.
    const std::vector<std::string> names{"report.pdf", "report.docx", "report.odt", "report.rtf"};
    for (unsigned batch = 0; batch < 60; ++batch) {
        SCOPED_TRACE("batch " + std::to_string(batch));
        TempDir dir;
        // Batches cycle through 2, 3 and 4 runs at once, 20 batches of each.
        const std::size_t runs = 2 + batch % 3;
        const std::vector<std::string> inputs(names.begin(), names.begin() + static_cast<long>(runs));
        const auto plains = writeInputs(dir, inputs, batch);
        std::vector<std::unique_ptr<testing_support::Started>> children;
        for (const auto& name : inputs)
            children.push_back(std::make_unique<testing_support::Started>(ENCIPHER_PATH, std::vector<std::string>{name}, in(dir)));
        // All children must have ended before the folder is examined, or a late one could replace
        // the pair between the two reads.
        for (const auto& child : children) {
            const auto r = child->wait();
            EXPECT_EQ(r.status, 0) << r.err;
        }
        // Any run may be the last to finish, but a key from one and a ciphertext from another
        // would not give back any of the inputs.
        EXPECT_TRUE(isOneOf(decryptPair(dir / "report.enc", dir / "report.key"), plains));
        std::vector<std::string> expected = inputs;
        expected.push_back("report.enc");
        expected.push_back("report.key");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(dir.entries(), expected);
    }
}

TEST(Concurrency, DecryptDuringEncipherNeverSucceedsWithAWrongPlaintext) {
    TempDir dir;
    std::vector<std::string> plains = writeInputs(dir, {"report.pdf"}, 100);
    // Puts a pair in place before the loop, so that the Decrypt of round 0 has something to read
    // even if it gets ahead of Encipher.
    ASSERT_EQ(testing_support::run(ENCIPHER_PATH, {"report.pdf"}, in(dir)).status, 0);
    for (unsigned round = 0; round < 150; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        plains.push_back(patternBytes(3000 + round % 50, 200 + round));
        // Overwriting the input is harmless here because the previous round waited for its
        // Encipher to end.
        testing_support::writeBytes(dir / "report.pdf", plains.back());
        testing_support::Started enc(ENCIPHER_PATH, {"report.pdf"}, in(dir));
        const auto dec = testing_support::run(DECRYPT_PATH, {"report.enc", "report.key"}, in(dir));
        EXPECT_EQ(enc.wait().status, 0);
        // Decrypt read one whole pair: the one before this round's or this
        // round's own.
        EXPECT_EQ(dec.status, 0) << dec.err;
        const std::string out = readBytes(dir / "report.dec");
        // In round 0 the choices are the initial plaintext and that round's own. A pair from any
        // earlier round fails the test, as it would mean that a finished Encipher had not replaced
        // it.
        EXPECT_TRUE(out == plains[plains.size() - 2] || out == plains.back());
    }
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"report.dec", "report.enc", "report.key", "report.pdf"}));
}

TEST(Concurrency, RoundtripRunsOnOneStemReadBackTheirOwnCiphertext) {
    for (unsigned batch = 0; batch < 40; ++batch) {
        SCOPED_TRACE("batch " + std::to_string(batch));
        TempDir dir;
        // Inputs of 1 MiB and slightly more: 1048576, 1049553 and 1050530 bytes.
        const auto plains = writeInputs(dir, {"data.pdf", "data.docx", "data.odt"}, batch, 1 << 20);
        std::vector<std::unique_ptr<testing_support::Started>> children;
        for (const auto& name : {"data.pdf", "data.docx", "data.odt"})
            children.push_back(std::make_unique<testing_support::Started>(ROUNDTRIP_PATH, std::vector<std::string>{name}, in(dir)));
        for (const auto& child : children) {
            const auto r = child->wait();
            EXPECT_EQ(r.status, 0) << r.err;
        }
        // The runs share data.enc and data.dec and leave no key file, so the check is on the
        // decrypted output: it must be one input in full, not a mixture.
        EXPECT_TRUE(isOneOf(readBytes(dir / "data.dec"), plains));
        EXPECT_EQ(dir.entries(),
                  (std::vector<std::string>{"data.dec", "data.docx", "data.enc", "data.odt", "data.pdf"}));
    }
}

// A symbolic link at an output's name (where fopen "wb" would follow it,
// the programs replace the link itself): the new file takes the name,
// nothing that the link reaches changes, no hidden file is left, and the
// next run on the stem succeeds. Encipher refuses a link at STEM.key
// (cli_test).
TEST(AllOrNothing, ALinkInAnOutputsPlaceIsReplacedAndTheNextRunSucceeds) {
    struct Link {
        const char* what;
        std::string to;  // under the folder: "@" stands for its path
    };
    const Link links[] = {{"dangling", "nowhere"}, {"relative", "real"}, {"absolute", "@/real"}};
    struct Run {
        const char* program;
        std::vector<std::string> args;
        const char* output;
        bool pairFirst;  // Decrypt: an Encipher run makes its pair first
    };
    const Run runs[] = {
        {ENCIPHER_PATH, {"doc.pdf"}, "doc.enc", false},
        {DECRYPT_PATH, {"doc.enc", "doc.key"}, "doc.dec", true},
        {ROUNDTRIP_PATH, {"doc.pdf"}, "doc.enc", false},
        {ROUNDTRIP_PATH, {"doc.pdf"}, "doc.dec", false},
    };
    const auto hidden = [](const TempDir& dir) {
        std::vector<std::string> found;
        for (const auto& name : dir.entries())
            if (name.rfind(".cipherfile-", 0) == 0) found.push_back(name);
        return found;
    };
    for (const Run& r : runs)
        for (const Link& l : links) {
            const std::string where = std::string(r.program) + " " + r.args[0] + ", a link (" + l.what + ") at " + r.output;
            TempDir dir;
            testing_support::writeBytes(dir / "doc.pdf", patternBytes(3000, 5));
            testing_support::writeBytes(dir / "real", "what the link reaches");
            RunOptions options;
            options.cwd = dir.path();
            if (r.pairFirst) {
                ASSERT_EQ(testing_support::run(ENCIPHER_PATH, {"doc.pdf"}, options).status, 0) << where;
            }
            const std::string to = l.to[0] == '@' ? dir.path() + l.to.substr(1) : l.to;
            ASSERT_EQ(::symlink(to.c_str(), (dir / r.output).c_str()), 0) << where;
            for (int round = 1; round <= 2; ++round) {
                const auto result = testing_support::run(r.program, r.args, options);
                EXPECT_EQ(result.status, 0) << where << ", run " << round << ": " << result.err;
                struct stat st {};
                EXPECT_TRUE(::lstat((dir / r.output).c_str(), &st) == 0 && S_ISREG(st.st_mode)) << where;
                EXPECT_EQ(hidden(dir), std::vector<std::string>{}) << where << ", run " << round;
            }
            EXPECT_EQ(readBytes(dir / "real"), "what the link reaches") << where;
            if (std::string(r.output) == "doc.dec") {
                EXPECT_EQ(readBytes(dir / "doc.dec"), patternBytes(3000, 5)) << where;
            }
        }
}

}  // namespace
