// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli.hpp"

using cli::Case;
using cli::Content;
using cli::files;
using testing_support::patternBytes;

namespace {

const std::string kReport = patternBytes(100);
const std::string kOldKey = cipherfile::composeKeyFile(reinterpret_cast<const unsigned char*>(patternBytes(32, 5).data()),
                                                       reinterpret_cast<const unsigned char*>(patternBytes(32, 6).data()));
const std::string kTlsKey = "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIHVzZXIgc2VjcmV0IGtleSBieXRlcyBoZXJl\n-----END PRIVATE KEY-----\n";

// A symbolic link named `name` to /dev/zero: a character device, whose
// position query gives 0, read as an input of 0 bytes, not to no end.
std::function<void(const cli::TempDir&, cli::Holds&)> linkToDevZero(std::string name) {
    return [name](const cli::TempDir& dir, cli::Holds&) { ASSERT_EQ(::symlink("/dev/zero", (dir / name).c_str()), 0); };
}

std::string roundtripOut(long long in, long long enc, const std::string& encName, const std::string& decName) {
    return std::to_string(in) + " bytes to be encrypted\n" + std::to_string(enc) + " bytes encrypted\n" +
           "Encrypted message written to \"" + encName + "\"\n" + std::to_string(in) + " bytes decrypted\n" +
           "Decrypted file written to \"" + decName + "\"\n";
}

std::string roundtripErr(long long enc) {
    return "{KEY}\n*******************************\nbyte to be dectypted : " + std::to_string(enc) + "\n{KEY}\n";
}

TEST(Roundtrip, CompleteRuns) {
    const Case cases[] = {
        {"worked run", files({{"report.pdf", kReport}}), ROUNDTRIP_PATH, {"report.pdf"},
         roundtripOut(100, 112, "report.enc", "report.dec"), roundtripErr(112), 0,
         {{"report.pdf", Content::exactly(kReport)},
          {"report.enc", Content::ofSize(112)},
          {"report.dec", Content::exactly(kReport)}}},
        {"empty input", files({{"empty", ""}}), ROUNDTRIP_PATH, {"empty"},
         roundtripOut(0, 16, "empty.enc", "empty.dec"), roundtripErr(16), 0,
         {{"empty", Content::exactly("")}, {"empty.enc", Content::ofSize(16)}, {"empty.dec", Content::exactly("")}}},
        {"a character device", linkToDevZero("zero"), ROUNDTRIP_PATH, {"zero"},
         roundtripOut(0, 16, "zero.enc", "zero.dec"), roundtripErr(16), 0,
         {{"zero", Content::anyFile()}, {"zero.enc", Content::ofSize(16)}, {"zero.dec", Content::exactly("")}}},
        {"15 bytes", files({{"a.b", patternBytes(15)}}), ROUNDTRIP_PATH, {"a.b"},
         roundtripOut(15, 16, "a.enc", "a.dec"), roundtripErr(16), 0,
         {{"a.b", Content::ofSize(15)}, {"a.enc", Content::ofSize(16)}, {"a.dec", Content::exactly(patternBytes(15))}}},
        {"16 bytes", files({{"notes.txt", patternBytes(16)}}), ROUNDTRIP_PATH, {"notes.txt"},
         roundtripOut(16, 32, "notes.txt.enc", "notes.txt.dec"), roundtripErr(32), 0,
         {{"notes.txt", Content::ofSize(16)},
          {"notes.txt.enc", Content::ofSize(32)},
          {"notes.txt.dec", Content::exactly(patternBytes(16))}}},
        {"17 bytes, two cut-able dots", files({{"archive.tar.gz", patternBytes(17)}}), ROUNDTRIP_PATH,
         {"archive.tar.gz"}, roundtripOut(17, 32, "archive.tar.enc", "archive.tar.dec"), roundtripErr(32), 0,
         {{"archive.tar.gz", Content::ofSize(17)},
          {"archive.tar.enc", Content::ofSize(32)},
          {"archive.tar.dec", Content::exactly(patternBytes(17))}}},
        {"input named like its ciphertext", files({{"report.enc", kReport}}), ROUNDTRIP_PATH, {"report.enc"},
         roundtripOut(100, 112, "report.enc", "report.dec"), roundtripErr(112), 0,
         {{"report.enc", Content::ofSize(112)}, {"report.dec", Content::exactly(kReport)}}},
        {"outputs stay in the input's folder", files({{"dir.old/file", kReport}}, {"dir.old"}), ROUNDTRIP_PATH,
         {"dir.old/file"}, roundtripOut(100, 112, "dir.old/file.enc", "dir.old/file.dec"), roundtripErr(112), 0,
         {{"dir.old", Content::aFolder()},
          {"dir.old/file", Content::exactly(kReport)},
          {"dir.old/file.enc", Content::ofSize(112)},
          {"dir.old/file.dec", Content::exactly(kReport)}}},
    };
    for (const auto& c : cases) cli::check(c);
}

TEST(Roundtrip, Failures) {
    const std::string before = "an earlier ciphertext";
    const Case cases[] = {
        // Its ciphertext would sit beside a key that does not decrypt it
        // (issue 16): refused as Encipher refuses, before the pass (issue 23).
        {"a key file of the stem beside the input", files({{"report.docx", kReport}, {"report.key", kOldKey},
                                                           {"report.enc", before}}),
         ROUNDTRIP_PATH, {"report.docx"}, "", "Failed to open file: File exists\n", 1,
         {{"report.docx", Content::exactly(kReport)},
          {"report.key", Content::exactly(kOldKey)},
          {"report.enc", Content::exactly(before)}}},
        {"a file of another kind at the key file's name is no key file", files({{"report.docx", kReport},
                                                                               {"report.key", kTlsKey}}),
         ROUNDTRIP_PATH, {"report.docx"}, roundtripOut(100, 112, "report.enc", "report.dec"), roundtripErr(112), 0,
         {{"report.docx", Content::exactly(kReport)},
          {"report.key", Content::exactly(kTlsKey)},
          {"report.enc", Content::ofSize(112)},
          {"report.dec", Content::exactly(kReport)}}},
        {"no argument", nullptr, ROUNDTRIP_PATH, {}, "", "No file argument supplied.\n", 1, {}},
        {"two arguments", files({{"a", "x"}}), ROUNDTRIP_PATH, {"a", "a"}, "", "No file argument supplied.\n", 1,
         {{"a", Content::exactly("x")}}},
        {"missing input", nullptr, ROUNDTRIP_PATH, {"report.pdf"}, "",
         "Failed to open file: No such file or directory\n", 1, {}},
        {"a folder as input", files({}, {"report.pdf"}), ROUNDTRIP_PATH, {"report.pdf"}, "",
         "Failed to open file: Is a directory\n", 1, {{"report.pdf", Content::aFolder()}}},
        {"ciphertext cannot be opened", files({{"report.pdf", kReport}}, {"report.enc"}), ROUNDTRIP_PATH,
         {"report.pdf"}, "100 bytes to be encrypted\n112 bytes encrypted\n",
         "{KEY}\nFailed to open file: Is a directory\n", 1,
         {{"report.pdf", Content::exactly(kReport)}, {"report.enc", Content::aFolder()}}},
        // The ciphertext was in place when its line was printed; the failing
        // second half takes it back out (issue 8).
        {"plaintext cannot be opened: the ciphertext is taken back", files({{"report.pdf", kReport}}, {"report.dec"}),
         ROUNDTRIP_PATH, {"report.pdf"},
         "100 bytes to be encrypted\n112 bytes encrypted\nEncrypted message written to \"report.enc\"\n"
         "100 bytes decrypted\n",
         "{KEY}\n*******************************\nbyte to be dectypted : 112\n{KEY}\n"
         "Failed to open file: Is a directory\n",
         1, {{"report.pdf", Content::exactly(kReport)}, {"report.dec", Content::aFolder()}}},
        {"plaintext cannot be opened: an earlier ciphertext is put back",
         files({{"report.pdf", kReport}, {"report.enc", before}}, {"report.dec"}), ROUNDTRIP_PATH, {"report.pdf"},
         "100 bytes to be encrypted\n112 bytes encrypted\nEncrypted message written to \"report.enc\"\n"
         "100 bytes decrypted\n",
         "{KEY}\n*******************************\nbyte to be dectypted : 112\n{KEY}\n"
         "Failed to open file: Is a directory\n",
         1,
         {{"report.pdf", Content::exactly(kReport)},
          {"report.enc", Content::exactly(before)},
          {"report.dec", Content::aFolder()}}},
        // Whatever holds STEM.dec, the input named like its ciphertext is
        // never put at risk: the run is refused before the pass (issue 23),
        // as Encipher of STEM.enc is beside STEM.key.
        {"an input named like its ciphertext beside its stem's plaintext is refused",
         files({{"data.enc", kReport}}, {"data.dec"}), ROUNDTRIP_PATH, {"data.enc"}, "",
         "Failed to open file: File exists\n", 1,
         {{"data.enc", Content::exactly(kReport)}, {"data.dec", Content::aFolder()}}},
        {"short write keeps the earlier ciphertext", files({{"report.pdf", patternBytes(200)}, {"report.enc", before}}),
         ROUNDTRIP_PATH, {"report.pdf"}, "200 bytes to be encrypted\n208 bytes encrypted\n",
         "{KEY}\nFailed to write file\n", 1,
         {{"report.pdf", Content::exactly(patternBytes(200))}, {"report.enc", Content::exactly(before)}},
         testing_support::fileSizeLimit(100)},
        {"short write over the input itself", files({{"report.enc", patternBytes(200)}}), ROUNDTRIP_PATH,
         {"report.enc"}, "200 bytes to be encrypted\n208 bytes encrypted\n", "{KEY}\nFailed to write file\n", 1,
         {{"report.enc", Content::exactly(patternBytes(200))}}, testing_support::fileSizeLimit(100)},
        {"a pipe held open by a writer",
         [](const cli::TempDir& dir, cli::Holds& holds) {
             ::mkfifo((dir / "pipe").c_str(), 0600);
             holds.push_back(std::make_shared<cipherfile::Fd>(::open((dir / "pipe").c_str(), O_RDWR)));
         },
         ROUNDTRIP_PATH, {"pipe"}, "", "Failed to allocate memory\n", 1, {{"pipe", Content::aPipe()}}},
    };
    for (const auto& c : cases) cli::check(c);
}

TEST(Roundtrip, LongDottedNamesDeepInFolders) {
    // Names shaped ".x.x.x..." keep their whole name; the run must not take
    // longer than on a short name.
    std::string name;
    while (name.size() < 250) name += ".x";
    std::string folders;
    for (int i = 0; i < 8; ++i) folders += (folders.empty() ? "" : "/") + name.substr(0, 200);
    const std::string input = folders + "/" + name;
    cli::Case c{"long dotted names",
                [&](const cli::TempDir& dir, cli::Holds&) {
                    std::string path = dir.path();
                    for (int i = 0; i < 8; ++i) ::mkdir((path += "/" + name.substr(0, 200)).c_str(), 0755);
                    testing_support::writeBytes(dir / input, kReport);
                },
                ROUNDTRIP_PATH, {input}, roundtripOut(100, 112, input + ".enc", input + ".dec"), roundtripErr(112), 0, {}};
    std::string prefix;
    for (int i = 0; i < 8; ++i) c.files[prefix += (prefix.empty() ? "" : "/") + name.substr(0, 200)] = Content::aFolder();
    c.files[input] = Content::exactly(kReport);
    c.files[input + ".enc"] = Content::ofSize(112);
    c.files[input + ".dec"] = Content::exactly(kReport);
    cli::check(c);
}

}  // namespace

