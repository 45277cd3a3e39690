// SPDX-License-Identifier: MIT
// The piece-by-piece forms against the whole-buffer ones: the same bytes,
// the same failures, at the sizes where pieces begin and end, for the pass
// in threads and for the pass on the calling thread alike.
#include <csignal>
#include <string>
#include <vector>

#include <pthread.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "tool/pass.hpp"
#include "support.hpp"

namespace cf = cipherfile;
using namespace testing_support;

namespace {

const unsigned char* bytesOf(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Both directions use this one key and IV, so a pass and a whole-buffer run over the same input
// must agree byte for byte.
const std::string kKey = patternBytes(32, 41), kIv = patternBytes(32, 42);

// The reference the passes are held against. Each call makes a fresh engine, so nothing carries
// over from an earlier run.
std::string wholeEncrypt(const std::string& plain) {
    cf::crypt engine("x");
    engine.setAesKey(bytesOf(kKey));
    engine.setAesIV(bytesOf(kIv));
    unsigned char* out = nullptr;
    const std::int64_t n = engine.aesEncrypt(bytesOf(plain), plain.size(), &out);
    // Holds the engine's buffer until the returned string has copied the bytes out of it.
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
    // The sign is tested before the cast: -1 turned into a size_t would ask for a string of
    // enormous length.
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
    // r.out speaks for the cipher alone. On a negative result the output is never placed under its
    // name, and the tests that expect only the source in the folder rely on that.
    if (r.out >= 0) {
        // The commit works on the folder the staged file belongs to; the output is placed first,
        // then the commit is finished.
        cf::Commit commit(*output.ownFolder());
        EXPECT_TRUE(commit.place(output));
        commit.finish();
    }
    return r;
}

const cf::PassMode kModes[] = {cf::PassMode::Overlapped, cf::PassMode::Serial};

std::string nameOf(cf::PassMode mode) { return mode == cf::PassMode::Overlapped ? "overlapped" : "serial"; }

TEST(Pass, GivesTheBytesOfTheWholeBufferOperationsAtEveryBoundary) {
    // The sizes sit on both sides of a block, of one and two pieces, and of as many pieces as can
    // be in flight; 2 * ring * p + 17 goes round the ring twice and then some. Padding always adds
    // 1 to 16 bytes, so where p is a multiple of 16, a plaintext of p - 16 bytes gives a
    // ciphertext of exactly p.
    const std::size_t p = cf::kPassPiece, ring = cf::kPassPiecesInFlight;
    for (cf::PassMode mode : kModes)
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17}, p - 1,
                             p, p + 1, 2 * p - 1, 2 * p, 2 * p + 1, p - 16, p + 16, ring * p - 1, ring * p,
                             ring * p + 1, 2 * ring * p + 17}) {
        SCOPED_TRACE(nameOf(mode) + " pass, size " + std::to_string(size));
        TempDir dir;
        const std::string plain = patternBytes(size, static_cast<unsigned>(size));
        writeBytes(dir / "plain", plain);
        cf::crypt enc("x");
        enc.setAesKey(bytesOf(kKey));
        enc.setAesIV(bytesOf(kIv));
        const auto e = passFile(dir / "plain", dir / "cipher",
                                [&](cf::InputFile& i, cf::StagedFile& o) {
                                    return cf::encryptPass(enc, i, o, "encrypting", p, mode);
                                });
        EXPECT_EQ(e.in, size);
        const std::string cipher = readBytes(dir / "cipher");
        EXPECT_EQ(e.out, static_cast<std::int64_t>(cipher.size()));
        // Compared inside EXPECT_TRUE, a mismatch reports just false; EXPECT_EQ would print both
        // strings, which run to several pieces here.
        EXPECT_TRUE(cipher == wholeEncrypt(plain));

        cf::decrypt dec("x", bytesOf(kKey), bytesOf(kIv));
        const auto d = passFile(dir / "cipher", dir / "back", [&](cf::InputFile& i, cf::StagedFile& o) {
            return cf::decryptPass(dec, i, o, "decrypting", p, mode);
        });
        EXPECT_EQ(d.in, cipher.size());
        EXPECT_EQ(d.out, static_cast<std::int64_t>(size));
        EXPECT_TRUE(readBytes(dir / "back") == plain);
    }
}

