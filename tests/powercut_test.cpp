// SPDX-License-Identifier: MIT
// A power cut after a run has exited 0: each program runs in an ext4 file
// system (with a journal, and without one) in an image file, mounted
// through a loop device; the image is copied right after the run exits and
// again 7 s later. What the kernel has not yet written to the image is
// missing from a copy, as it would be from the disk after a power cut. Each
// copy is checked as at the next boot (e2fsck -p) and mounted (its journal
// replayed) and must hold the run's outputs whole; the next run on the stem
// there finds them and leaves nothing hidden. Needs root and a free loop
// device; skips itself elsewhere.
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
// device of its own (waited for while the machine's are all taken).
class Mounted {
public:
    Mounted(const std::string& image, const std::string& at) : loop_(image), at_(at) {
        ::mkdir(at.c_str(), 0755);
        if (loop_.device().empty()) {
            error_ = "no free loop device: " + loop_.error();
            return;
        }
        const auto r = command("mount", {"-t", "ext4", loop_.device(), at});
        mounted_ = r.status == 0;
        error_ = r.err;
    }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;
    ~Mounted() {
        if (mounted_) command("umount", {at_});
    }
    bool ok() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    mounts::Loop loop_;
    std::string at_;
    bool mounted_ = false;
    std::string error_;
};

std::string makeFileSystem(const std::string& image, const std::vector<std::string>& options) {
    const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, 256 << 20) != 0) return "cannot make " + image;
    ::close(fd);
    std::vector<std::string> args{"-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(image);
    const auto r = command("mkfs.ext4", args);
    return r.status == 0 ? "" : "mkfs.ext4: " + r.err;
}

// The boot-time check of a copy, forced (a copy may say it is clean when
// it is not): the counts of free blocks and inodes may be put right, as
// after any cut; an entry that needs repair (an inode that the disk does
// not have as in use, which the check clears, or would reuse later) fails,
// and so does anything that would stop a boot.
void checkAsAtBoot(const std::string& image) {
    const auto r = command("e2fsck", {"-f", "-p", image});
    EXPECT_LE(r.status, 1) << "e2fsck -f -p: " << r.out << r.err;
    EXPECT_EQ(r.out.find("Entry '"), std::string::npos) << r.out;
}

// The two kinds of ext4: with its journal, and without one (the root file
// system of many small machines), where renames are not atomic on disk.
struct Kind {
    std::string name;
    std::vector<std::string> options;
};
void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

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
    // Checks the run's outputs as a copy holds them.
    std::function<void(const std::string&)> outputsWhole;
    // The next run on the stem, what it must leave, and the folder's
    // entries afterwards.
    std::string nextProgram;
    std::vector<std::string> nextArgs;
    std::string nextOutput;
    std::vector<std::string> entries;
};

// The record of what an output was made from, on disk with the output:
// the output is flushed whole, not only its data, before it is named.
void expectRecord(const std::string& path, const std::string& record) {
    char value[512];
    const ssize_t n = ::lgetxattr(path.c_str(), cipherfile::kOriginAttribute, value, sizeof value);
    EXPECT_TRUE(n >= 0 && std::string(value, static_cast<std::size_t>(n)) == record) << path << " lost its record";
}

void expectPairOf(const std::string& dir, const std::string& stem) {
    EXPECT_TRUE(cli::decryptPair(dir + "/" + stem + ".enc", dir + "/" + stem + ".key") == input())
        << "the pair does not decrypt to the input";
    expectRecord(dir + "/" + stem + ".key", stem + ".pdf");
}