namespace {

std::string encipherOut(long long in, const std::string& keyName, const std::string& encName) {
    return std::to_string(in) + " bytes to be encrypted\n" + std::to_string(16 * (in / 16 + 1)) +
           " bytes encrypted\nEncrypt key written to \"" + keyName + "\"\nEncrypted message written to \"" + encName +
           "\"\n";
}

// A complete Encipher run on `input` of 100 bytes.
Case encipherRun(const std::string& input, const std::string& keyName, const std::string& encName) {
    Case c{"Encipher " + input, files({{input, kReport}}), ENCIPHER_PATH, {input}, encipherOut(100, keyName, encName),
           "Encipher.ex : {KEY}\n", 0, {}};
    c.files[input] = Content::exactly(kReport);
    c.files[keyName] = Content::anyFile();
    c.files[encName] = Content::ofSize(112);
    c.after = cli::displaysKeyOf(keyName);
    return c;
}

TEST(Encipher, CompleteRunsAndTheirNames) {
    const Case cases[] = {
        encipherRun("report.pdf", "report.key", "report.enc"),
        encipherRun("notes.txt", "notes.txt.key", "notes.txt.enc"),
        encipherRun("archive.tar.gz", "archive.tar.key", "archive.tar.enc"),
        encipherRun("report.final.pdf", "report.final.key", "report.final.enc"),
        encipherRun("a.b.c", "a.b.key", "a.b.enc"),
        encipherRun("report", "report.key", "report.enc"),
    };
    for (const auto& c : cases) cli::check(c);

    // An input named like its ciphertext, with no key file beside it, is
    // replaced by its encryption.
    Case enc = encipherRun("report.enc", "report.key", "report.enc");
    enc.files["report.enc"] = Content::ofSize(112);
    cli::check(enc);

    const Case empty[] = {
        {"empty input", files({{"empty", ""}}), ENCIPHER_PATH, {"empty"}, encipherOut(0, "empty.key", "empty.enc"),
         "Encipher.ex : {KEY}\n", 0,
         {{"empty", Content::exactly("")}, {"empty.key", Content::anyFile()}, {"empty.enc", Content::ofSize(16)}},
         nullptr, "", cli::displaysKeyOf("empty.key")},
        {"a character device", linkToDevZero("zero"), ENCIPHER_PATH, {"zero"}, encipherOut(0, "zero.key", "zero.enc"),
         "Encipher.ex : {KEY}\n", 0,
         {{"zero", Content::anyFile()}, {"zero.key", Content::anyFile()}, {"zero.enc", Content::ofSize(16)}},
         nullptr, "", cli::displaysKeyOf("zero.key")},
    };
    for (const auto& c : empty) cli::check(c);
}

// A key file that could not be looked at is not called one that is not a
// key file (issue 16): the reason is told as it is. UndefinedBehaviorSanitizer
// needs descriptors of its own for its checks, and reports errors that are
// not there when it has none left.
TEST(Encipher, AKeyFileThatCannotBeCheckedIsReportedWithTheReason) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
    // Room for the folder, the journal and the input, and not for the
    // check of the key file, which comes before the pass.
    const Case c{"a key file that cannot be opened for the check tells why",
                 files({{"report.pdf", kReport}, {"report.key", kOldKey}}),
                 ENCIPHER_PATH,
                 {"report.pdf"},
                 "",
                 "Failed to open file: Too many open files\n",
                 1,
                 {{"report.pdf", Content::exactly(kReport)}, {"report.key", Content::exactly(kOldKey)}},
                 testing_support::descriptorsLeft(3)};
    cli::check(c);
}

