// SPDX-License-Identifier: MIT
// Decrypt, and the three programs together with each other and with the
// openssl command line.
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "cipherfile/crypt.hpp"
#include "cli.hpp"

namespace cf = cipherfile;
using cli::Case;
using cli::Content;
using cli::files;
using testing_support::patternBytes;
using testing_support::readBytes;

namespace {

// Checks the command line programs from the outside, by their exit status, their two output
// streams and the files they leave. Expected values come from calling the library directly:
// encrypted() and keyFile() build inputs from fixed patterns, and decryptRun() turns them into a
// Case for cli::check. The chained tests run Encipher and then Decrypt in one folder, in that
// order, because Decrypt reads the key file and ciphertext that Encipher leaves there. The last
// tests take ciphertexts from openssl and from reference vectors, so that a mistake shared by both
// programs cannot cancel itself out.
const unsigned char* bytesOf(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The wrong-key case needs two different keys, hence the different second arguments. The IV is 32
// bytes long like the keys, but CBC uses one 16-byte block of it.
const std::string kKeyA = patternBytes(32, 11), kKeyB = patternBytes(32, 12), kIv = patternBytes(32, 13);
// 100 is not a multiple of 16, so the ciphertext has 16 * (100 / 16 + 1) = 112 bytes, the count
// that the failure cases below spell out.
const std::string kPlain = patternBytes(100, 14);

// Only the data pointers are passed on, without lengths, so both strings must be full 32-byte
// blocks; a shorter IV has to be padded first.
std::string keyFile(const std::string& key, const std::string& iv) { return cf::composeKeyFile(bytesOf(key), bytesOf(iv)); }

// The ciphertext of `plain` under a fixed key and IV.
std::string encrypted(const std::string& plain, const std::string& key, const std::string& iv) {
    cf::crypt engine("unused");
    // The setters must run before aesEncrypt, or the ciphertext would be under the random key and
    // IV that a new engine starts with.
    engine.setAesKey(bytesOf(key));
    engine.setAesIV(bytesOf(iv));
    unsigned char* out = nullptr;
    const std::int64_t n = engine.aesEncrypt(bytesOf(plain), plain.size(), &out);
    // Ownership is taken before the copy is made, so the buffer is released even if building the
    // string throws.
    cf::Buffer owned(out);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

std::string display(const std::string& key) { return cf::keyDisplay(bytesOf(key)); }

// The count is of plaintext bytes, after the padding is gone: the 112-byte ciphertext of kPlain
// gives "100 bytes decrypted".
std::string decryptOut(long long n, const std::string& decName) {
    return std::to_string(n) + " bytes decrypted\nDecrypted file written to \"" + decName + "\"\n";
}

// A complete Decrypt run: the folder holds the ciphertext and the key file,
// and gains the plaintext.
Case decryptRun(const std::string& encName, const std::string& keyName, const std::string& decName,
                const std::string& cipher, const std::string& keyText, const std::string& plain,
                const std::string& key) {
    // The fields are the title, the starting folder, the program, its arguments, standard output,
    // standard error, the exit status and the files expected afterwards. The two counts differ on
    // purpose: standard error gives the ciphertext size, standard output the plaintext size. Both
    // inputs must come through unchanged.
    return Case{"Decrypt " + encName + " " + keyName, files({{encName, cipher}, {keyName, keyText}}), DECRYPT_PATH,
                {encName, keyName}, decryptOut(static_cast<long long>(plain.size()), decName),
                "byte to be decrypted : " + std::to_string(cipher.size()) + "\n" + display(key) + "\n", 0,
                {{encName, Content::exactly(cipher)}, {keyName, Content::exactly(keyText)},
                 {decName, Content::exactly(plain)}}};
}

const std::string kUsage = "An input file is missing.\n ./Decrypt.ex fileToDecrypt AeskeyForDecrypt\n";
// The JSON parser's complaint about text that holds no value. The same message is expected for a
// missing key file and for a ciphertext given in place of the key file.
const std::string kNoDocument = "Error from reader: * Line 1, Column 1\n  Syntax error: value, object or array expected.\n";

TEST(Decrypt, WithFixedKeyFiles) {
    const std::string cipher = encrypted(kPlain, kKeyA, kIv);
    const std::string goodKey = keyFile(kKeyA, kIv);
    const std::string otherKey = keyFile(kKeyB, kIv);
    const std::string emptyCipher = encrypted("", kKeyA, kIv);
    const Case cases[] = {
        decryptRun("report.enc", "report.key", "report.dec", cipher, goodKey, kPlain, kKeyA),
        decryptRun("report.enc", "report.final.key", "report.dec", cipher, goodKey, kPlain, kKeyA),
        decryptRun("notes.txt.enc", "k", "notes.txt.dec", cipher, goodKey, kPlain, kKeyA),
        decryptRun("e.enc", "e.key", "e.dec", emptyCipher, goodKey, "", kKeyA),
        // A key file whose stem differs from the ciphertext's only in case
        // shares its stem's lock, which the run already holds: not waited
        // for (the wait would end in "Resource temporarily unavailable").
        decryptRun("Report.enc", "report.key", "Report.dec", cipher, goodKey, kPlain, kKeyA),
        {"no argument", nullptr, DECRYPT_PATH, {}, "", kUsage, 1, {}},
        {"one argument", files({{"report.enc", cipher}}), DECRYPT_PATH, {"report.enc"}, "", kUsage, 1,
         {{"report.enc", Content::exactly(cipher)}}},
        {"three arguments", nullptr, DECRYPT_PATH, {"a", "b", "c"}, "", kUsage, 1, {}},
        {"the key file of another run", files({{"report.enc", cipher}, {"report.key", otherKey}}), DECRYPT_PATH,
         {"report.enc", "report.key"}, "", "byte to be decrypted : 112\nDecryption failed\n", 1,
         {{"report.enc", Content::exactly(cipher)}, {"report.key", Content::exactly(otherKey)}}},
        {"the arguments swapped", files({{"report.enc", cipher}, {"report.key", goodKey}}), DECRYPT_PATH,
         {"report.key", "report.enc"}, "", kNoDocument, 1,
         {{"report.enc", Content::exactly(cipher)}, {"report.key", Content::exactly(goodKey)}}},
        {"a missing key file", files({{"report.enc", cipher}}), DECRYPT_PATH, {"report.enc", "report.key"}, "",
         kNoDocument, 1, {{"report.enc", Content::exactly(cipher)}}},
        {"a missing key file and a missing ciphertext", nullptr, DECRYPT_PATH, {"report.enc", "report.key"}, "",
         kNoDocument, 1, {}},
        {"a key file that is no key file", files({{"report.enc", cipher}, {"report.key", "{\"key\": 1}"}}),
         DECRYPT_PATH, {"report.enc", "report.key"}, "", "Invalid key file: \"key\" is not a string\n", 1,
         {{"report.enc", Content::exactly(cipher)}, {"report.key", Content::exactly("{\"key\": 1}")}}},
        {"a missing ciphertext", files({{"report.key", goodKey}}), DECRYPT_PATH, {"report.enc", "report.key"}, "",
         "Failed to open file: No such file or directory\n", 1, {{"report.key", Content::exactly(goodKey)}}},
        {"an empty ciphertext", files({{"report.enc", ""}, {"report.key", goodKey}}), DECRYPT_PATH,
         {"report.enc", "report.key"}, "", "byte to be decrypted : 0\nDecryption failed\n", 1,
         {{"report.enc", Content::exactly("")}, {"report.key", Content::exactly(goodKey)}}},
        // /dev/zero gives its length as 0: an empty ciphertext.
        {"a character device as the ciphertext",
         [&](const cli::TempDir& dir, cli::Holds&) {
             testing_support::writeBytes(dir / "report.key", goodKey);
             ASSERT_EQ(::symlink("/dev/zero", (dir / "report.enc").c_str()), 0);
         },
         DECRYPT_PATH, {"report.enc", "report.key"}, "", "byte to be decrypted : 0\nDecryption failed\n", 1,
         {{"report.enc", Content::anyFile()}, {"report.key", Content::exactly(goodKey)}}},
        {"a 20-byte ciphertext", files({{"report.enc", cipher.substr(0, 20)}, {"report.key", goodKey}}),
         DECRYPT_PATH, {"report.enc", "report.key"}, "", "byte to be decrypted : 20\nDecryption failed\n", 1,
         {{"report.enc", Content::exactly(cipher.substr(0, 20))}, {"report.key", Content::exactly(goodKey)}}},
        {"the plaintext cannot be written", files({{"report.enc", cipher}, {"report.key", goodKey}}, {"report.dec"}),
         DECRYPT_PATH, {"report.enc", "report.key"}, "100 bytes decrypted\n",
         "byte to be decrypted : 112\n" + display(kKeyA) + "\nFailed to open file: Is a directory\n", 1,
         {{"report.enc", Content::exactly(cipher)},
          {"report.key", Content::exactly(goodKey)},
          {"report.dec", Content::aFolder()}}},
    };
    for (const auto& c : cases) cli::check(c);
}

// Encipher then Decrypt on one input, each run checked byte for byte.
void encipherThenDecrypt(std::size_t size) {
    // A failed ASSERT leaves only this helper, so the caller's loop goes on with the next size;
    // the trace tells which size failed.
    SCOPED_TRACE("input of " + std::to_string(size) + " bytes");
    cli::TempDir dir;
    const std::string plain = patternBytes(size, static_cast<unsigned>(size));
    testing_support::writeBytes(dir / "report.pdf", plain);
    testing_support::RunOptions options;
    options.cwd = dir.path();
    // Padding adds 1 to 16 bytes, never 0: sizes 0 and 15 give 16, while 16 and 17 give 32.
    const long long encSize = 16 * (static_cast<long long>(size) / 16 + 1);

    const auto enc = testing_support::run(ENCIPHER_PATH, {"report.pdf"}, options);
    ASSERT_EQ(enc.status, 0) << enc.err;
    EXPECT_EQ(enc.out, std::to_string(size) + " bytes to be encrypted\n" + std::to_string(encSize) +
                           " bytes encrypted\nEncrypt key written to \"report.key\"\n"
                           "Encrypted message written to \"report.enc\"\n");
    // Encipher draws a new key on each run, so the display cannot be known beforehand. It is
    // picked out of standard error here, and Decrypt must then print the same one.
    const std::string shown = cli::keyDisplayIn(enc.err);
    EXPECT_EQ(enc.err, "Encipher.ex : " + shown + "\n");

    const auto dec = testing_support::run(DECRYPT_PATH, {"report.enc", "report.key"}, options);
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out, decryptOut(static_cast<long long>(size), "report.dec"));
    EXPECT_EQ(dec.err, "byte to be decrypted : " + std::to_string(encSize) + "\n" + shown + "\n");
    EXPECT_EQ(readBytes(dir / "report.enc").size(), static_cast<std::size_t>(encSize));
    // Comparing inside EXPECT_TRUE keeps a failure from printing both contents, which can be 3 MiB
    // each.
    EXPECT_TRUE(readBytes(dir / "report.dec") == plain);
    // The whole folder is compared, so a leftover temporary file or a lost input fails the test.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"report.dec", "report.enc", "report.key", "report.pdf"}));
}

TEST(EncipherThenDecrypt, RestoresEveryInputByteForByte) {
    // The sizes lie on both sides of the 16-byte block edge; 3 << 20 is 3145728 bytes, with a
    // ciphertext of 3145744.
    for (std::size_t size : {0, 1, 15, 16, 17, 100, 4096, 3 << 20}) encipherThenDecrypt(size);
}

TEST(EncipherThenDecrypt, TwoRunsGiveDifferentKeysAndCiphertexts) {
    cli::TempDir dir;
    // Both inputs have the same content, so a difference between the ciphertexts can come only
    // from the key and IV.
    testing_support::writeBytes(dir / "a.pdf", kPlain);
    testing_support::writeBytes(dir / "b.pdf", kPlain);
    testing_support::RunOptions options;
    options.cwd = dir.path();
    ASSERT_EQ(testing_support::run(ENCIPHER_PATH, {"a.pdf"}, options).status, 0);
    ASSERT_EQ(testing_support::run(ENCIPHER_PATH, {"b.pdf"}, options).status, 0);
    EXPECT_NE(readBytes(dir / "a.key"), readBytes(dir / "b.key"));
    EXPECT_NE(readBytes(dir / "a.enc"), readBytes(dir / "b.enc"));
    // Crossing the pairs is refused, or, when the padding check passes by
    // chance, gives garbled bytes: never the plaintext.
    const auto crossed = testing_support::run(DECRYPT_PATH, {"b.enc", "a.key"}, options);
    if (crossed.status == 0) {
        EXPECT_NE(readBytes(dir / "b.dec"), kPlain);
    } else {
        EXPECT_EQ(crossed.status, 1);
        // A refused run must not leave an output file, not even an empty one.
        EXPECT_FALSE(testing_support::exists(dir / "b.dec"));
    }
    // The matching pair still has to work after the crossed attempt, which used the same key file.
    ASSERT_EQ(testing_support::run(DECRYPT_PATH, {"a.enc", "a.key"}, options).status, 0);
    EXPECT_EQ(readBytes(dir / "a.dec"), kPlain);
}

TEST(Interoperability, OpensslCiphertextsDecryptWithDecrypt) {
    const std::string openssl = cli::opensslPath();
    ASSERT_FALSE(openssl.empty()) << "openssl not found on the PATH";
    cli::TempDir dir;
    const std::string plain = patternBytes(5000, 21);
    testing_support::writeBytes(dir / "plain", plain);
    testing_support::writeBytes(dir / "data.key", keyFile(kKeyA, kIv));
    // With -K and -iv openssl derives nothing from a password and writes no salt header, so its
    // output is the bare ciphertext and can be compared byte for byte. No working folder is set
    // for this run, hence the full paths.
    const auto r = testing_support::run(openssl, {"enc", "-aes-256-cbc", "-K", cli::hex(kKeyA), "-iv",
                                                  cli::hex(kIv.substr(0, 16)), "-in", dir / "plain", "-out",
                                                  dir / "data.enc"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readBytes(dir / "data.enc"), encrypted(plain, kKeyA, kIv));
    testing_support::RunOptions options;
    options.cwd = dir.path();
    const auto dec = testing_support::run(DECRYPT_PATH, {"data.enc", "data.key"}, options);
    EXPECT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out, decryptOut(5000, "data.dec"));
    EXPECT_TRUE(readBytes(dir / "data.dec") == plain);
}

TEST(Interoperability, ReferenceVectorsThroughDecrypt) {
    const auto v = testing_support::referenceVectors(VECTORS_FILE);
    ASSERT_EQ(v.cipher.size(), 80u);
    // The vector's IV is one 16-byte block, while a key file takes 32 bytes. The filler does not
    // affect the result: the engine test fills with 0x55 and expects the same ciphertext.
    const std::string key = keyFile(v.key, v.iv + std::string(16, '\0'));
    cli::check(decryptRun("vectors.enc", "vectors.key", "vectors.dec", v.cipher, key, v.plain, v.key));
}

}  // namespace
