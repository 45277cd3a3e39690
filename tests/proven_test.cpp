// SPDX-License-Identifier: MIT
// Reaching a file through its name and proving it the one looked at, and
// the checks that tell the run's input from what an output's name holds:
// by device and inode number, never the number alone.
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "cipherfile/keyfile.hpp"
#include "support.hpp"
#include "tool/keylook.hpp"
#include "tool/origin.hpp"
#include "tool/proven.hpp"

namespace cf = cipherfile;
using namespace testing_support;

namespace {

struct stat statusOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// The same inode number on another device: another file.
struct stat onAnotherDevice(struct stat st) {
    st.st_dev ^= 1;
    return st;
}

TEST(Reaching, OpensOnlyTheFileThatWasLookedAt) {
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> betweenLookAndOpen;
        int error;  // 0: opened
    };
    const Case cases[] = {
        {"the same file", [](const TempDir&) {}, 0},
        {"another file renamed over the name",
         [](const TempDir& d) {
             writeBytes(d / "other", "other bytes");
             ASSERT_EQ(::rename((d / "other").c_str(), (d / "name").c_str()), 0);
         },
         EAGAIN},
        {"the name removed", [](const TempDir& d) { ASSERT_EQ(::unlink((d / "name").c_str()), 0); }, ENOENT},
        {"a symbolic link to the very file in its place",
         [](const TempDir& d) {
             ASSERT_EQ(::rename((d / "name").c_str(), (d / "moved").c_str()), 0);
             ASSERT_EQ(::symlink("moved", (d / "name").c_str()), 0);
         },
         ELOOP},
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeBytes(dir / "name", "the bytes looked at");
        const cf::Fd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat seen {};
        ASSERT_EQ(cf::lookAt(folder.get(), "name", seen), 0) << c.what;
        c.betweenLookAndOpen(dir);
        const cf::Reached r = cf::openLookedAt(folder.get(), "name", seen);
        EXPECT_EQ(r.error, c.error) << c.what;
        EXPECT_EQ(static_cast<bool>(r), c.error == 0) << c.what;
        if (r) {
            EXPECT_TRUE(cf::sameFile(r.st, seen)) << c.what;
        }
    }
}

TEST(Reaching, AFileOfTheSameNumberOnAnotherDeviceIsAnotherFile) {
    TempDir dir;
    writeBytes(dir / "name", "bytes");
    const cf::Fd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const struct stat seen = statusOf(dir / "name");
    EXPECT_TRUE(cf::stillNames(folder.get(), "name", seen));
    EXPECT_FALSE(cf::stillNames(folder.get(), "name", onAnotherDevice(seen)));
    EXPECT_EQ(cf::openLookedAt(folder.get(), "name", onAnotherDevice(seen)).error, EAGAIN);
}

// Encipher's pair: its key file is never the input itself, nor the key of
// an input that is its ciphertext; a file of the same number elsewhere is
// neither.
TEST(InputChecks, TellTheInputByDeviceAndInode) {
    TempDir dir;
    unsigned char key[32] = {1, 2, 3}, iv[32] = {4, 5, 6};
    writeBytes(dir / "r.key", cf::composeKeyFile(key, iv));
    writeBytes(dir / "r.enc", std::string(32, 'c'));
    const cf::Fd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const struct stat keyFile = statusOf(dir / "r.key"), cipher = statusOf(dir / "r.enc");
    struct Case {
        const char* what;
        struct stat input;
        int refused;
    };
    const Case cases[] = {
        {"the input is the key file", keyFile, EEXIST},
        {"the input is the ciphertext", cipher, EEXIST},
        {"the key file's number on another device", onAnotherDevice(keyFile), 0},
        {"the ciphertext's number on another device", onAnotherDevice(cipher), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cf::encipherMayReplace(folder.get(), "r.key", "r.enc", c.input), c.refused) << c.what;

    // roundtrip's input named like its plaintext is written back as it
    // was; a plaintext of that number on another device is not the input,
    // and its record counts.
    writeBytes(dir / "r.dec", "plain");
    ASSERT_EQ(::chmod((dir / "r.dec").c_str(), 0600), 0);
    const struct stat plain = statusOf(dir / "r.dec");
    if (::setxattr((dir / "r.dec").c_str(), "user.cipherfile.origin", "gone.pdf", 8, 0) != 0)
        GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
    cf::ReplaceRule rule;
    rule.kind = cf::ReplaceRule::Recorded;
    rule.origin = "r.doc";
    rule.input = plain;
    EXPECT_EQ(cf::mayReplace(folder.get(), "r.dec", rule), 0) << "the input itself";
    rule.input = onAnotherDevice(plain);
    EXPECT_EQ(cf::mayReplace(folder.get(), "r.dec", rule), EEXIST) << "its number on another device";
}

}  // namespace
