// SPDX-License-Identifier: MIT
// The piece-by-piece forms against the whole-buffer ones: the same bytes,
// the same failures, at the sizes where pieces begin and end.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cipherfile/pass.hpp"
#include "support.hpp"

namespace cf = cipherfile;
using namespace testing_support;

namespace {

const unsigned char* bytesOf(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

const std::string kKey = patternBytes(32, 41), kIv = patternBytes(32, 42);

std::string wholeEncrypt(const std::string& plain) {
    cf::crypt engine("x");
    engine.setAesKey(bytesOf(kKey));
    engine.setAesIV(bytesOf(kIv));
    unsigned char* out = nullptr;
    const std::int64_t n = engine.aesEncrypt(bytesOf(plain), plain.size(), &out);
    const cf::Buffer owned(out);
    EXPECT_GE(n, 0);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// -1 and "" when the whole-buffer decryption fails.
std::pair<std::int64_t, std::string> wholeDecrypt(const std::string& cipher) {
    cf::decrypt engine("x", bytesOf(kKey), bytesOf(kIv));
    unsigned char* out = nullptr;
    const std::int64_t n = engine.aesDecrypt(bytesOf(cipher), cipher.size(), &out);
    const cf::Buffer owned(out);
    return {n, n < 0 ? "" : std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n))};
}

// Runs a pass from `in` into `out` and gives the pass's result; the output
// is named only when the cipher succeeded, as the programs do.
template <class Pass>
cf::PassResult passFile(const std::string& in, const std::string& out, Pass pass) {
    cf::InputFile input = cf::InputFile::open(in.c_str());
    EXPECT_EQ(input.status(), cf::ReadResult::Ok);
    cf::WriteResult created;
    cf::StagedFile output = cf::StagedFile::create(out, cf::Permissions::LikeFopen, created);
    EXPECT_TRUE(created);
    const cf::PassResult r = pass(input, output);
    if (r.out >= 0) {
        cf::Commit commit(*output.ownFolder());
        EXPECT_TRUE(commit.place(output));
        commit.finish();
    }
    return r;
}

TEST(Pass, GivesTheBytesOfTheWholeBufferOperationsAtEveryBoundary) {
    const std::size_t p = cf::kPassPiece;
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17}, p - 1,
                             p, p + 1, 2 * p - 1, 2 * p, 2 * p + 1, p - 16, p + 16}) {
        SCOPED_TRACE("size " + std::to_string(size));
        TempDir dir;
        const std::string plain = patternBytes(size, static_cast<unsigned>(size));
        writeBytes(dir / "plain", plain);
        cf::crypt enc("x");
        enc.setAesKey(bytesOf(kKey));
        enc.setAesIV(bytesOf(kIv));
        const auto e = passFile(dir / "plain", dir / "cipher",
                                [&](cf::InputFile& i, cf::StagedFile& o) { return cf::encryptPass(enc, i, o); });
        EXPECT_EQ(e.in, size);
        const std::string cipher = readBytes(dir / "cipher");
        EXPECT_EQ(e.out, static_cast<std::int64_t>(cipher.size()));
        EXPECT_TRUE(cipher == wholeEncrypt(plain));

        cf::decrypt dec("x", bytesOf(kKey), bytesOf(kIv));
        const auto d = passFile(dir / "cipher", dir / "back",
                                [&](cf::InputFile& i, cf::StagedFile& o) { return cf::decryptPass(dec, i, o); });
        EXPECT_EQ(d.in, cipher.size());
        EXPECT_EQ(d.out, static_cast<std::int64_t>(size));
        EXPECT_TRUE(readBytes(dir / "back") == plain);
    }
}

TEST(Pass, PiecesOfAnySizeGiveTheSameBytes) {
    // Pieces that split blocks, and pieces of one byte.
    TempDir dir;
    const std::string plain = patternBytes(1000, 9);
    writeBytes(dir / "plain", plain);
    const std::string expected = wholeEncrypt(plain);
    for (std::size_t piece : {1, 7, 16, 33, 999, 1000, 4096}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        cf::crypt enc("x");
        enc.setAesKey(bytesOf(kKey));
        enc.setAesIV(bytesOf(kIv));
        passFile(dir / "plain", dir / "cipher",
                 [&](cf::InputFile& i, cf::StagedFile& o) { return cf::encryptPass(enc, i, o, "encrypting", piece); });
        EXPECT_TRUE(readBytes(dir / "cipher") == expected);
        cf::decrypt dec("x", bytesOf(kKey), bytesOf(kIv));
        const auto d = passFile(dir / "cipher", dir / "back", [&](cf::InputFile& i, cf::StagedFile& o) {
            return cf::decryptPass(dec, i, o, "decrypting", piece);
        });
        EXPECT_EQ(d.out, 1000);
        EXPECT_TRUE(readBytes(dir / "back") == plain);
    }
}

TEST(Pass, DecryptionFailsExactlyWhenTheWholeBufferOneFails) {
    const std::string good = wholeEncrypt(patternBytes(cf::kPassPiece + 5, 3));
    std::string badPadding = good;
    badPadding[badPadding.size() - 1] ^= 0x55;
    const std::string cases[] = {"", good.substr(0, 20), good.substr(0, cf::kPassPiece + 3), badPadding, good};
    for (const auto& cipher : cases) {
        SCOPED_TRACE("ciphertext of " + std::to_string(cipher.size()) + " bytes");
        TempDir dir;
        writeBytes(dir / "cipher", cipher);
        cf::decrypt dec("x", bytesOf(kKey), bytesOf(kIv));
        const auto d = passFile(dir / "cipher", dir / "back",
                                [&](cf::InputFile& i, cf::StagedFile& o) { return cf::decryptPass(dec, i, o); });
        const auto whole = wholeDecrypt(cipher);
        EXPECT_EQ(d.in, cipher.size());
        EXPECT_EQ(d.out, whole.first);
        if (whole.first >= 0) {
            EXPECT_TRUE(readBytes(dir / "back") == whole.second);
        } else {
            EXPECT_EQ(dir.entries(), std::vector<std::string>{"cipher"});
        }
        // The engine is still usable after a failed pass.
        const auto again = passFile(dir / "cipher", dir / "again", [&](cf::InputFile& i, cf::StagedFile& o) {
            return cf::decryptPass(dec, i, o);
        });
        EXPECT_EQ(again.out, whole.first);
    }
}

TEST(Pass, AFileThatDeliversFewerBytesThanItsSizeStopsThePass) {
    const char* path = "/sys/devices/system/cpu/online";
    struct stat st {};
    if (::stat(path, &st) != 0 || st.st_size <= static_cast<off_t>(readBytes(path).size()))
        GTEST_SKIP() << path << " does not overstate its size here";
    TempDir dir;
    cf::crypt enc("x");
    cf::InputFile input = cf::InputFile::open(path);
    cf::WriteResult created;
    cf::StagedFile output = cf::StagedFile::create(dir / "out", cf::Permissions::LikeFopen, created);
    EXPECT_EQ(cf::encryptPass(enc, input, output).status, cf::ReadResult::ShortRead);
}

}  // namespace
