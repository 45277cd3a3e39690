// SPDX-License-Identifier: MIT
// Who may read what a run writes: an output is never more visible than its
// source, whatever held its name before, and a key file is its owner's alone.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.hpp"
#include "support.hpp"

namespace {

using testing_support::permissionBits;
using testing_support::readBytes;
using testing_support::RunOptions;
using testing_support::TempDir;
using testing_support::writeBytes;

RunOptions withUmask(const TempDir& dir, mode_t mask) {
    RunOptions options;
    options.cwd = dir.path();
    options.beforeExec = [mask] { ::umask(mask); };
    return options;
}

struct ModeCase {
    mode_t source;
    mode_t umask;
    mode_t outputs;  // of the ciphertext and of the plaintext
};

// Issue 16: the bits come from the source, with owner read and write added,
// under the umask, never set-user-ID, set-group-ID or sticky.
const ModeCase kModes[] = {
    {0600, 022, 0600}, {0640, 022, 0640}, {0644, 022, 0644}, {0666, 022, 0644}, {0666, 0, 0666},
    {0444, 022, 0644}, {0400, 077, 0600}, {04755, 022, 0755}, {02770, 007, 0770}, {01777, 022, 0755},
};

TEST(Permissions, EncipherAndDecryptGiveTheSourcesBits) {
    for (const auto& c : kModes) {
        SCOPED_TRACE(testing::Message() << std::oct << "source " << c.source << ", umask " << c.umask);
        TempDir dir;
        writeBytes(dir / "secret.pdf", "the plaintext");
        ASSERT_EQ(::chmod((dir / "secret.pdf").c_str(), c.source), 0);
        auto r = testing_support::run(ENCIPHER_PATH, {"secret.pdf"}, withUmask(dir, c.umask));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(permissionBits(dir / "secret.enc"), c.outputs);
        EXPECT_EQ(permissionBits(dir / "secret.key"), 0600u);
        // The plaintext takes the ciphertext's bits.
        ASSERT_EQ(::chmod((dir / "secret.enc").c_str(), c.source), 0);
        r = testing_support::run(DECRYPT_PATH, {"secret.enc", "secret.key"}, withUmask(dir, c.umask));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(permissionBits(dir / "secret.dec"), c.outputs);
        EXPECT_EQ(readBytes(dir / "secret.dec"), "the plaintext");
    }
}

TEST(Permissions, RoundtripGivesBothOutputsTheInputsBits) {
    for (const auto& c : kModes) {
        SCOPED_TRACE(testing::Message() << std::oct << "source " << c.source << ", umask " << c.umask);
        TempDir dir;
        writeBytes(dir / "secret.pdf", "the plaintext");
        ASSERT_EQ(::chmod((dir / "secret.pdf").c_str(), c.source), 0);
        const auto r = testing_support::run(ROUNDTRIP_PATH, {"secret.pdf"}, withUmask(dir, c.umask));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(permissionBits(dir / "secret.enc"), c.outputs);
        EXPECT_EQ(permissionBits(dir / "secret.dec"), c.outputs);
    }
}

// Issue 16: in a shared folder, another user plants a world-writable file
// at the plaintext's name; the secret must not come back readable to all.
TEST(Permissions, APlantedFileDoesNotLendItsBitsToTheOutput) {
    TempDir dir;
    writeBytes(dir / "r.txt", "a 0600 secret");
    ASSERT_EQ(::chmod((dir / "r.txt").c_str(), 0600), 0);
    auto r = testing_support::run(ENCIPHER_PATH, {"r.txt"}, withUmask(dir, 022));
    ASSERT_EQ(r.status, 0) << r.err;
    writeBytes(dir / "r.txt.dec", "planted");
    ASSERT_EQ(::chmod((dir / "r.txt.dec").c_str(), 0666), 0);
    if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        ASSERT_EQ(::chown((dir / "r.txt.dec").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    r = testing_support::run(DECRYPT_PATH, {"r.txt.enc", "r.txt.key"}, withUmask(dir, 022));
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "r.txt.dec").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(readBytes(dir / "r.txt.dec"), "a 0600 secret");
}

// The library's whole-buffer write has no source: a replaced file of the
// user's own keeps its bits, another user's gives new-file bits.
TEST(Permissions, TheWholeBufferWriteKeepsOnlyTheUsersOwnBits) {
    TempDir dir;
    writeBytes(dir / "own", "old");
    ASSERT_EQ(::chmod((dir / "own").c_str(), 0640), 0);
    const std::string bytes = "new";
    auto write = [&](const std::string& name) {
        return cipherfile::writeFileAtomically(dir / name, reinterpret_cast<const unsigned char*>(bytes.data()),
                                               bytes.size());
    };
    ASSERT_TRUE(write("own"));
    EXPECT_EQ(permissionBits(dir / "own"), 0640u);
    if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root to plant";
    writeBytes(dir / "theirs", "old");
    ASSERT_EQ(::chmod((dir / "theirs").c_str(), 0666), 0);
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::chown((dir / "theirs").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_TRUE(write("theirs"));
    EXPECT_EQ(permissionBits(dir / "theirs"), 0666u & ~cipherfile::processUmask());
}

}  // namespace