std::vector<Cut> cuts() {
    return {
        {"Encipher of a new file", [](const std::string& dir) { writeBytes(dir + "/new.pdf", input()); },
         ENCIPHER_PATH, {"new.pdf"}, [](const std::string& dir) { expectPairOf(dir, "new"); }, DECRYPT_PATH,
         {"new.enc", "new.key"}, "new.dec", {"new.dec", "new.enc", "new.key", "new.pdf"}},
        {"Encipher over an earlier pair",
         [](const std::string& dir) {
             writeBytes(dir + "/report.pdf", earlier());
             ASSERT_EQ(runIn(dir, ENCIPHER_PATH, {"report.pdf"}).status, 0);
             writeBytes(dir + "/report.pdf", input());
         },
         ENCIPHER_PATH, {"report.pdf"}, [](const std::string& dir) { expectPairOf(dir, "report"); }, DECRYPT_PATH,
         {"report.enc", "report.key"}, "report.dec", {"report.dec", "report.enc", "report.key", "report.pdf"}},
        {"Decrypt over an earlier plaintext",
         [](const std::string& dir) {
             writeBytes(dir + "/report.pdf", input());
             ASSERT_EQ(runIn(dir, ENCIPHER_PATH, {"report.pdf"}).status, 0);
             ::unlink((dir + "/report.pdf").c_str());
             writeBytes(dir + "/report.dec", earlier());
         },
         DECRYPT_PATH, {"report.enc", "report.key"},
         [](const std::string& dir) {
             EXPECT_TRUE(exists(dir + "/report.dec") && readBytes(dir + "/report.dec") == input())
                 << "report.dec is not the plaintext";
             expectRecord(dir + "/report.dec", std::string("report.enc\0report.key", 21));
         },
         DECRYPT_PATH, {"report.enc", "report.key"}, "report.dec", {"report.dec", "report.enc", "report.key"}},
        // The input is named like its ciphertext: until the run ends it is
        // the only copy of its bytes, and afterwards data.dec is.
        {"roundtrip data.enc", [](const std::string& dir) { writeBytes(dir + "/data.enc", input()); }, ROUNDTRIP_PATH,
         {"data.enc"},
         [](const std::string& dir) {
             const std::string enc = exists(dir + "/data.enc") ? readBytes(dir + "/data.enc") : "";
             const std::string dec = exists(dir + "/data.dec") ? readBytes(dir + "/data.dec") : "";
             EXPECT_TRUE(enc == input() || dec == input()) << "the input is lost";
             EXPECT_TRUE(dec == input()) << "data.dec is not the input";
             EXPECT_EQ(enc.size(), crash::cipherSize(input().size()));
             EXPECT_FALSE(hasAZeroBlock(enc)) << "data.enc has blocks of zeros";
             expectRecord(dir + "/data.dec", "data.enc");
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
    for (const char* name : {"mkfs.ext4", "e2fsck", "mount", "umount", "losetup", "cp"})
        if (tool(name).empty()) GTEST_SKIP() << name << " not found";

    TempDir work;
    std::vector<Running> runs;
    for (const auto& cut : cuts()) {
        Running r{cut, work / ("cut" + std::to_string(runs.size()) + ".img"), "", nullptr, {}, {}};
        ASSERT_EQ(makeFileSystem(r.image, GetParam().options), "");
        const std::string at = work / ("fs" + std::to_string(runs.size()));
        r.mounted = std::make_unique<Mounted>(r.image, at);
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
            checkAsAtBoot(copy);
            const Mounted after(copy, work / "copy");
            ASSERT_TRUE(after.ok()) << after.error();
            const std::string dir = work / "copy/folder";
            r.cut.outputsWhole(dir);
            const auto next = runIn(dir, r.cut.nextProgram, r.cut.nextArgs);
            EXPECT_EQ(next.status, 0) << "the next run: " << next.err;
            EXPECT_TRUE(exists(dir + "/" + r.cut.nextOutput) && readBytes(dir + "/" + r.cut.nextOutput) == input())
                << "the next run's " << r.cut.nextOutput << " is not the input";
            EXPECT_EQ(TempDir::listFolder(dir), r.cut.entries) << "after the next run";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ext4, PowerCut,
                         testing::Values(Kind{"with_a_journal", {}}, Kind{"without_a_journal", {"-O", "^has_journal"}}),
                         [](const testing::TestParamInfo<Kind>& info) { return info.param.name; });

}  // namespace
