// SPDX-License-Identifier: MIT
// The programs on inputs of several pieces, which their pass reads, ciphers
// and writes in threads: a write or a cipher step that fails part of the way
// gives the counts of the whole input, the messages where they are on small
// inputs, the same status, and leaves the folder as it was.
#include <string>

#include <gtest/gtest.h>

#include "cipherfile/keyfile.hpp"
#include "cli.hpp"

using cli::Case;
using cli::Content;
using cli::files;
using testing_support::patternBytes;

namespace {

const std::size_t kSize = (std::size_t{3} << 20) + 5;  // three pieces and a bit
const std::string kPlain = patternBytes(kSize, 4);
const std::size_t kCipherSize = 16 * (kSize / 16 + 1);
const std::string kKey = cipherfile::composeKeyFile(reinterpret_cast<const unsigned char*>(patternBytes(32, 5).data()),
                                                    reinterpret_cast<const unsigned char*>(patternBytes(32, 6).data()));
const std::string kNotCiphertext = patternBytes(kSize, 7);  // not a multiple of 16 bytes

TEST(PassInThreads, FailuresPartOfTheWayThroughALargeInput) {
    // The limit stops the output in its second piece.
    const auto limit = testing_support::fileSizeLimit((std::size_t{3} << 19));
    const std::string counts = std::to_string(kSize) + " bytes to be encrypted\n" + std::to_string(kCipherSize) +
                               " bytes encrypted\n";
    const Case cases[] = {
        {"Encipher, a write that fails", files({{"big.pdf", kPlain}}), ENCIPHER_PATH, {"big.pdf"}, counts,
         "Encipher.ex : {KEY}\nFailed to write file\n", 1, {{"big.pdf", Content::exactly(kPlain)}}, limit},
        {"roundtrip, a write that fails", files({{"big.pdf", kPlain}}), ROUNDTRIP_PATH, {"big.pdf"}, counts,
         "{KEY}\nFailed to write file\n", 1, {{"big.pdf", Content::exactly(kPlain)}}, limit},
        {"Decrypt, a ciphertext that is not whole blocks", files({{"big.enc", kNotCiphertext}, {"big.key", kKey}}),
         DECRYPT_PATH, {"big.enc", "big.key"}, "", "byte to be decrypted : " + std::to_string(kSize) +
         "\nDecryption failed\n", 1,
         {{"big.enc", Content::exactly(kNotCiphertext)}, {"big.key", Content::exactly(kKey)}}},
    };
    for (const auto& c : cases) cli::check(c);
}

TEST(PassInThreads, DecryptWhoseWriteFailsCountsEveryByte) {
    // The ciphertext of a first run, then the same Decrypt under a limit.
    cli::TempDir dir;
    testing_support::writeBytes(dir / "big.pdf", kPlain);
    testing_support::RunOptions o;
    o.cwd = dir.path();
    ASSERT_EQ(testing_support::run(ENCIPHER_PATH, {"big.pdf"}, o).status, 0);
    o.beforeExec = testing_support::fileSizeLimit(std::size_t{3} << 20);
    const auto r = testing_support::run(DECRYPT_PATH, {"big.enc", "big.key"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::to_string(kSize) + " bytes decrypted\n");
    EXPECT_EQ(r.err, "byte to be decrypted : " + std::to_string(kCipherSize) + "\n" + cli::keyDisplayIn(r.err) +
                         "\nFailed to write file\n");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"big.enc", "big.key", "big.pdf"}));
}

}  // namespace
