// SPDX-License-Identifier: MIT
// Who may read what a run writes: an output is never more visible than its
// source, whatever held its name before, and a key file is its owner's alone.
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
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

// ---- setgid folders and default ACLs ----

// Who runs the programs in the rows below. As root: root itself, and a
// user in two groups made up for the run (a uid and gids of no account,
// which the kernel needs no entry in /etc for). Otherwise the tests' own
// user, whose second group, if it has one, owns the setgid folders.
struct TwoGroupUser {
    std::string name;
    uid_t uid = 0;
    gid_t primary = 0;
    gid_t second = 0;
    gid_t stranger = 0;  // a group the user is not in
    std::function<void()> become;  // in the child; empty for the tests' own user
};

std::vector<TwoGroupUser> usersForTheRows() {
    TwoGroupUser u;
    if (::geteuid() == 0) {
        TwoGroupUser root;
        root.name = "root";
        root.second = 64103;
        root.stranger = 64104;
        u.name = "a user in two groups";
        u.uid = 64101;
        u.primary = 64102;
        u.second = 64103;
        u.stranger = 64104;
        u.become = [uid = u.uid, primary = u.primary, second = u.second] {
            const gid_t groups[] = {primary, second};
            if (::setgroups(2, groups) != 0 || ::setgid(primary) != 0 || ::setuid(uid) != 0) ::_exit(126);
        };
        return {root, u};
    }
    u.name = "the tests' user";
    u.uid = ::geteuid();
    u.primary = ::getegid();
    gid_t groups[64];
    const int n = ::getgroups(64, groups);
    for (int i = 0; i < n; ++i)
        if (groups[i] != u.primary) u.second = groups[i];
    for (gid_t g = 64104;; ++g) {
        bool member = g == u.primary;
        for (int i = 0; i < n; ++i) member = member || groups[i] == g;
        if (!member) {
            u.stranger = g;
            break;
        }
    }
    return {u};
}

struct Owner {
    uid_t uid;
    gid_t gid;
    mode_t mode;
};

Owner ownerOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {0, 0, 0};
    return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

bool hasAccessAcl(const std::string& path) {
    return ::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0 || errno != ENODATA;
}

// Runs a shell command line of the acl tools; its status.
int shell(const std::string& line) { return std::system((line + " >/dev/null 2>&1").c_str()); }

struct AccessCase {
    std::string name;
    bool setgidFolder;   // the folder is 2775, of the user's second group
    bool defaultAcl;     // the folder gives another user and group r-x by default
    mode_t source;
    bool sourceOfAStranger;  // the source's group is one the user is not in (root sets it)
    mode_t outputs;
    enum { SourceGroup, FolderGroup } outputGroup;
};

// Issue 24: an output never lets in a group or an ACL entry that its source
// did not. In a setgid folder the output takes its source's group, or,
// where the user may not give it that group, loses its group bits; the
// access ACL that a default ACL gives new files goes. Key files stay 0600
// without ACL.
TEST(Permissions, SetgidFoldersAndDefaultAclsLendTheOutputsNothing) {
    const AccessCase cases[] = {
        {"setgid folder", true, false, 0640, false, 0640, AccessCase::SourceGroup},
        {"setgid folder, source in a group the user is not in", true, false, 0644, true, 0604,
         AccessCase::FolderGroup},
        {"default ACL", false, true, 0640, false, 0640, AccessCase::SourceGroup},
        {"setgid folder with a default ACL", true, true, 0600, false, 0600, AccessCase::SourceGroup},
    };
    int rows = 0;
    for (const auto& user : usersForTheRows())
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ", run by " + user.name);
        const char* skip = c.setgidFolder && user.second == 0 ? "the tests' user is in one group only"
                           : c.sourceOfAStranger && ::geteuid() != 0
                               ? "a source in a group that its owner is not in takes root to make"
                           : c.sourceOfAStranger && user.uid == 0 ? "root is in every group"
                                                                  : nullptr;
        if (skip) {
            std::printf("  skipped: %s, run by %s: %s\n", c.name.c_str(), user.name.c_str(), skip);
            continue;
        }
        ++rows;
        TempDir top;
        ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
        const std::string dir = top / "project";
        ASSERT_EQ(::mkdir(dir.c_str(), 0775), 0);
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(dir.c_str(), user.uid, user.primary), 0);
        }
        if (c.setgidFolder) {
            ASSERT_EQ(::chown(dir.c_str(), static_cast<uid_t>(-1), user.second), 0);
            ASSERT_EQ(::chmod(dir.c_str(), 02775), 0);
        }
        if (c.defaultAcl) {
            if (shell("command -v setfacl") != 0) GTEST_SKIP() << "no setfacl: scripts/deps installs the acl package";
            if (shell("setfacl -m d:u:64201:rwx,d:g:64202:rwx,d:o::- '" + dir + "'") != 0)
                GTEST_SKIP() << "the file system of " << top.path() << " has no POSIX ACLs";
        }
        for (const std::string source : {"secret.pdf", "copy.pdf"}) {
            writeBytes(dir + "/" + source, "the plaintext");
            const gid_t group = c.sourceOfAStranger ? user.stranger : user.primary;
            const uid_t owner = ::geteuid() == 0 ? user.uid : static_cast<uid_t>(-1);
            ASSERT_EQ(::chown((dir + "/" + source).c_str(), owner, group), 0);
            ASSERT_EQ(::chmod((dir + "/" + source).c_str(), c.source), 0);
        }
        const gid_t expectedGroup = c.outputGroup == AccessCase::SourceGroup
                                        ? (c.sourceOfAStranger ? user.stranger : user.primary)
                                        : user.second;
        RunOptions o;
        o.cwd = dir;
        o.beforeExec = [become = user.become] {
            ::umask(022);
            if (become) become();
        };
        auto r = testing_support::run(ENCIPHER_PATH, {"secret.pdf"}, o);
        ASSERT_EQ(r.status, 0) << r.err;
        r = testing_support::run(DECRYPT_PATH, {"secret.enc", "secret.key"}, o);
        ASSERT_EQ(r.status, 0) << r.err;
        r = testing_support::run(ROUNDTRIP_PATH, {"copy.pdf"}, o);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const std::string output : {"secret.enc", "secret.dec", "copy.enc", "copy.dec"}) {
            SCOPED_TRACE(output);
            const Owner got = ownerOf(dir + "/" + output);
            EXPECT_EQ(got.uid, user.uid);
            EXPECT_EQ(got.gid, expectedGroup);
            EXPECT_EQ(got.mode, c.outputs) << std::oct << got.mode;
            EXPECT_FALSE(hasAccessAcl(dir + "/" + output));
        }
        EXPECT_EQ(ownerOf(dir + "/secret.key").mode, 0600u);
        EXPECT_FALSE(hasAccessAcl(dir + "/secret.key"));
        EXPECT_EQ(readBytes(dir + "/secret.dec"), "the plaintext");
        EXPECT_EQ(readBytes(dir + "/copy.dec"), "the plaintext");
    }
    if (rows == 0) GTEST_SKIP() << "no row can run here";
}

}  // namespace
