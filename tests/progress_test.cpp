// SPDX-License-Identifier: MIT
// The progress line: on a terminal it comes and goes, leaving the screen
// with the usual texts only; anywhere else nothing of it appears.
#include <pty.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli.hpp"

namespace {

using testing_support::TempDir;

// A file long enough for the line, quick to make and to read: sparse.
void makeLongInput(const std::string& path) {
    // The file is one hole of 64 MiB + 5 = 67108869 bytes, which reads as zeros and takes almost
    // no disk. A failed ASSERT here returns only from this helper, not from the test that called
    // it.
    cipherfile::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), (std::int64_t{64} << 20) + 5), 0);
}

// What a terminal shows after these bytes: carriage return, line feed and
// "erase to the end of the line" are all that the programs send.
std::vector<std::string> screen(const std::string& bytes) {
    // There is one line from the start, so lines.back() is valid for the first byte.
    std::vector<std::string> lines{""};
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r') {
            // Only the column moves: the old text stays until it is overwritten or erased, so a
            // progress line that was not cleared remains in the result.
            column = 0;
        } else if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else if (bytes.compare(i, 3, "\033[K") == 0) {
            // Cuts the line at the column: "abc", a carriage return, "x" and the erase leave "x",
            // not "xbc".
            lines.back().resize(std::min(lines.back().size(), column));
            // The loop's own increment takes the third byte of the sequence.
            i += 2;
        } else {
            if (lines.back().size() <= column) lines.back().resize(column + 1, ' ');
            lines.back()[column++] = c;
        }
    }
    // A final line feed opens an empty line that is not counted; any further blank line stays and
    // changes the count.
    if (lines.back().empty()) lines.pop_back();
    return lines;
}

// Runs a program with standard output and standard error on a terminal.
std::string runOnATerminal(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
    // The strings are all in place before pointers to them are taken, as a growing vector could
    // move them.
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int master = -1;
    // Both output streams of the child go to the one terminal, so their texts come back merged in
    // the order written.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        // _exit keeps the forked copy of the test from running exit handlers or flushing inherited
        // buffers; the nonzero status fails the check below.
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execv(program.c_str(), cargv.data());
        ::_exit(127);
    }
    std::string out;
    char buffer[4096];
    // Linux reports EIO, not end of file, once the child's side is closed, so any error but EINTR
    // ends the loop. Reading comes before waitpid because a child blocked on a full terminal would
    // never exit.
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    return out;
}

// Padding always adds 1 to 16 bytes: 67108869 / 16 is 4194304, so the ciphertext has 4194305
// blocks, or 67108880 bytes.
const long long kSize = (64LL << 20) + 5, kEncrypted = 16 * (kSize / 16 + 1);

TEST(Progress, OnATerminalTheLineIsShownAndErased) {
    TempDir dir;
    makeLongInput(dir / "big.bin");
    const std::string bytes = runOnATerminal(ROUNDTRIP_PATH, {"big.bin"}, dir.path());
    EXPECT_NE(bytes.find("encrypting"), std::string::npos) << "no progress line while encrypting";
    EXPECT_NE(bytes.find("reading back"), std::string::npos) << "no progress line while reading back";
    const auto lines = screen(bytes);
    ASSERT_EQ(lines.size(), 9u) << bytes;
    // Taken from the run's own output, so the comparison checks where the key's line stands and
    // that both halves show the same one, not its value.
    const std::string display = cli::keyDisplayIn(bytes);
    const std::vector<std::string> expected{std::to_string(kSize) + " bytes to be encrypted",
                                            std::to_string(kEncrypted) + " bytes encrypted",
                                            display,
                                            "Encrypted message written to \"big.enc\"",
                                            "*******************************",
                                            "byte to be dectypted : " + std::to_string(kEncrypted),
                                            std::to_string(kSize) + " bytes decrypted",
                                            display,
                                            "Decrypted file written to \"big.dec\""};
    EXPECT_EQ(lines, expected);


    // This run also leaves the big.key that the Decrypt run below needs.
    const std::string encrypting = runOnATerminal(ENCIPHER_PATH, {"big.bin"}, dir.path());
    EXPECT_NE(encrypting.find("encrypting"), std::string::npos);
    const auto encipherLines = screen(encrypting);
    ASSERT_EQ(encipherLines.size(), 5u) << encrypting;
    EXPECT_EQ(encipherLines[0], std::to_string(kSize) + " bytes to be encrypted");
    EXPECT_EQ(encipherLines[4], "Encrypted message written to \"big.enc\"");

    const std::string decrypting = runOnATerminal(DECRYPT_PATH, {"big.enc", "big.key"}, dir.path());
    EXPECT_NE(decrypting.find("decrypting"), std::string::npos);
    const auto decryptLines = screen(decrypting);
    ASSERT_EQ(decryptLines.size(), 4u) << decrypting;
    EXPECT_EQ(decryptLines[0], "byte to be decrypted : " + std::to_string(kEncrypted));
    EXPECT_EQ(decryptLines[1], std::to_string(kSize) + " bytes decrypted");
    EXPECT_EQ(decryptLines[3], "Decrypted file written to \"big.dec\"");
}

TEST(Progress, ElsewhereNothingOfItAppears) {
    TempDir dir;
    makeLongInput(dir / "big.bin");
    testing_support::RunOptions o;
    o.cwd = dir.path();
    // The input is as long as the one that shows the line on a terminal, so its absence here is
    // not due to a short run.
    const auto r = testing_support::run(ENCIPHER_PATH, {"big.bin"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Encipher.ex : " + cli::keyDisplayIn(r.err) + "\n");
    EXPECT_EQ(r.out, std::to_string(kSize) + " bytes to be encrypted\n" + std::to_string(kEncrypted) +
                         " bytes encrypted\nEncrypt key written to \"big.key\"\nEncrypted message written to \"big.enc\"\n");
}

}  // namespace
