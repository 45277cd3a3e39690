// SPDX-License-Identifier: MIT
// A power cut after a run has exited 0: each program runs in a file system
// in an image file, mounted through a loop device: ext4 (with a journal,
// and without one), xfs, btrfs, and exFAT through exfat-fuse. The image is
// copied right after the run exits and again 7 s later. What the kernel
// has not yet written to the image is missing from a copy, as it would be
// from the disk after a power cut. Each copy is checked as at the next
// boot (e2fsck -p for ext4; the replay of its log by a mount, then
// xfs_repair -n, for xfs; btrfs check; fsck.exfat -n), mounted, and must
// hold the run's outputs whole; the next run on the stem there finds them
// and leaves nothing hidden. Needs root and free loop devices; skips itself
// elsewhere.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "crash.hpp"
#include "mounts.hpp"

using testing_support::exists;
using testing_support::readBytes;
using testing_support::TempDir;
using testing_support::writeBytes;

namespace {

using mounts::command;
using mounts::tool;

// An image mounted on a folder for the life of the object, through a loop
// device of its own (waited for while the machine's are all taken), by
// `mount` (the command, the device and the folder appended). `type` is the
// mount's, as /proc/filesystems names it.
class Mounted {
public:
    Mounted(const std::string& image, const std::string& at, const std::vector<std::string>& mount,
            const std::string& type)
        : loop_(image), at_(at), type_(type) {
        ::mkdir(at.c_str(), 0755);
        if (loop_.device().empty()) {
            error_ = "no free loop device: " + loop_.error();
            return;
        }
        std::vector<std::string> args(mount.begin() + 1, mount.end());
        args.insert(args.end(), {loop_.device(), at});
        const auto r = command(mount[0], args);
        mounted_ = r.status == 0;
        error_ = r.err;
    }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;
    ~Mounted() {
        if (mounted_) mounts::unmount(at_);
        // btrfs keeps the devices it has seen under the file system's id,
        // which the copies of an image share with it: the device goes from
        // that list with its mount, before the loop device is freed.
        if (type_ == "btrfs" && !loop_.device().empty())
            command("btrfs", {"device", "scan", "--forget", loop_.device()});
    }
    bool ok() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    mounts::Loop loop_;
    std::string at_, type_;
    bool mounted_ = false;
    std::string error_;
};

// The boot-time check of an ext4 copy, forced (a copy may say it is clean
// when it is not): the counts of free blocks and inodes may be put right,
// as after any cut; an entry that needs repair (an inode that the disk does
// not have as in use, which the check clears, or would reuse later) fails,
// and so does anything that would stop a boot.
void e2fsckAsAtBoot(const std::string& image, const std::string&) {
    const auto r = command("e2fsck", {"-f", "-p", image});
    EXPECT_LE(r.status, 1) << "e2fsck -f -p: " << r.out << r.err;
    EXPECT_EQ(r.out.find("Entry '"), std::string::npos) << r.out;
}

// xfs has nothing to check at boot: its mount replays the log. After that,
// a check that changes nothing must find nothing to repair. A copy has the
// original's id, which xfs refuses twice unless told.
const std::vector<std::string> kXfsCopy{"mount", "-t", "xfs", "-o", "nouuid"};
void xfsAsAtBoot(const std::string& image, const std::string& at) {
    {
        const Mounted replayed(image, at, kXfsCopy, "xfs");
        ASSERT_TRUE(replayed.ok()) << "the mount that replays the log: " << replayed.error();
    }
    const auto r = command("xfs_repair", {"-n", "-f", image});
    EXPECT_EQ(r.status, 0) << "xfs_repair -n after the log's replay: " << r.out << r.err;
}

// btrfs has nothing to check at boot either: it is whole as of its last
// commit, and the mount replays the log of the flushes made since. Its
// trees must pass a check before that mount.
void btrfsAsAtBoot(const std::string& image, const std::string&) {
    const auto r = command("btrfs", {"check", "--readonly", image});
    EXPECT_EQ(r.status, 0) << "btrfs check --readonly: " << r.out << r.err;
}

// A file system that the cuts run in: how it is made (the image's name
// appended to the command), how a copy is checked as at the next boot (in
// a scratch folder to mount on), and how the original and a copy are
// mounted.
struct Kind {
    std::string name;
    int megabytes;
    std::vector<std::string> mkfs;
    std::function<void(const std::string& image, const std::string& scratch)> checkAsAtBoot;
    std::vector<std::string> tools;  // besides mkfs and the mounts'
    std::string type;                // as /proc/filesystems names it
    std::vector<std::string> mount, copyMount;
    bool records = true;  // keeps the outputs' records (extended attributes)
};
void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

std::string makeFileSystem(const std::string& image, const Kind& kind) {
    if (const std::string error = mounts::makeImage(image, kind.megabytes); !error.empty()) return error;
    std::vector<std::string> args(kind.mkfs.begin() + 1, kind.mkfs.end());
    args.push_back(image);
    const auto r = command(kind.mkfs[0], args);
    return r.status == 0 ? "" : kind.mkfs[0] + ": " + r.err;
}

class PowerCut : public testing::TestWithParam<Kind> {};

// Everything set up so far on disk, as after `sync -f`.
void flush(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::syncfs(fd), 0);
    ::close(fd);
}