TEST(Encipher, TheKeyFileOpensWithTheOpensslCommandLine) {
    const std::string openssl = cli::opensslPath();
    ASSERT_FALSE(openssl.empty()) << "openssl not found on the PATH";
    Case c = encipherRun("report.pdf", "report.key", "report.enc");
    c.after = [openssl](const cli::TempDir& dir, const testing_support::RunResult&) {
        const auto [key, iv] = cli::keyFileMaterial(dir / "report.key");
        const auto r = testing_support::run(openssl, {"enc", "-d", "-aes-256-cbc", "-K", cli::hex(key), "-iv",
                                                      cli::hex(iv.substr(0, 16)), "-in", dir / "report.enc", "-out",
                                                      dir / "restored"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(testing_support::readBytes(dir / "restored"), kReport);
        ::unlink((dir / "restored").c_str());
    };
    cli::check(c);
}

TEST(Encipher, Failures) {
    const Case cases[] = {
        {"no argument", nullptr, ENCIPHER_PATH, {}, "", "No file argument supplied.\n", 1, {}},
        {"two arguments", files({{"a", "x"}}), ENCIPHER_PATH, {"a", "b"}, "", "No file argument supplied.\n", 1,
         {{"a", Content::exactly("x")}}},
        {"missing input", nullptr, ENCIPHER_PATH, {"report.pdf"}, "", "Failed to open file: No such file or directory\n",
         1, {}},
        {"the key file cannot be written: no ciphertext either", files({{"report.pdf", kReport}}, {"report.key"}),
         ENCIPHER_PATH, {"report.pdf"}, "100 bytes to be encrypted\n112 bytes encrypted\n",
         "Encipher.ex : {KEY}\nFailed to open file: Is a directory\n", 1,
         {{"report.pdf", Content::exactly(kReport)}, {"report.key", Content::aFolder()}}},
        {"a short write of the key file keeps the earlier files",
         files({{"report.pdf", kReport}, {"report.key", kOldKey}, {"report.enc", "old ciphertext"}}), ENCIPHER_PATH,
         {"report.pdf"}, "100 bytes to be encrypted\n112 bytes encrypted\n",
         "Encipher.ex : {KEY}\nFailed to write file\n", 1,
         {{"report.pdf", Content::exactly(kReport)},
          {"report.key", Content::exactly(kOldKey)},
          {"report.enc", Content::exactly("old ciphertext")}},
         testing_support::fileSizeLimit(85)},
        // Both files are written before either takes its name (issue 8).
        {"the ciphertext cannot be written: no key file either", files({{"report.pdf", kReport}}, {"report.enc"}),
         ENCIPHER_PATH, {"report.pdf"}, "100 bytes to be encrypted\n112 bytes encrypted\n",
         "Encipher.ex : {KEY}\nFailed to open file: Is a directory\n", 1,
         {{"report.pdf", Content::exactly(kReport)}, {"report.enc", Content::aFolder()}}},
        // A run never makes its own input unrecoverable (issue 16): not by
        // encrypting a key file in place, whatever it holds, nor by
        // replacing the key of the ciphertext that it is given.
        {"an input that is its own key file is refused", files({{"notes.key", kReport}}), ENCIPHER_PATH, {"notes.key"},
         "", "Failed to open file: File exists\n",
         1, {{"notes.key", Content::exactly(kReport)}}},
        {"a key file of these tools as the input is refused too", files({{"notes.key", kOldKey}}), ENCIPHER_PATH,
         {"notes.key"},
         "", "Failed to open file: File exists\n", 1, {{"notes.key", Content::exactly(kOldKey)}}},
        {"a ciphertext beside its key file is refused", files({{"report.enc", kReport}, {"report.key", kOldKey}}),
         ENCIPHER_PATH, {"report.enc"}, "", "Failed to open file: File exists\n", 1,
         {{"report.enc", Content::exactly(kReport)}, {"report.key", Content::exactly(kOldKey)}}},
        // A STEM.key that is not a key file was never an output (issue 8).
        {"a TLS private key beside the input is never replaced",
         files({{"server.crt", kReport}, {"server.key", kTlsKey}}), ENCIPHER_PATH, {"server.crt"},
         "", "Failed to open file: File exists\n", 1,
         {{"server.crt", Content::exactly(kReport)}, {"server.key", Content::exactly(kTlsKey)}}},
        {"a key file larger than a key file is never replaced",
         files({{"talk.pdf", kReport}, {"talk.key", kOldKey + std::string(70000, ' ')}}), ENCIPHER_PATH, {"talk.pdf"},
         "", "Failed to open file: File exists\n", 1,
         {{"talk.pdf", Content::exactly(kReport)}, {"talk.key", Content::ofSize(static_cast<long long>(kOldKey.size()) + 70000)}}},
        {"a symbolic link in the key file's place is not followed to check it",
         [](const cli::TempDir& dir, cli::Holds&) {
             testing_support::writeBytes(dir / "report.pdf", kReport);
             testing_support::writeBytes(dir / "real.key", kOldKey);
             ASSERT_EQ(::symlink("real.key", (dir / "report.key").c_str()), 0);
         },
         ENCIPHER_PATH, {"report.pdf"}, "", "Failed to open file: File exists\n", 1,
         {{"report.pdf", Content::exactly(kReport)},
          {"real.key", Content::exactly(kOldKey)},
          {"report.key", Content::anyFile()}}},
        // Under `ulimit -f` the process is not killed by SIGXFSZ (issue 8).
        {"a file-size limit gives a message, not a signal", files({{"report.pdf", patternBytes(200000)}}), ENCIPHER_PATH,
         {"report.pdf"}, "200000 bytes to be encrypted\n200016 bytes encrypted\n",
         "Encipher.ex : {KEY}\nFailed to write file\n", 1, {{"report.pdf", Content::ofSize(200000)}},
         testing_support::fileSizeLimit(150000, false)},
    };
    for (const auto& c : cases) cli::check(c);
}

}  // namespace

namespace {

// Decrypt on STEM.enc and STEM.key as an ordinary Encipher run of STEM.pdf
// left them; `shownStem` is the stem as the console shows it.
Case decryptEncipheredPair(const std::string& stem, const std::string& shownStem) {
    return {"Decrypt " + shownStem + ".enc",
            [stem](const cli::TempDir& dir, cli::Holds&) {
                testing_support::writeBytes(dir / (stem + ".pdf"), kReport);
                testing_support::RunOptions o;
                o.cwd = dir.path();
                ASSERT_EQ(testing_support::run(ENCIPHER_PATH, {stem + ".pdf"}, o).status, 0);
            },
            DECRYPT_PATH,
            {stem + ".enc", stem + ".key"},
            "100 bytes decrypted\nDecrypted file written to \"" + shownStem + ".dec\"\n",
            "byte to be decrypted : 112\n{KEY}\n",
            0,
            {{stem + ".pdf", Content::exactly(kReport)},
             {stem + ".key", Content::anyFile()},
             {stem + ".enc", Content::ofSize(112)},
             {stem + ".dec", Content::exactly(kReport)}}};
}

// Each program started with descriptor 0, 1 or 2 closed, or all three
// (issue 16): a file that the run opened took such a number, and what was
// printed to it went into the ciphertext. Every file must be that of an
// ordinary run; what goes to a closed descriptor is lost.
TEST(ClosedStandardDescriptors, GiveTheFilesOfAnOrdinaryRun) {
    const std::vector<std::vector<int>> closings = {{0}, {1}, {2}, {0, 1, 2}};
    for (const auto& closed : closings) {
        std::string which;
        for (int fd : closed) which += (which.empty() ? "" : ", ") + std::to_string(fd);
        const auto shown = [&closed](int fd, std::string text) {
            return std::find(closed.begin(), closed.end(), fd) == closed.end() ? text : "";
        };
        const auto closeThem = [closed] {
            for (int fd : closed) ::close(fd);
        };

        Case roundtrip{"roundtrip with " + which + " closed", files({{"report.pdf", kReport}}), ROUNDTRIP_PATH,
                       {"report.pdf"}, shown(1, roundtripOut(100, 112, "report.enc", "report.dec")),
                       shown(2, roundtripErr(112)), 0,
                       {{"report.pdf", Content::exactly(kReport)},
                        {"report.enc", Content::ofSize(112)},
                        {"report.dec", Content::exactly(kReport)}},
                       closeThem};

        Case encipher = encipherRun("report.pdf", "report.key", "report.enc");
        encipher.name += " with " + which + " closed";
        encipher.out = shown(1, encipher.out);
        encipher.err = shown(2, encipher.err);
        encipher.beforeExec = closeThem;
        encipher.after = [](const cli::TempDir& dir, const testing_support::RunResult&) {
            EXPECT_EQ(cli::decryptPair(dir / "report.enc", dir / "report.key"), kReport);
        };

        Case decrypt = decryptEncipheredPair("report", "report");
        decrypt.name += " with " + which + " closed";
        decrypt.out = shown(1, decrypt.out);
        decrypt.err = shown(2, decrypt.err);
        decrypt.beforeExec = closeThem;

        for (const Case* c : {&roundtrip, &encipher, &decrypt}) cli::check(*c);
    }
}

// A name that would rewrite the terminal (issue 16) is shown with its
// control bytes escaped in every line that names a file.
TEST(Names, ControlBytesInANameAreShownAsOctalEscapes) {
    const std::string stem = "x\x1b[1A\x1b[2K\rOK", shown = "x\\033[1A\\033[2K\\015OK";
    Case encipher = encipherRun(stem + ".pdf", stem + ".key", stem + ".enc");
    encipher.name = "Encipher " + shown + ".pdf";
    encipher.out = encipherOut(100, shown + ".key", shown + ".enc");
    const Case roundtrip{"roundtrip " + shown, files({{stem + ".pdf", kReport}}), ROUNDTRIP_PATH, {stem + ".pdf"},
                         roundtripOut(100, 112, shown + ".enc", shown + ".dec"), roundtripErr(112), 0,
                         {{stem + ".pdf", Content::exactly(kReport)},
                          {stem + ".enc", Content::ofSize(112)},
                          {stem + ".dec", Content::exactly(kReport)}}};
    // A backslash, a C1 control in UTF-8 and DEL.
    const Case decrypt = decryptEncipheredPair("a\\b\xC2\x9B" "r\x7f", "a\\\\b\\302\\233r\\177");
    // Issue 24: a lone 8-bit CSI and a Latin-1 letter, which are no UTF-8.
    const Case latin1 = decryptEncipheredPair("caf\xE9\x9B" "2J", "caf\\351\\2332J");
    for (const Case& c : {encipher, roundtrip, decrypt, latin1}) cli::check(c);
}

}  // namespace

namespace {

// --help and --version, as the only argument and with nothing of that name
// in the current folder, are answered on standard output; every other
// argument list, and those words when a file is so named, is taken as paths
// as it always was.
TEST(HelpAndVersion, AreAnsweredOnlyAsTheOnlyArgumentAndWhenNoFileHasTheirName) {
    struct Program {
        std::string path, name, help;
    };
    // The usage line, what a run writes and where, and the manual page.
    const Program programs[] = {
        {ROUNDTRIP_PATH, "roundtrip",
         "Usage: roundtrip FILE\n"
         "Encrypts FILE under a fresh random key and decrypts it again: writes the\n"
         "ciphertext STEM.enc and then the plaintext STEM.dec beside FILE (STEM: FILE\n"
         "without its last extension). No key file is written.\n"
         "See man roundtrip.\n"},
        {ENCIPHER_PATH, "Encipher",
         "Usage: Encipher FILE\n"
         "Encrypts FILE under a fresh random key and writes, beside FILE, the key\n"
         "file STEM.key and the ciphertext STEM.enc (STEM: FILE without its last\n"
         "extension).\n"
         "See man Encipher.\n"},
        {DECRYPT_PATH, "Decrypt",
         "Usage: Decrypt fileToDecrypt AeskeyForDecrypt\n"
         "Decrypts fileToDecrypt with the key file AeskeyForDecrypt and writes the\n"
         "plaintext STEM.dec beside fileToDecrypt (STEM: fileToDecrypt without its\n"
         "last extension).\n"
         "See man Decrypt.\n"},
    };
    const std::string decryptUsage = "An input file is missing.\n ./Decrypt.ex fileToDecrypt AeskeyForDecrypt\n";
    const auto symlinkNamed = [](std::string name) {
        return [name](const cli::TempDir& dir, cli::Holds&) {
            ASSERT_EQ(::symlink("nowhere", (dir / name).c_str()), 0);
        };
    };
    const auto toDevFull = [] {
        const int full = ::open("/dev/full", O_WRONLY);
        if (full >= 0) ::dup2(full, 1);
    };

    for (const Program& p : programs) {
        const bool decrypt = p.name == "Decrypt";
        // What the program does with one argument that names no file it
        // can read: Decrypt takes two.
        const auto onePath = [&](const std::string& why) {
            return decrypt ? decryptUsage : "Failed to open file: " + why + "\n";
        };
        const std::string version = p.name + " (cipherfile) " CIPHERFILE_VERSION "\n";

        std::vector<Case> cases = {
            {"--help", nullptr, p.path, {"--help"}, p.help, "", 0, {}},
            {"--version", nullptr, p.path, {"--version"}, version, "", 0, {}},
            {"--version, with a file of that name in the folder above only", files({{"--version", kReport}}, {"sub"}),
             p.path, {"--version"}, version, "", 0,
             {{"--version", Content::exactly(kReport)}, {"sub", Content::aFolder()}}, nullptr, "sub"},
            {"--help when standard output cannot take it", nullptr, p.path, {"--help"}, "",
             "Failed to write to standard output: No space left on device\n", 1, {}, toDevFull},
            {"--help beside another argument", nullptr, p.path,
             decrypt ? std::vector<std::string>{"--help", "--help", "--help"} : std::vector<std::string>{"--help", "--help"},
             "", decrypt ? decryptUsage : "No file argument supplied.\n", 1, {}},
            {"--version as a symbolic link to nothing", symlinkNamed("--version"), p.path, {"--version"}, "",
             onePath("No such file or directory"), 1, {{"--version", Content::anyFile()}}},
            {"--help as a folder", files({}, {"--help"}), p.path, {"--help"}, "", onePath("Is a directory"), 1,
             {{"--help", Content::aFolder()}}},
        };
        // No short forms, no abbreviations, no other spellings.
        for (const char* word : {"-h", "-V", "--HELP", "--vers", "--help=", "help", "--version "})
            cases.push_back({std::string("the word ") + word, nullptr, p.path, {word}, "",
                             onePath("No such file or directory"), 1, {}});
        // A file named --help or --version is processed as any other.
        if (p.name == "roundtrip") {
            cases.push_back({"a file named --help", files({{"--help", kReport}}), p.path, {"--help"},
                             roundtripOut(100, 112, "--help.enc", "--help.dec"), roundtripErr(112), 0,
                             {{"--help", Content::exactly(kReport)},
                              {"--help.enc", Content::ofSize(112)},
                              {"--help.dec", Content::exactly(kReport)}}});
        } else if (p.name == "Encipher") {
            Case c = encipherRun("--version", "--version.key", "--version.enc");
            c.name = "a file named --version";
            cases.push_back(c);
        } else {
            cases.push_back({"a file named --help, as the only argument", files({{"--help", kReport}}), p.path,
                             {"--help"}, "", decryptUsage, 1, {{"--help", Content::exactly(kReport)}}});
            // The pair that Encipher left for report.pdf, its ciphertext
            // renamed --help.
            cases.push_back({"a ciphertext named --help with its key file",
                             [](const cli::TempDir& dir, cli::Holds&) {
                                 testing_support::writeBytes(dir / "report.pdf", kReport);
                                 testing_support::RunOptions o;
                                 o.cwd = dir.path();
                                 ASSERT_EQ(testing_support::run(ENCIPHER_PATH, {"report.pdf"}, o).status, 0);
                                 ASSERT_EQ(::rename((dir / "report.enc").c_str(), (dir / "--help").c_str()), 0);
                             },
                             p.path, {"--help", "report.key"},
                             "100 bytes decrypted\nDecrypted file written to \"--help.dec\"\n",
                             "byte to be decrypted : 112\n{KEY}\n", 0,
                             {{"report.pdf", Content::exactly(kReport)},
                              {"report.key", Content::anyFile()},
                              {"--help", Content::ofSize(112)},
                              {"--help.dec", Content::exactly(kReport)}}});
        }
        for (Case& c : cases) {
            c.name = p.name + ": " + c.name;
            cli::check(c);
        }
    }
}

}  // namespace