TEST(Pass, PiecesOfAnySizeGiveTheSameBytes) {
    // Pieces that split blocks, and pieces of one byte: a thousand of them
    // round the rings of the pass in threads.
    TempDir dir;
    // 1000 bytes are 62 blocks and 8 bytes, so the ciphertext is 1008 bytes. Pieces of 33 split
    // blocks and end with one of 10 bytes, pieces of 999 leave a single byte for the last, and
    // 4096 takes the whole input at once.
    const std::string plain = patternBytes(1000, 9);
    writeBytes(dir / "plain", plain);
    const std::string expected = wholeEncrypt(plain);
    for (cf::PassMode mode : kModes)
    for (std::size_t piece : {1, 7, 16, 33, 999, 1000, 4096}) {
        SCOPED_TRACE(nameOf(mode) + " pass, pieces of " + std::to_string(piece));
        cf::crypt enc("x");
        enc.setAesKey(bytesOf(kKey));
        enc.setAesIV(bytesOf(kIv));
        // The folder outlives both loops, so from the second round on this output replaces the one
        // of the round before.
        passFile(dir / "plain", dir / "cipher",
                 [&](cf::InputFile& i, cf::StagedFile& o) { return cf::encryptPass(enc, i, o, "encrypting", piece, mode); });
        EXPECT_TRUE(readBytes(dir / "cipher") == expected);
        cf::decrypt dec("x", bytesOf(kKey), bytesOf(kIv));
        const auto d = passFile(dir / "cipher", dir / "back", [&](cf::InputFile& i, cf::StagedFile& o) {
            return cf::decryptPass(dec, i, o, "decrypting", piece, mode);
        });
        EXPECT_EQ(d.out, 1000);
        EXPECT_TRUE(readBytes(dir / "back") == plain);
    }
}

TEST(Pass, DecryptionFailsExactlyWhenTheWholeBufferOneFails) {
    const std::string good = wholeEncrypt(patternBytes(cf::kPassPiece + 5, 3));
    std::string badPadding = good;
    // The length stays right and just the last block is damaged, so the failure shows at the very
    // end, after the earlier pieces have gone through.
    badPadding[badPadding.size() - 1] ^= 0x55;
    // In order: no bytes at all, one block and 4 bytes, one piece and 3 bytes, whole blocks with a
    // damaged end, and a sound ciphertext that must still succeed.
    const std::string cases[] = {"", good.substr(0, 20), good.substr(0, cf::kPassPiece + 3), badPadding, good};
    for (cf::PassMode mode : kModes)
    for (const auto& cipher : cases) {
        SCOPED_TRACE(nameOf(mode) + " pass, ciphertext of " + std::to_string(cipher.size()) + " bytes");
        TempDir dir;
        writeBytes(dir / "cipher", cipher);
        cf::decrypt dec("x", bytesOf(kKey), bytesOf(kIv));
        const auto d = passFile(dir / "cipher", dir / "back", [&](cf::InputFile& i, cf::StagedFile& o) {
            return cf::decryptPass(dec, i, o, "decrypting", cf::kPassPiece, mode);
        });
        const auto whole = wholeDecrypt(cipher);
        EXPECT_EQ(d.in, cipher.size());
        // The expected value comes from the whole-buffer run on the same bytes, so the test holds
        // no list of its own of which cases fail.
        EXPECT_EQ(d.out, whole.first);
        if (whole.first >= 0) {
            EXPECT_TRUE(readBytes(dir / "back") == whole.second);
        } else {
            EXPECT_EQ(dir.entries(), std::vector<std::string>{"cipher"});
        }
        // The engine is still usable after a failed pass.
        const auto again = passFile(dir / "cipher", dir / "again", [&](cf::InputFile& i, cf::StagedFile& o) {
            return cf::decryptPass(dec, i, o, "decrypting", cf::kPassPiece, mode);
        });
        EXPECT_EQ(again.out, whole.first);
    }
}

TEST(Pass, AFileThatDeliversFewerBytesThanItsSizeStopsThePass) {
    // Files in sysfs commonly report a page as their size while a read gives a few bytes, which
    // makes a short read without a race against a shrinking file.
    const char* path = "/sys/devices/system/cpu/online";
    struct stat st {};
    // Skips where the file is absent, or where its stated size is no larger than what a read
    // delivers.
    if (::stat(path, &st) != 0 || st.st_size <= static_cast<off_t>(readBytes(path).size()))
        GTEST_SKIP() << path << " does not overstate its size here";
    for (cf::PassMode mode : kModes) {
        SCOPED_TRACE(nameOf(mode) + " pass");
        TempDir dir;
        cf::crypt enc("x");
        cf::InputFile input = cf::InputFile::open(path);
        cf::WriteResult created;
        cf::StagedFile output = cf::StagedFile::create(dir / "out", cf::Permissions::LikeFopen, created);
        const cf::PassResult r = cf::encryptPass(enc, input, output, "encrypting", cf::kPassPiece, mode);
        EXPECT_EQ(r.status, cf::ReadResult::ShortRead);
    }
}

// A file-size limit for this process while it lives, with writes past it
// failing instead of the kernel's SIGXFSZ ending the tests.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        // Ignored before the limit is lowered: under the default action a write past the limit
        // ends the process, while with the signal ignored the write fails with EFBIG.
        previousAction_ = ::signal(SIGXFSZ, SIG_IGN);
        // Lowers the soft limit and keeps the hard one, so the destructor can raise it again
        // without privilege.
        const rlimit limit{bytes, previous_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // A copy would restore the limit and the signal action a second time, at the wrong moment.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    // Undoes the constructor in reverse: the limit is lifted while SIGXFSZ is still ignored.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        ::signal(SIGXFSZ, previousAction_);
    }