const std::string& input() {
    static const std::string bytes = testing_support::patternBytes((std::size_t{3} << 20) + 17, 21);
    return bytes;
}
const std::string& earlier() {
    static const std::string bytes = testing_support::patternBytes(100003, 22);
    return bytes;
}

testing_support::RunResult runIn(const std::string& dir, const std::string& program,
                                 const std::vector<std::string>& args) {
    testing_support::RunOptions o;
    o.cwd = dir;
    return testing_support::run(program, args, o);
}

// Whether some 512-byte block of the bytes is all zeros: what a file whose
// size reached the disk before its data shows there. Never so in a
// ciphertext.
bool hasAZeroBlock(const std::string& bytes) {
    const std::string zeros(512, '\0');
    for (std::size_t at = 0; at + 512 <= bytes.size(); at += 512)
        if (bytes.compare(at, 512, zeros) == 0) return true;
    return false;
}

struct Cut {
    std::string name;
    std::function<void(const std::string&)> prepare;  // in the file system, before it is flushed
    std::string program;
    std::vector<std::string> args;
    // Checks the run's outputs as a copy holds them (and their records,
    // on a file system that keeps them).
    std::function<void(const std::string&, bool records)> outputsWhole;
    // The next run on the stem, what it must leave, and the folder's
    // entries afterwards.
    std::string nextProgram;
    std::vector<std::string> nextArgs;
    std::string nextOutput;
    std::vector<std::string> entries;
};

// The record of what an output was made from, on disk with the output:
// the output is flushed whole, not only its data, before it is named. A
// file system without extended attributes keeps none.
void expectRecord(const std::string& path, const std::string& record, bool records) {
    if (!records) return;
    char value[512];
    const ssize_t n = ::lgetxattr(path.c_str(), cipherfile::kOriginAttribute, value, sizeof value);
    EXPECT_TRUE(n >= 0 && std::string(value, static_cast<std::size_t>(n)) == record) << path << " lost its record";
}

void expectPairOf(const std::string& dir, const std::string& stem, bool records) {
    EXPECT_TRUE(cli::decryptPair(dir + "/" + stem + ".enc", dir + "/" + stem + ".key") == input())
        << "the pair does not decrypt to the input";
    expectRecord(dir + "/" + stem + ".key", stem + ".pdf", records);
}

