// SPDX-License-Identifier: MIT
// Large files through the programs: a file of more than 2 GiB (byte counts
// are 64-bit), and a file of 1 GiB in a small address space (the pass holds
// pieces, not files). Takes several GiB of disk; skip it by hand with
// `ctest -LE large`.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

#include "cli.hpp"

namespace {

using testing_support::TempDir;

// Compares the files in 1 MiB pieces, so its own memory stays small whatever their length. The
// last read of a file comes up short and sets eof and fail together, which ends the loop; the byte
// counts are compared first, so a shorter file is caught before stale buffer contents could match.
// A file that cannot be opened never reaches eof, and the result is false.
bool sameContent(const std::string& a, const std::string& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> bx(1 << 20), by(1 << 20);
    while (x && y) {
        x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
        y.read(by.data(), static_cast<std::streamsize>(by.size()));
        if (x.gcount() != y.gcount() || !std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
    }
    return x.eof() && y.eof();
}

// A failed stat gives -1, which no expected size equals, so a missing output fails the comparison
// instead of passing for an empty file.
long long sizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

TEST(LargeFile, RoundtripOfTwoGibibytesAndMore) {
    TempDir dir;
    // Past 2^31 and not a multiple of 16: a signed 32-bit count would wrap to a negative number.
    const long long size = (1LL << 31) + 12345;
    // Padding adds 1 to 16 bytes: 2147495993 / 16 is 134218499, plus one block, times 16 gives
    // 2147496000, so 7 bytes here.
    const long long encrypted = 16 * (size / 16 + 1);
    struct statvfs disk {};
    ASSERT_EQ(::statvfs(dir.path().c_str(), &disk), 0);
    const long long freeBytes = static_cast<long long>(disk.f_bavail) * static_cast<long long>(disk.f_frsize);
    // Room for the ciphertext and the decrypted file plus 256 MiB to spare; the sparse input takes
    // next to nothing.
    if (freeBytes < encrypted + size + (256LL << 20))
        GTEST_SKIP() << "needs " << ((encrypted + size) >> 20) << " MiB of free disk in " << dir.path() << ", has "
                     << (freeBytes >> 20);
    {
        // Sparse, with data at the start, across the 1 GiB and 2 GiB marks and
        // at the end.
        cipherfile::Fd fd(::open((dir / "big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        ASSERT_TRUE(fd);
        // Sets the length without writing data; the holes read back as zeros.
        ASSERT_EQ(::ftruncate(fd.get(), size), 0);
        const std::string mark = testing_support::patternBytes(4096);
        // The mark at 2^31 - 2000 puts 2000 bytes below the boundary and 2096 above it. The last
        // one ends exactly at the file's end, so the length stays as set.
        for (long long at : {0LL, (1LL << 30) - 2000, (1LL << 31) - 2000, size - 4096})
            ASSERT_EQ(::pwrite(fd.get(), mark.data(), mark.size(), at), static_cast<ssize_t>(mark.size()));
    }
    testing_support::RunOptions options;
    options.cwd = dir.path();
    const auto r = testing_support::run(ROUNDTRIP_PATH, {"big.bin"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(size) + " bytes to be encrypted\n" + std::to_string(encrypted) +
                         " bytes encrypted\nEncrypted message written to \"big.enc\"\n" + std::to_string(size) +
                         " bytes decrypted\nDecrypted file written to \"big.dec\"\n");
    // Taken from the very text it is checked against: the comparison below pins what surrounds the
    // display and that the same one appears twice.
    const std::string display = cli::keyDisplayIn(r.err);
    EXPECT_EQ(r.err, display + "\n*******************************\nbyte to be dectypted : " + std::to_string(encrypted) +
                         "\n" + display + "\n");
    EXPECT_EQ(sizeOf(dir / "big.enc"), encrypted);
    EXPECT_EQ(sizeOf(dir / "big.dec"), size);
    EXPECT_TRUE(sameContent(dir / "big.bin", dir / "big.dec"));
}

TEST(LargeFile, AllThreeProgramsRunInAFractionOfTheFilesSizeInMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than the limit";
#else
    TempDir dir;
    const long long size = 1LL << 30;
    // The size is a multiple of 16, so padding adds a whole block: 1073741840 bytes.
    const long long encrypted = 16 * (size / 16 + 1);
    struct statvfs disk {};
    ASSERT_EQ(::statvfs(dir.path().c_str(), &disk), 0);
    const long long freeBytes = static_cast<long long>(disk.f_bavail) * static_cast<long long>(disk.f_frsize);
    if (freeBytes < 2 * encrypted + size + (256LL << 20))
        GTEST_SKIP() << "needs " << ((2 * encrypted + size) >> 20) << " MiB of free disk in " << dir.path();
    {
        cipherfile::Fd fd(::open((dir / "big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::ftruncate(fd.get(), size), 0);
        const std::string mark = testing_support::patternBytes(4096);
        for (long long at : {0LL, (1LL << 29) - 1000, size - 4096})
            ASSERT_EQ(::pwrite(fd.get(), mark.data(), mark.size(), at), static_cast<ssize_t>(mark.size()));
    }
    // Whole-file buffers would need 2 GiB of address space.
    testing_support::RunOptions options;
    options.cwd = dir.path();
    // The limit survives exec and so binds the program under test, at a quarter of the input's
    // size.
    options.beforeExec = [] {
        const rlimit limit{256 << 20, 256 << 20};
        ::setrlimit(RLIMIT_AS, &limit);
    };
    const auto round = testing_support::run(ROUNDTRIP_PATH, {"big.bin"}, options);
    EXPECT_EQ(round.status, 0) << round.err;
    EXPECT_EQ(sizeOf(dir / "big.enc"), encrypted);
    EXPECT_TRUE(sameContent(dir / "big.bin", dir / "big.dec"));
    ::unlink((dir / "big.dec").c_str());

    const auto enc = testing_support::run(ENCIPHER_PATH, {"big.bin"}, options);
    EXPECT_EQ(enc.status, 0) << enc.err;
    const auto dec = testing_support::run(DECRYPT_PATH, {"big.enc", "big.key"}, options);
    EXPECT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out, std::to_string(size) + " bytes decrypted\nDecrypted file written to \"big.dec\"\n");
    // The round trip's big.dec was unlinked above, so the file compared here can only come from
    // the separate decryption.
    EXPECT_TRUE(sameContent(dir / "big.bin", dir / "big.dec"));
#endif
}

}  // namespace
