// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cipherfile/crypt.hpp"
#include "cipherfile/decrypt.hpp"
#include "support.hpp"
#include "tool/engine.hpp"

namespace cf = cipherfile;
using testing_support::patternBytes;
using testing_support::TempDir;

namespace {

// Checks the cipher engines from outside: round trips, known vectors, refusals, copies, key
// display, wiping of key material and output names. The helpers that follow turn strings into the
// raw byte pointers the engines take, and the buffers they give back into strings, so that a test
// can compare whole values. An engine starts with a key and IV of its own, which a test reads out
// to build the matching decryptor or replaces through the setters. The wiping tests look at bytes
// directly, first through a release function that records a block, then by scanning the process's
// own memory while an engine lives and after it is gone.
const unsigned char* bytesOf(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The buffer gets its owner before the length is looked at, so a failed call's buffer is handled
// too. A negative length gives an empty string, the same as an empty result: a caller that must
// tell them apart needs the length itself.
std::string takeBuffer(unsigned char* buffer, std::int64_t length) {
    cf::Buffer owned(buffer);
    return length < 0 ? std::string() : std::string(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(length));
}

// EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a failure the
// caller goes on with an empty string.
std::string encrypt(cf::crypt& engine, const std::string& plain) {
    unsigned char* out = nullptr;
    const std::int64_t n = engine.aesEncrypt(bytesOf(plain), plain.size(), &out);
    EXPECT_GE(n, 0);
    return takeBuffer(out, n);
}

// Gives back the engine's own return value, so that 0 (an empty plaintext) and -1 (a refusal) stay
// distinct. `plain` is overwritten in both cases.
std::int64_t decryptInto(cf::decrypt& engine, const std::string& cipher, std::string& plain) {
    unsigned char* out = nullptr;
    const std::int64_t n = engine.aesDecrypt(bytesOf(cipher), cipher.size(), &out);
    plain = takeBuffer(out, n);
    return n;
}

// The length is passed explicitly because a key may hold zero bytes, which would end a C string
// early.
std::string keyOf(const cf::aes& engine) {
    cf::SecretBlock key(engine.getAesKey());
    return std::string(reinterpret_cast<char*>(key.get()), 32);
}

std::string ivOf(const cf::aes& engine) {
    cf::SecretBlock iv(engine.getAesIV());
    return std::string(reinterpret_cast<char*>(iv.get()), 32);
}

TEST(CipherEngines, CiphertextLengthsAndRoundTrip) {
    // Padding adds 1 to 16 bytes, so the ciphertext has (n / 16 + 1) * 16 bytes: 15 gives 16, a
    // full block of 16 gives 32, and 100 gives 7 * 16 = 112.
    const std::pair<std::size_t, std::size_t> sizes[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {32, 48}, {100, 112}};
    for (const auto& [plainSize, cipherSize] : sizes) {
        cf::crypt enc("report.pdf");
        const std::string plain = patternBytes(plainSize, static_cast<unsigned>(plainSize));
        const std::string cipher = encrypt(enc, plain);
        EXPECT_EQ(cipher.size(), cipherSize) << "plaintext of " << plainSize;
        cf::SecretBlock key(enc.getAesKey()), iv(enc.getAesIV());
        cf::decrypt dec("report.enc", key.get(), iv.get());
        std::string back;
        EXPECT_EQ(decryptInto(dec, cipher, back), static_cast<std::int64_t>(plainSize));
        EXPECT_EQ(back, plain);
    }
}

TEST(CipherEngines, ReferenceVectors) {
    const auto v = testing_support::referenceVectors(VECTORS_FILE);
    // The engines get bare pointers without a length, so a short key must stop the test here,
    // before it is read past its end. The 80 bytes of ciphertext are 64 of plaintext and one whole
    // block of padding.
    ASSERT_EQ(v.key.size(), 32u);
    ASSERT_EQ(v.cipher.size(), 80u);
    const std::string iv32 = v.iv + std::string(16, '\x55');  // the second half takes no part

    cf::crypt enc("vectors.bin");
    enc.setAesKey(bytesOf(v.key));
    enc.setAesIV(bytesOf(iv32));
    EXPECT_EQ(encrypt(enc, v.plain), v.cipher);

    cf::decrypt dec("vectors.enc", bytesOf(v.key), bytesOf(iv32));
    std::string back;
    EXPECT_EQ(decryptInto(dec, v.cipher, back), 64);
    EXPECT_EQ(back, v.plain);
}

TEST(CipherEngines, DecryptionRefusesWhatItCannotDecrypt) {
    const std::string keyA(32, 'A'), keyB(32, 'B'), iv(32, 'I');
    cf::crypt enc("m");
    enc.setAesKey(bytesOf(keyA));
    enc.setAesIV(bytesOf(iv));
    const std::string cipher = encrypt(enc, patternBytes(100));

    cf::decrypt wrongKey("m.enc", bytesOf(keyB), bytesOf(iv));
    std::string out;
    // Keys, IV and plaintext are fixed, so the outcome is the same on every run. With random keys,
    // a wrong one could now and then leave padding that looks valid.
    EXPECT_EQ(decryptInto(wrongKey, cipher, out), -1) << "wrong key";

    cf::decrypt dec("m.enc", bytesOf(keyA), bytesOf(iv));
    EXPECT_EQ(decryptInto(dec, "", out), -1) << "empty input";
    // 20 bytes are one block and 4 bytes over, which no encryption with padding produces.
    EXPECT_EQ(decryptInto(dec, cipher.substr(0, 20), out), -1) << "20 bytes";

    // The engine stays usable after failed calls.
    EXPECT_EQ(decryptInto(dec, cipher, out), 100);
    EXPECT_EQ(out, patternBytes(100));
    // Only the key is replaced. The IV given to the constructor must survive both this and the
    // failed call.
    wrongKey.setAesKey(bytesOf(keyA));
    EXPECT_EQ(decryptInto(wrongKey, cipher, out), 100);
}

TEST(CipherEngines, EncryptionIsRepeatableOnOneEngineAndFreshAcrossEngines) {
    cf::crypt a("x"), b("x");
    const std::string plain = patternBytes(50);
    // Both calls start from the engine's one key and IV, so chaining state left over from the
    // first would show as a difference.
    EXPECT_EQ(encrypt(a, plain), encrypt(a, plain));
    EXPECT_NE(keyOf(a), keyOf(b));
    EXPECT_NE(ivOf(a), ivOf(b));
    EXPECT_NE(encrypt(a, plain), encrypt(b, plain));
}

TEST(CipherEngines, DecryptConstructorTakesBothKeyAndIvOrNeither) {
    const std::string key = patternBytes(32, 3), iv = patternBytes(32, 4);
    cf::decrypt given("f.enc", bytesOf(key), bytesOf(iv));
    EXPECT_EQ(keyOf(given), key);
    EXPECT_EQ(ivOf(given), iv);
    // Half a pair counts as none: the key that was passed must not turn up in the engine.
    cf::decrypt onlyKey("f.enc", bytesOf(key), nullptr);
    EXPECT_NE(keyOf(onlyKey), key);
    cf::decrypt onlyIv("f.enc", nullptr, bytesOf(iv));
    EXPECT_NE(ivOf(onlyIv), iv);
}

TEST(CipherEngines, KeyCopiesAreIndependentBlocks) {
    cf::crypt e("x");
    // Both blocks are alive at once, so different addresses mean separate blocks and not one that
    // was freed and handed out again.
    cf::SecretBlock first(e.getAesKey()), second(e.getAesKey());
    EXPECT_NE(first.get(), second.get());
    const std::string before = keyOf(e);
    // XOR with 0xff changes the byte whatever its value. Were this the engine's own storage, the
    // next read of the key would differ.
    first.get()[0] ^= 0xff;
    EXPECT_EQ(keyOf(e), before);
    EXPECT_EQ(std::memcmp(second.get(), before.data(), 32), 0);
}

TEST(CipherEngines, CopiesHoldTheSameKeyAndWork) {
    TempDir dir;
    const std::string plain = patternBytes(40);
    // A fresh engine has an empty context; copying it still works.
    cf::crypt enc(dir / "in.pdf");
    cf::crypt encCopy(enc);
    EXPECT_EQ(keyOf(encCopy), keyOf(enc));
    EXPECT_EQ(ivOf(encCopy), ivOf(enc));
    EXPECT_EQ(encrypt(encCopy, plain), encrypt(enc, plain));
    cf::crypt usedCopy(enc);  // after a call: the context is set up
    EXPECT_EQ(encrypt(usedCopy, plain), encrypt(enc, plain));

    cf::SecretBlock key(enc.getAesKey()), iv(enc.getAesIV());
    cf::decrypt dec(dir / "in.enc", key.get(), iv.get());
    std::string back;
    ASSERT_EQ(decryptInto(dec, encrypt(enc, plain), back), 40);
    cf::decrypt decCopy(dec);  // after a successful decryption: empty context
    EXPECT_EQ(decryptInto(decCopy, encrypt(enc, plain), back), 40);
    EXPECT_EQ(back, plain);

    // Output extensions: the engines set theirs, a copy keeps the default.
    EXPECT_EQ(enc.writeFile(bytesOf(plain), 0), dir / "in.enc");
    // Only the returned name matters, hence the length of 0. Both copies arrive at in.new, one
    // from in.pdf and the other from in.enc.
    EXPECT_EQ(encCopy.writeFile(bytesOf(plain), 0), dir / "in.new");
    EXPECT_EQ(dec.writeFile(bytesOf(plain), 0), dir / "in.dec");
    EXPECT_EQ(decCopy.writeFile(bytesOf(plain), 0), dir / "in.new");
}

TEST(KeyDisplay, ShowsADigestOfTheKeyNeverTheKey) {
    const std::string zeros(32, '\0');
    cf::decrypt zero("f", bytesOf(zeros), bytesOf(zeros));
    // SHA-256 of 32 zero bytes begins 66687aadf862bd776c8fc18b8e9f8e20.
    EXPECT_EQ(zero.PrintAesKey(), "aesKey : 666bdddafc540e9e70975eeb16ff473b");

    cf::crypt a("f"), b("f");
    const std::string display = a.PrintAesKey();
    // 9 characters of "aesKey : " and 32 hex digits, the first 16 bytes of the digest. The search
    // below starts at 9 because the label has letters that are not hex.
    EXPECT_EQ(display.size(), 41u);
    EXPECT_EQ(display, cf::crypt(a).PrintAesKey());
    EXPECT_NE(display, b.PrintAesKey());
    EXPECT_EQ(display.find_first_not_of("0123456789abcdef", 9), std::string::npos);
}

}  // namespace

namespace {

// What the watched release call saw: the block's bytes as it was released.
std::string g_released;
// Stands in for the release function. The bytes are copied before the free, since reading them
// afterwards would be undefined; the 32 must match the size the test allocates.
void watchRelease(void* block) {
    g_released.assign(static_cast<const char*>(block), 32);
    std::free(block);
}

TEST(KeyMaterial, BlocksAreWipedBeforeTheyAreReleased) {
    auto* block = static_cast<unsigned char*>(std::malloc(32));
    ASSERT_NE(block, nullptr);
    // A nonzero fill, so that zeros seen at release can only come from the wipe.
    std::memset(block, 0xA5, 32);
    cf::releaseBlock(block, watchRelease);
    EXPECT_EQ(g_released, std::string(32, '\0'));
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// How many times the 16 bytes `masked` XOR 0x5A stand in this process's
// writable anonymous memory and heap (not its stacks), read through
// /proc/self/mem: the bytes themselves are never held whole by the scan.
std::size_t copiesInMemory(const unsigned char* masked) {
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    void* chunk = ::mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // The largest count fails the callers' check for 0, so a scan that never ran cannot pass for a
    // wiped key.
    if (chunk == MAP_FAILED) return SIZE_MAX;
    const auto* buffer = static_cast<const unsigned char*>(chunk);
    std::size_t found = 0;
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    FILE* maps = std::fopen("/proc/self/maps", "re");
    char line[512];
    while (mem >= 0 && maps && std::fgets(line, sizeof line, maps)) {
        unsigned long begin = 0, end = 0;
        char perms[8] = {}, path[256] = {};
        // Fields read with * are not counted. An anonymous mapping has no path and yields 3,
        // leaving `path` empty; a named one yields 4.
        if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %255s", &begin, &end, perms, path) < 3) continue;
        if (perms[0] != 'r' || perms[1] != 'w' || (path[0] != '\0' && std::strcmp(path, "[heap]") != 0)) continue;
        // Leaves out the scan's own buffer, where bytes read from elsewhere would be found a
        // second time.
        if (begin == reinterpret_cast<unsigned long>(chunk)) continue;
        // Steps overlap by 16 bytes, so a match lying across the end of one chunk is whole in the
        // next.
        for (unsigned long at = begin; at < end; at += kChunk - 16) {
            const ssize_t n = ::pread(mem, chunk, std::min<unsigned long>(kChunk, end - at), static_cast<off_t>(at));
            for (ssize_t i = 0; i + 16 <= n; ++i) {
                std::size_t j = 0;
                while (j < 16 && buffer[i + j] == (masked[j] ^ 0x5A)) ++j;
                if (j == 16) ++found;
            }
            // A failed or short read ends this mapping only; the scan goes on with the next.
            if (n <= 0 || static_cast<unsigned long>(n) < std::min<unsigned long>(kChunk, end - at)) break;
        }
    }
    if (maps) std::fclose(maps);
    if (mem >= 0) ::close(mem);
    ::munmap(chunk, kChunk);
    return found;
}
#endif

// Every engine wipes its key and IV blocks before it hands them back: after
// the engine is gone, the bytes that the C allocator would leave in a freed
// block (all but the first 16) stand nowhere in the heap. The key and IV are
// drawn at random, and the test holds them only masked.
TEST(KeyMaterial, EveryEngineWipesItsKeyAndIvWhenItIsDestroyed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators keep freed blocks in regions too large to scan";
#else
    // In the copy cases `first` dies as the lambda returns, having held the same key. A count of 0
    // at the end therefore needs both the original and the copy to have wiped their blocks.
    const struct {
        const char* name;
        std::function<std::unique_ptr<cf::aes>()> make;
    } engines[] = {
        {"crypt", [] { return std::make_unique<cf::crypt>("report.pdf"); }},
        {"copy of a crypt", [] { const cf::crypt first("report.pdf"); return std::make_unique<cf::crypt>(first); }},
        {"decrypt with a random key", [] { return std::make_unique<cf::decrypt>("r.enc", nullptr, nullptr); }},
        {"copy of a decrypt",
         [] { const cf::decrypt first("r.enc", nullptr, nullptr); return std::make_unique<cf::decrypt>(first); }},
    };
    for (const auto& e : engines) {
        SCOPED_TRACE(e.name);
        std::unique_ptr<cf::aes> engine = e.make();
        unsigned char maskedKey[16], maskedIv[16];
        {
            // The inner scope ends these copies before the scans, which would otherwise find them
            // after the engine is gone.
            const cf::SecretBlock key(engine->getAesKey()), iv(engine->getAesIV());
            for (int i = 0; i < 16; ++i) {
                maskedKey[i] = key.get()[16 + i] ^ 0x5A;
                maskedIv[i] = iv.get()[16 + i] ^ 0x5A;
            }
        }
        // Shows that the scan can find a live key. Without this, a count of 0 after the reset
        // would prove nothing.
        ASSERT_GE(copiesInMemory(maskedKey), 1u) << "the scan finds the engine's own key";
        ASSERT_GE(copiesInMemory(maskedIv), 1u) << "the scan finds the engine's own IV";
        // Deleted through the base, as the programs do.
        engine.reset();
        EXPECT_EQ(copiesInMemory(maskedKey), 0u) << "the key";
        EXPECT_EQ(copiesInMemory(maskedIv), 0u) << "the IV";
    }
#endif
}

// The programs name their outputs from the input path they made the engine
// from (RunEngine), with the library's naming rule: byte for byte what the
// engine's own writeFile and exportKey() name, for both engines.
TEST(RunEngines, NameTheOutputsAsTheEngineDoes) {
    // Awkward names for a rule about extensions: several dots, a leading or trailing dot, a dot
    // only in the folder's name, line breaks and bytes outside ASCII.
    const char* const paths[] = {
        "report.pdf", "notes.txt", "a.b.c", "archive.tar.gz", "photo.tiff", "data.xls", "file", "file.enc",
        "notes.txt.enc", "sub/file.pdf", "./file.pdf", "sub/../a.pdf", ".hidden.pdf", ".bashrc", "sub/.hidden",
        "sub.d/file", "my(1).doc", "a.b.txt", "report.final.pdf", "x.T", "rev2.1", "a..b", "file.", "-.pdf",
        "\xc3\xa9.pdf", "\xc3\xa9t\xc3\xa9.pdf", "a.b\nc.d", "line\r.x", "two\n.dots.pdf", "y.key", "sub.d/y.dec",
    };
    const std::string data = "some bytes";
    for (const bool encrypting : {true, false}) {
        TempDir dir;
        // writeFile and exportKey write real files, so the folders must exist first.
        for (const char* folder : {"sub", "sub.d"}) ASSERT_EQ(::mkdir((dir / folder).c_str(), 0700), 0);
        for (const char* relative : paths) {
            const std::string path = dir / relative;
            SCOPED_TRACE((encrypting ? "crypt on " : "decrypt on ") + path);
            const cf::RunEngine run = encrypting ? cf::RunEngine::encrypting(path)
                                                 : cf::RunEngine::decrypting(path, nullptr, nullptr);
            EXPECT_EQ(run.outputPath(), run.engine->writeFile(bytesOf(data), data.size()));
            const std::string keyFile = run.engine->exportKey();
            EXPECT_EQ(run.stem() + ".key", keyFile);
            // stem() is compared as a whole path, stemOutputName only with the last component,
            // without the folder.
            EXPECT_EQ(cf::stemOutputName(run, ".key"), cf::splitPath(keyFile).name);
        }
    }
}

}  // namespace