std::vector<Cut> cuts() {
    return {
        {"Encipher of a new file", [](const std::string& dir) { writeBytes(dir + "/new.pdf", input()); },
         ENCIPHER_PATH, {"new.pdf"},
         [](const std::string& dir, bool records) { expectPairOf(dir, "new", records); }, DECRYPT_PATH,
         {"new.enc", "new.key"}, "new.dec", {"new.dec", "new.enc", "new.key", "new.pdf"}},
        {"Encipher over an earlier pair",
         [](const std::string& dir) {
             writeBytes(dir + "/report.pdf", earlier());
             ASSERT_EQ(runIn(dir, ENCIPHER_PATH, {"report.pdf"}).status, 0);
             writeBytes(dir + "/report.pdf", input());
         },
         ENCIPHER_PATH, {"report.pdf"},
         [](const std::string& dir, bool records) { expectPairOf(dir, "report", records); }, DECRYPT_PATH,
         {"report.enc", "report.key"}, "report.dec", {"report.dec", "report.enc", "report.key", "report.pdf"}},
        {"Decrypt over an earlier plaintext",
         [](const std::string& dir) {
             writeBytes(dir + "/report.pdf", input());
             ASSERT_EQ(runIn(dir, ENCIPHER_PATH, {"report.pdf"}).status, 0);
             ::unlink((dir + "/report.pdf").c_str());
             writeBytes(dir + "/report.dec", earlier());
         },
         DECRYPT_PATH, {"report.enc", "report.key"},
         [](const std::string& dir, bool records) {
             EXPECT_TRUE(exists(dir + "/report.dec") && readBytes(dir + "/report.dec") == input())
                 << "report.dec is not the plaintext";
             expectRecord(dir + "/report.dec", std::string("report.enc\0report.key", 21), records);
         },
         DECRYPT_PATH, {"report.enc", "report.key"}, "report.dec", {"report.dec", "report.enc", "report.key"}},
        // The input is named like its ciphertext: until the run ends it is
        // the only copy of its bytes, and afterwards data.dec is.
        {"roundtrip data.enc", [](const std::string& dir) { writeBytes(dir + "/data.enc", input()); }, ROUNDTRIP_PATH,
         {"data.enc"},
         [](const std::string& dir, bool records) {
             const std::string enc = exists(dir + "/data.enc") ? readBytes(dir + "/data.enc") : "";
             const std::string dec = exists(dir + "/data.dec") ? readBytes(dir + "/data.dec") : "";
             EXPECT_TRUE(enc == input() || dec == input()) << "the input is lost";
             EXPECT_TRUE(dec == input()) << "data.dec is not the input";
             EXPECT_EQ(enc.size(), crash::cipherSize(input().size()));
             EXPECT_FALSE(hasAZeroBlock(enc)) << "data.enc has blocks of zeros";
             expectRecord(dir + "/data.dec", "data.enc", records);
         },
         ROUNDTRIP_PATH, {"data.dec"}, "data.dec", {"data.dec", "data.enc"}},
    };
}

// One cut: its own image, mounted, where the program runs; the copies of
// the image taken after it.
struct Running {
    Cut cut;
    std::string image, dir;
    std::unique_ptr<Mounted> mounted;
    testing_support::RunResult result;
    std::vector<std::pair<std::string, std::string>> copies;  // when, image
};

TEST_P(PowerCut, RightAfterARunAndSevenSecondsLaterItsOutputsAreWholeOnDisk) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount a file system image";
    const Kind& kind = GetParam();
    if (!mounts::kernelHas(kind.type)) GTEST_SKIP() << "this kernel has no " << kind.type;
    std::vector<std::string> tools{kind.mkfs[0], kind.mount[0], kind.copyMount[0], "umount", "losetup", "cp"};
    tools.insert(tools.end(), kind.tools.begin(), kind.tools.end());
    for (const auto& name : tools)
        if (tool(name).empty()) GTEST_SKIP() << name << " not found";

    TempDir work;
    std::vector<Running> runs;
    for (const auto& cut : cuts()) {
        Running r{cut, work / ("cut" + std::to_string(runs.size()) + ".img"), "", nullptr, {}, {}};
        ASSERT_EQ(makeFileSystem(r.image, kind), "");
        const std::string at = work / ("fs" + std::to_string(runs.size()));
        r.mounted = std::make_unique<Mounted>(r.image, at, kind.mount, kind.type);
        if (!r.mounted->ok() && runs.empty()) GTEST_SKIP() << "cannot mount an image: " << r.mounted->error();
        ASSERT_TRUE(r.mounted->ok()) << r.mounted->error();
        r.dir = at + "/folder";
        ::mkdir(r.dir.c_str(), 0755);
        r.cut.prepare(r.dir);
        flush(r.dir);
        runs.push_back(std::move(r));
    }

    // The cases side by side, each copied at the instants of its own run.
    std::vector<std::thread> threads;
    for (auto& r : runs) {
        threads.emplace_back([&r] {
            r.result = runIn(r.dir, r.cut.program, r.cut.args);
            if (r.result.status != 0) return;
            for (const char* when : {"right after the run", "7 s after the run"}) {
                if (!r.copies.empty()) std::this_thread::sleep_for(std::chrono::seconds(7));
                const std::string copy = r.image + "." + std::to_string(r.copies.size());
                if (command("cp", {"--sparse=always", r.image, copy}).status == 0) r.copies.emplace_back(when, copy);
            }
        });
    }
    for (auto& t : threads) t.join();
    for (auto& r : runs) r.mounted.reset();

    for (const auto& r : runs) {
        SCOPED_TRACE(r.cut.name);
        EXPECT_EQ(r.result.status, 0) << r.result.err;
        if (r.result.status != 0) continue;
        EXPECT_EQ(r.copies.size(), 2u) << "the image could not be copied";
        for (const auto& [when, copy] : r.copies) {
            SCOPED_TRACE("the copy " + when);
            kind.checkAsAtBoot(copy, work / "boot");
            const Mounted after(copy, work / "copy", kind.copyMount, kind.type);
            ASSERT_TRUE(after.ok()) << after.error();
            const std::string dir = work / "copy/folder";
            r.cut.outputsWhole(dir, kind.records);
            const auto next = runIn(dir, r.cut.nextProgram, r.cut.nextArgs);
            EXPECT_EQ(next.status, 0) << "the next run: " << next.err;
            EXPECT_TRUE(exists(dir + "/" + r.cut.nextOutput) && readBytes(dir + "/" + r.cut.nextOutput) == input())
                << "the next run's " << r.cut.nextOutput << " is not the input";
            EXPECT_EQ(TempDir::listFolder(dir), r.cut.entries) << "after the next run";
        }
    }
}