private:
    rlimit previous_{};
    void (*previousAction_)(int) = SIG_DFL;
};

TEST(Pass, AFailedWriteStopsTheWritingButTheInputIsStillCounted) {
    // Five whole pieces and 17 bytes, against a limit of one and a half pieces below: the output
    // runs out of room early, with most of the input still to be read.
    const std::size_t size = 5 * cf::kPassPiece + 17;
    TempDir dir;
    writeBytes(dir / "plain", patternBytes(size, 5));
    for (cf::PassMode mode : kModes) {
        SCOPED_TRACE(nameOf(mode) + " pass");
        cf::crypt enc("x");
        cf::InputFile input = cf::InputFile::open((dir / "plain").c_str());
        cf::WriteResult created;
        cf::StagedFile output = cf::StagedFile::create(dir / "cipher", cf::Permissions::LikeFopen, created);
        ASSERT_TRUE(created);
        cf::PassResult r;
        {
            // The limit holds for the whole process, a pass's threads included. The block ends it
            // before the checks, so nothing they report is written under it.
            const FileSizeLimit limit(3 * cf::kPassPiece / 2);
            r = cf::encryptPass(enc, input, output, "encrypting", cf::kPassPiece, mode);
        }
        EXPECT_EQ(r.status, cf::ReadResult::Ok);
        EXPECT_EQ(r.in, size);
        // The full ciphertext length, although most of it never reached the file. With a piece a
        // multiple of 16, that is five pieces and 32 bytes: the 17 left over fill one block and
        // start another.
        EXPECT_EQ(r.out, static_cast<std::int64_t>(16 * (size / 16 + 1)));
        // The write error is found on the staged file; r.status above stays Ok because it tells of
        // the reading.
        EXPECT_EQ(output.status().status, cf::WriteResult::WriteFailed);
        EXPECT_EQ(output.status().error, EFBIG);
    }
}

TEST(Pass, AFailedCipherStepStopsTheCipherButTheInputIsStillCounted) {
    // A stand-in cipher that copies its pieces and fails on the third: what
    // it gave before is written, nothing after, and every byte is read.
    const std::size_t piece = 1000, size = 10 * piece + 7;
    TempDir dir;
    const std::string plain = patternBytes(size, 6);
    writeBytes(dir / "plain", plain);
    for (cf::PassMode mode : kModes) {
        SCOPED_TRACE(nameOf(mode) + " pass");
        int pieces = 0, ends = 0;
        const auto r = passFile(dir / "plain", dir / "copy", [&](cf::InputFile& i, cf::StagedFile& o) {
            const auto result = cf::runPass(
                i, o, "copying", piece, [] { return true; },
                [&](const unsigned char* in, std::size_t n, unsigned char* out) -> std::int64_t {
                    // The count goes up before the test, so a further call after the failure would
                    // leave it above 3.
                    if (++pieces == 3) return -1;
                    std::copy(in, in + n, out);
                    return static_cast<std::int64_t>(n);
                },
                [&](unsigned char*) -> std::int64_t { return ++ends, 0; }, mode);
            // Once the pass is over, the staged file holds what it was given.
            struct stat st {};
            // Asked through the open file, since a failed output never gets a name to look up.
            EXPECT_EQ(::fstat(o.reader().get(), &st), 0);
            EXPECT_EQ(st.st_size, static_cast<off_t>(2 * piece));
            return result;
        });
        EXPECT_EQ(r.status, cf::ReadResult::Ok);
        EXPECT_EQ(r.in, size);
        EXPECT_EQ(r.out, -1);
        EXPECT_EQ(pieces, 3);
        // The closing step is not run once a piece has failed.
        EXPECT_EQ(ends, 0);
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"plain"});
    }
}

TEST(Pass, WorkerThreadsTakeNoSignalsAndLeaveTheCallersMaskAsItWas) {
    // With a null new set, pthread_sigmask changes nothing and just reports the calling thread's
    // mask.
    sigset_t before, after, inWorker;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
    {
        cf::Worker worker;
        // The worker fills inWorker itself, so the join must come before it is read below.
        ASSERT_TRUE(worker.start([&] { ::pthread_sigmask(SIG_SETMASK, nullptr, &inWorker); }));
        worker.join(cf::Waiting::CheckingSignals);
    }
    ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGPIPE, SIGALRM, SIGXFSZ}) {
        SCOPED_TRACE(strsignal(s));
        EXPECT_EQ(::sigismember(&inWorker, s), 1);
        // Compared with the mask from before, not with zero: whoever started the tests may have
        // had some of these signals blocked.
        EXPECT_EQ(::sigismember(&after, s), ::sigismember(&before, s));
    }
}

}  // namespace