const std::vector<std::string> kExt4{"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0"};
const std::vector<std::string> kMountExt4{"mount", "-t", "ext4"};
std::vector<std::string> with(std::vector<std::string> command, const std::vector<std::string>& more) {
    command.insert(command.end(), more.begin(), more.end());
    return command;
}

std::string nameOf(const testing::TestParamInfo<Kind>& info) { return info.param.name; }

// ext4 with its journal, and without one (the root file system of many
// small machines), where renames are not atomic on disk.
INSTANTIATE_TEST_SUITE_P(Ext4, PowerCut,
                         testing::Values(Kind{"with_a_journal", 256, kExt4, e2fsckAsAtBoot, {"e2fsck"}, "ext4",
                                              kMountExt4, kMountExt4},
                                         Kind{"without_a_journal", 256, with(kExt4, {"-O", "^has_journal"}),
                                              e2fsckAsAtBoot, {"e2fsck"}, "ext4", kMountExt4, kMountExt4}),
                         nameOf);

// xfs logs its metadata and writes data in place, and has its own rules
// for what it flushes before a rename; btrfs copies on write and logs each
// flush apart from its commits. Each as made by default, at about the
// smallest size it takes.
INSTANTIATE_TEST_SUITE_P(Xfs, PowerCut,
                         testing::Values(Kind{"default", 300, {"mkfs.xfs", "-q", "-f"}, xfsAsAtBoot, {"xfs_repair"},
                                              "xfs", {"mount", "-t", "xfs"}, kXfsCopy}),
                         nameOf);
INSTANTIATE_TEST_SUITE_P(Btrfs, PowerCut,
                         testing::Values(Kind{"default", 256, {"mkfs.btrfs", "-q", "-f"}, btrfsAsAtBoot, {"btrfs"},
                                              "btrfs", {"mount", "-t", "btrfs"}, {"mount", "-t", "btrfs"}}),
                         nameOf);

// exFAT, as on a USB stick, through exfat-fuse on a loop device: what the
// daemon has written to the device but not flushed stays in the device's
// cache, out of the image, as it would be out of the stick. exFAT has no
// journal, no hard links and no extended attributes; the boot-time check is
// that of a stick plugged in again, which must find nothing to repair.
void exfatAsAtPlugIn(const std::string& image, const std::string&) {
    const auto r = command("fsck.exfat", {"-n", image});
    EXPECT_EQ(r.status, 0) << "fsck.exfat -n: " << r.out << r.err;
}
INSTANTIATE_TEST_SUITE_P(ExfatFuse, PowerCut,
                         testing::Values(Kind{"default", 64, {"mkfs.exfat"}, exfatAsAtPlugIn, {"fsck.exfat"}, "fuseblk",
                                              {"mount.exfat-fuse"}, {"mount.exfat-fuse"}, false}),
                         nameOf);

}  // namespace
