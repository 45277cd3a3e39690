// SPDX-License-Identifier: MIT
// The programs on every file system that users keep files on: loop images
// of ext4 (with and without a journal), xfs and btrfs; tmpfs; overlayfs;
// bindfs, NTFS through ntfs-3g, exFAT through exfat-fuse and FAT through
// fusefat; and the kernel's own vfat, exfat and ntfs3 drivers where this
// kernel has them. Each row mounts its file system afresh for each check:
// the three programs on new and on earlier outputs (the bytes checked
// against the openssl command line), runs on one stem side by side and on
// stems that differ only in letter case, a full disk, and kills at a sample
// of the programs' file calls, each followed by the next run.
//
// Mounting needs root; a row skips, saying why, where the run is not root,
// where the kernel lacks the file system, or where no loop device is free.
#include <algorithm>
#include <cctype>
#include <csignal>
#include <functional>
#include <memory>
#include <set>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli.hpp"
#include "crash.hpp"
#include "fault/fault.hpp"
#include "mounts.hpp"
#include "tool/journal.hpp"

using testing_support::exists;
using testing_support::readBytes;
using testing_support::TempDir;
using testing_support::writeBytes;

namespace {

// A file system mounted for one check, and what undoes it, newest first.
struct Mount {
    TempDir work;  // images and the folders of the mount
    std::string at = work / "mnt";
    std::unique_ptr<mounts::Loop> loop;
    std::vector<std::function<void()>> undo;
    ~Mount() {
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
    }
};

// What a mount step gives: "" when mounted, else why not; `skip` when that
// is something the run lacks rather than a fault.
struct Mounted {
    std::string why;
    bool skip = false;
};

Mounted failed(const std::string& step, const testing_support::RunResult& r) {
    return {step + ": " + r.err + r.out, false};
}

Mounted mountAt(Mount& m, const std::vector<std::string>& mountCommand) {
    std::vector<std::string> args(mountCommand.begin() + 1, mountCommand.end());
    args.push_back(m.at);
    const auto r = mounts::command(mountCommand[0], args);
    if (r.status != 0) return failed(mountCommand[0], r);
    const std::string at = m.at;
    m.undo.push_back([at] { mounts::unmount(at); });
    return {};
}

// An image through a loop device: made by `mkfs` (the device appended),
// mounted by `mountCommand` (device and mount point appended).
std::function<Mounted(Mount&)> onLoop(int megabytes, std::vector<std::string> mkfs,
                                      std::vector<std::string> mountCommand) {
    return [=](Mount& m) -> Mounted {
        const std::string image = m.work / "fs.img";
        if (const std::string e = mounts::makeImage(image, megabytes); !e.empty()) return {e, false};
        m.loop = std::make_unique<mounts::Loop>(image);
        if (m.loop->device().empty()) return {"no free loop device: " + m.loop->error(), true};
        std::vector<std::string> args(mkfs.begin() + 1, mkfs.end());
        args.push_back(m.loop->device());
        if (const auto r = mounts::command(mkfs[0], args); r.status != 0) return failed(mkfs[0], r);
        std::vector<std::string> command = mountCommand;
        command.push_back(m.loop->device());
        return mountAt(m, command);
    };
}

// An image file that a FUSE daemon opens itself.
std::function<Mounted(Mount&)> onImage(int megabytes, std::vector<std::string> mkfs,
                                       std::vector<std::string> mountCommand) {
    return [=](Mount& m) -> Mounted {
        const std::string image = m.work / "fs.img";
        if (const std::string e = mounts::makeImage(image, megabytes); !e.empty()) return {e, false};
        std::vector<std::string> args(mkfs.begin() + 1, mkfs.end());
        args.push_back(image);
        if (const auto r = mounts::command(mkfs[0], args); r.status != 0) return failed(mkfs[0], r);
        std::vector<std::string> command = mountCommand;
        command.push_back(image);
        return mountAt(m, command);
    };
}

// A small tmpfs at `at`, so that a disk can be filled fast.
Mounted smallTmpfs(Mount& m, const std::string& at) {
    ::mkdir(at.c_str(), 0755);
    const auto r = mounts::command("mount", {"-t", "tmpfs", "-o", "size=48m,mode=0755", "tmpfs", at});
    if (r.status != 0) return failed("mount -t tmpfs", r);
    m.undo.push_back([at] { mounts::unmount(at); });
    return {};
}

struct Row {
    std::string name;
    std::string kernel;              // as /proc/filesystems names it
    std::vector<std::string> tools;  // the commands the row needs (scripts/deps installs them)
    bool caseInsensitive;
    std::function<Mounted(Mount&)> mount;
    bool everyCall = false;  // kills at every file call, not a sample
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

const std::vector<Row>& rows() {
    static const std::vector<Row> all = {
        {"ext4", "ext4", {"mkfs.ext4", "losetup"}, false,
         onLoop(64, {"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0"}, {"mount", "-t", "ext4"}),
         true},
        {"ext4_without_journal", "ext4", {"mkfs.ext4", "losetup"}, false,
         onLoop(64, {"mkfs.ext4", "-q", "-F", "-O", "^has_journal", "-E", "lazy_itable_init=0"},
                {"mount", "-t", "ext4"})},
        {"xfs", "xfs", {"mkfs.xfs", "losetup"}, false, onLoop(300, {"mkfs.xfs", "-q", "-f"}, {"mount", "-t", "xfs"})},
        {"btrfs", "btrfs", {"mkfs.btrfs", "losetup"}, false,
         onLoop(200, {"mkfs.btrfs", "-q", "-f"}, {"mount", "-t", "btrfs"})},
        {"tmpfs", "tmpfs", {}, false,
         [](Mount& m) {
             return mountAt(m, {"mount", "-t", "tmpfs", "-o", "size=48m,mode=0755", "tmpfs"});
         }},
        {"overlayfs", "overlay", {}, false,
         [](Mount& m) {
             const std::string base = m.work / "base";
             if (Mounted r = smallTmpfs(m, base); !r.why.empty()) return r;
             for (const char* d : {"lower", "upper", "work", "lower/folder"}) ::mkdir((base + "/" + d).c_str(), 0755);
             return mountAt(m, {"mount", "-t", "overlay", "-o",
                                "lowerdir=" + base + "/lower,upperdir=" + base + "/upper,workdir=" + base + "/work",
                                "overlay"});
         }},
        {"bindfs", "fuse", {"bindfs"}, false,
         [](Mount& m) {
             const std::string base = m.work / "base";
             if (Mounted r = smallTmpfs(m, base); !r.why.empty()) return r;
             ::mkdir((base + "/src").c_str(), 0755);
             return mountAt(m, {"bindfs", base + "/src"});
         }},
        {"ntfs_3g", "fuse", {"mkfs.ntfs", "ntfs-3g"}, false,
         onImage(64, {"mkfs.ntfs", "-q", "-F", "-Q"}, {"ntfs-3g"})},
        {"exfat_fuse", "fuseblk", {"mkfs.exfat", "mount.exfat-fuse", "losetup"}, true,
         onLoop(64, {"mkfs.exfat"}, {"mount.exfat-fuse"}), true},
        {"fusefat", "fuse", {"mkfs.fat", "fusefat"}, true, onImage(64, {"mkfs.fat"}, {"fusefat", "-o", "rw+"})},
        {"vfat", "vfat", {"mkfs.fat", "losetup"}, true, onLoop(64, {"mkfs.fat"}, {"mount", "-t", "vfat"})},
        {"exfat", "exfat", {"mkfs.exfat", "losetup"}, true, onLoop(64, {"mkfs.exfat"}, {"mount", "-t", "exfat"})},
        {"ntfs3", "ntfs3", {"mkfs.ntfs", "losetup"}, false,
         onLoop(64, {"mkfs.ntfs", "-q", "-F", "-Q"}, {"mount", "-t", "ntfs3"})},
    };
    return all;
}

// ---- Runs and checks ---------------------------------------------------------

testing_support::RunResult runIn(const std::string& dir, const std::string& program,
                                 const std::vector<std::string>& args) {
    testing_support::RunOptions o;
    o.cwd = dir;
    o.beforeExec = [] { ::alarm(60); };
    return testing_support::run(program, args, o);
}

const std::string& plainA() {
    static const std::string bytes = testing_support::patternBytes(300007, 31);
    return bytes;
}
const std::string& plainB() {
    static const std::string bytes = testing_support::patternBytes(123457, 32);
    return bytes;
}

// A file written afresh: fusefat cannot write again into a file that it
// has cut to nothing.
void put(const std::string& path, const std::string& bytes) {
    ::unlink(path.c_str());
    writeBytes(path, bytes);
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& n : names) text += (text.empty() ? "" : " ") + n;
    return text;
}

void expectNothingHidden(const std::string& dir) {
    EXPECT_EQ(joined(crash::hiddenIn(dir)), "") << "hidden files left in " << dir;
}

// What `openssl enc -aes-256-cbc` makes of the input under the key file's
// key and IV.
std::string opensslCiphertext(const std::string& input, const std::string& keyFile) {
    const auto [key, iv] = cli::keyFileMaterial(keyFile);
    TempDir scratch;
    const auto r = testing_support::run(cli::opensslPath(), {"enc", "-aes-256-cbc", "-K", cli::hex(key), "-iv",
                                                             cli::hex(iv.substr(0, 16)), "-in", input, "-out",
                                                             scratch / "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    return exists(scratch / "out") ? readBytes(scratch / "out") : "";
}

// Encipher on `input` in `dir`: exits 0 and leaves the stem's pair, whose
// ciphertext is what openssl makes of the input with that key.
void expectEncipher(const std::string& dir, const std::string& input, const std::string& stem) {
    const auto r = runIn(dir, ENCIPHER_PATH, {input});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(readBytes(dir + "/" + input).size()) + " bytes to be encrypted\n" +
                         std::to_string(crash::cipherSize(readBytes(dir + "/" + input).size())) +
                         " bytes encrypted\nEncrypt key written to \"" + stem + ".key\"\nEncrypted message written to \"" +
                         stem + ".enc\"\n");
    ASSERT_TRUE(exists(dir + "/" + stem + ".key") && exists(dir + "/" + stem + ".enc"));
    EXPECT_TRUE(readBytes(dir + "/" + stem + ".enc") == opensslCiphertext(dir + "/" + input, dir + "/" + stem + ".key"))
        << stem << ".enc is not what openssl makes of " << input;
}

void expectDecrypt(const std::string& dir, const std::string& stem, const std::string& plain) {
    const auto r = runIn(dir, DECRYPT_PATH, {stem + ".enc", stem + ".key"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(dir + "/" + stem + ".dec") && readBytes(dir + "/" + stem + ".dec") == plain)
        << stem << ".dec is not the plaintext";
}

void expectRoundtrip(const std::string& dir, const std::string& input, const std::string& stem,
                     const std::string& plain) {
    const auto r = runIn(dir, ROUNDTRIP_PATH, {input});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(dir + "/" + stem + ".dec") && readBytes(dir + "/" + stem + ".dec") == plain)
        << stem << ".dec is not the input";
    EXPECT_EQ(exists(dir + "/" + stem + ".enc") ? readBytes(dir + "/" + stem + ".enc").size() : 0,
              crash::cipherSize(plain.size()));
}

// Fills the file system that holds `dir` until not one more byte fits.
void fill(const std::string& dir) {
    const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(1 << 20, 'f');
    for (std::size_t piece = chunk.size(); piece > 0; piece /= 8)
        while (::write(fd, chunk.data(), piece) == static_cast<ssize_t>(piece)) {
        }
    ::fsync(fd);
    // What a flush freed (delayed allocation's reserve) is taken too.
    for (std::size_t piece = 4096; piece > 0; piece /= 8)
        while (::write(fd, chunk.data(), piece) == static_cast<ssize_t>(piece)) {
        }
    ::close(fd);
}

class FileSystem : public testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        const Row& row = GetParam();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount " << row.name;
        if (!mounts::kernelHas(row.kernel)) GTEST_SKIP() << "this kernel has no " << row.kernel;
        for (const auto& t : row.tools)
            ASSERT_FALSE(mounts::tool(t).empty()) << t << " not found (scripts/deps installs it)";
        ASSERT_FALSE(cli::opensslPath().empty()) << "openssl not found";
        mount_ = std::make_unique<Mount>();
        ::mkdir(mount_->at.c_str(), 0755);
        const Mounted m = row.mount(*mount_);
        if (m.skip) GTEST_SKIP() << m.why;
        ASSERT_EQ(m.why, "") << "cannot mount " << row.name;
        dir_ = mount_->at + "/folder";
        ::mkdir(dir_.c_str(), 0755);
        ASSERT_TRUE(exists(dir_)) << "no folder in the mounted " << row.name;
    }
    void TearDown() override { mount_.reset(); }

    std::unique_ptr<Mount> mount_;
    std::string dir_;
};

TEST_P(FileSystem, EachProgramOnNewAndOnEarlierOutputs) {
    const std::string& dir = dir_;
    put(dir + "/s.pdf", plainA());
    expectEncipher(dir, "s.pdf", "s");
    expectDecrypt(dir, "s", plainA());
    expectNothingHidden(dir);
    // Again, over the outputs of the first runs.
    put(dir + "/s.pdf", plainB());
    expectEncipher(dir, "s.pdf", "s");
    expectDecrypt(dir, "s", plainB());
    expectNothingHidden(dir);
    EXPECT_EQ(joined(TempDir::listFolder(dir)), "s.dec s.enc s.key s.pdf");

    // roundtrip on an input named like its own ciphertext, twice.
    put(dir + "/r.enc", plainA());
    expectRoundtrip(dir, "r.enc", "r", plainA());
    expectRoundtrip(dir, "r.dec", "r", plainA());
    expectNothingHidden(dir);
    EXPECT_EQ(joined(TempDir::listFolder(dir)), "r.dec r.enc s.dec s.enc s.key s.pdf");
}

// Two Encipher runs on one stem and a Decrypt of its pair, side by side:
// every run ends well, and the pair is always one run's whole pair.
TEST_P(FileSystem, RunsOnOneStemSideBySide) {
    const std::string& dir = dir_;
    put(dir + "/s.pdf", plainA());
    put(dir + "/s.docx", plainB());
    ASSERT_EQ(runIn(dir, ENCIPHER_PATH, {"s.pdf"}).status, 0);
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        testing_support::RunOptions o;
        o.cwd = dir;
        o.beforeExec = [] { ::alarm(60); };
        testing_support::Started a(ENCIPHER_PATH, {"s.pdf"}, o), b(ENCIPHER_PATH, {"s.docx"}, o),
            d(DECRYPT_PATH, {"s.enc", "s.key"}, o);
        const auto ra = a.wait(), rb = b.wait(), rd = d.wait();
        EXPECT_EQ(ra.status, 0) << ra.err;
        EXPECT_EQ(rb.status, 0) << rb.err;
        EXPECT_EQ(rd.status, 0) << rd.err;
        const auto pair = cli::decryptPair(dir + "/s.enc", dir + "/s.key");
        EXPECT_TRUE(pair == plainA() || pair == plainB()) << "s.key does not decrypt s.enc";
        const std::string dec = exists(dir + "/s.dec") ? readBytes(dir + "/s.dec") : "";
        EXPECT_TRUE(dec == plainA() || dec == plainB()) << "s.dec is neither input";
        expectNothingHidden(dir);
        EXPECT_EQ(joined(TempDir::listFolder(dir)), "s.dec s.docx s.enc s.key s.pdf");
        if (HasFailure()) break;
    }
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Stems that differ only in case: a folder that ignores case holds one pair
// for both, always one run's whole pair; elsewhere each run has its own.
TEST_P(FileSystem, RunsOnStemsThatDifferInCaseSideBySide) {
    const std::string& dir = dir_;
    put(dir + "/Report.pdf", plainA());
    put(dir + "/report.docx", plainB());
    // One after the other first, with the first pair read between: where
    // case is ignored, the first spelling reaches the second run's pair at
    // once, whole.
    ASSERT_EQ(runIn(dir, ENCIPHER_PATH, {"Report.pdf"}).status, 0);
    ASSERT_EQ(runIn(dir, DECRYPT_PATH, {"Report.enc", "Report.key"}).status, 0);
    ASSERT_EQ(::unlink((dir + "/Report.dec").c_str()), 0);
    ASSERT_EQ(runIn(dir, ENCIPHER_PATH, {"report.docx"}).status, 0);
    // Read at once, through both spellings: the one that the folder lists
    // and that the earlier Decrypt looked up, and the second run's own.
    EXPECT_TRUE(cli::decryptPair(dir + "/Report.enc", dir + "/Report.key") ==
                (GetParam().caseInsensitive ? plainB() : plainA()));
    EXPECT_TRUE(cli::decryptPair(dir + "/report.enc", dir + "/report.key") == plainB());
    const auto shown = runIn(dir, DECRYPT_PATH, {"Report.enc", "Report.key"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    ::unlink((dir + "/Report.dec").c_str());
    ::unlink((dir + "/report.dec").c_str());
    for (int round = 0; round < 15; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        testing_support::RunOptions o;
        o.cwd = dir;
        o.beforeExec = [] { ::alarm(60); };
        testing_support::Started a(ENCIPHER_PATH, {"Report.pdf"}, o), b(ENCIPHER_PATH, {"report.docx"}, o);
        const auto ra = a.wait(), rb = b.wait();
        EXPECT_EQ(ra.status, 0) << ra.err;
        EXPECT_EQ(rb.status, 0) << rb.err;
        expectNothingHidden(dir);
        const auto names = TempDir::listFolder(dir);
        std::vector<std::string> keys;
        for (const auto& n : names)
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".key") == 0) keys.push_back(n);
        if (GetParam().caseInsensitive) {
            ASSERT_EQ(keys.size(), 1u) << joined(names);
            EXPECT_EQ(names.size(), 4u) << joined(names);
            // The ciphertext as the folder spells it.
            std::string enc;
            for (const auto& n : names)
                if (lower(n) == "report.enc") enc = n;
            const auto pair = cli::decryptPair(dir + "/" + enc, dir + "/" + keys[0]);
            EXPECT_TRUE(pair == plainA() || pair == plainB()) << keys[0] << " does not decrypt " << enc;
        } else {
            EXPECT_EQ(joined(names), "Report.enc Report.key Report.pdf report.docx report.enc report.key");
            EXPECT_TRUE(cli::decryptPair(dir + "/Report.enc", dir + "/Report.key") == plainA());
            EXPECT_TRUE(cli::decryptPair(dir + "/report.enc", dir + "/report.key") == plainB());
        }
        if (HasFailure()) break;
    }
}

// On a full disk each program fails, changing nothing and leaving nothing;
// once there is room again it succeeds.
TEST_P(FileSystem, AFullDiskChangesNothing) {
    const std::string& dir = dir_;
    put(dir + "/s.pdf", plainA());
    ASSERT_EQ(runIn(dir, ENCIPHER_PATH, {"s.pdf"}).status, 0);
    put(dir + "/s.pdf", plainB());
    ASSERT_EQ(runIn(dir, DECRYPT_PATH, {"s.enc", "s.key"}).status, 0);
    put(dir + "/t.enc", plainA());
    fill(mount_->at);
    const crash::Files before = crash::snapshot(dir);
    struct Attempt {
        std::string program;
        std::vector<std::string> args;
    };
    for (const Attempt& a : {Attempt{ENCIPHER_PATH, {"s.pdf"}}, Attempt{DECRYPT_PATH, {"s.enc", "s.key"}},
                             Attempt{ROUNDTRIP_PATH, {"t.enc"}}}) {
        SCOPED_TRACE(a.program);
        const auto r = runIn(dir, a.program, a.args);
        EXPECT_EQ(r.status, 1) << r.err;
        // The errno, or the programs' own line for a failed write.
        EXPECT_TRUE(r.err.find("No space left on device") != std::string::npos ||
                    r.err.find("\nFailed to write file\n") != std::string::npos)
            << r.err;
        EXPECT_EQ(crash::differences(before, crash::snapshot(dir)), "");
        expectNothingHidden(dir);
    }
    ASSERT_EQ(::unlink((mount_->at + "/filler").c_str()), 0);
    expectEncipher(dir, "s.pdf", "s");
    expectDecrypt(dir, "s", plainB());
    expectNothingHidden(dir);
}

// Kills at a sample of Encipher's file calls (the first, middle and last of
// each function; every call on journaled ext4 and on exfat-fuse, the FUSE
// file system with the fewest of the calls the programs would rather use),
// each followed by the next run, which must leave the pair of its own
// input, whole, and nothing hidden.
TEST_P(FileSystem, AKillAtASampleOfCallsIsRecoveredByTheNextRun) {
    const std::string& dir = dir_;
    put(dir + "/s.pdf", plainB());
    ASSERT_EQ(runIn(dir, ENCIPHER_PATH, {"s.pdf"}).status, 0);
    put(dir + "/s.pdf", plainA());
    const crash::Files laid = crash::snapshot(dir);
    const auto relay = [&] {
        for (const auto& name : TempDir::listFolder(dir)) ::unlink((dir + "/" + name).c_str());
        crash::lay(dir, laid);
    };
    const auto counts = fault::countCalls(ENCIPHER_PATH, {"s.pdf"}, dir);
    int killed = 0;
    for (const auto& [function, count] : counts) {
        if (fault::isAllocation(function)) continue;
        std::set<int> sample{1, (count + 1) / 2, count};
        for (int n = 1; GetParam().everyCall && n <= count; ++n) sample.insert(n);
        for (const int n : sample) {
            relay();
            const std::string where = function + ":" + std::to_string(n);
            SCOPED_TRACE(where + " killed");
            const auto k = fault::runWithFault(ENCIPHER_PATH, {"s.pdf"}, dir, where + ":kill");
            if (!k.injected) continue;
            ++killed;
            EXPECT_EQ(k.status, 128 + SIGKILL) << k.err;
            const auto next = runIn(dir, ENCIPHER_PATH, {"s.pdf"});
            EXPECT_EQ(next.status, 0) << next.err;
            EXPECT_TRUE(cli::decryptPair(dir + "/s.enc", dir + "/s.key") == plainA()) << "the pair is not the input's";
            expectNothingHidden(dir);
            EXPECT_EQ(joined(TempDir::listFolder(dir)), "s.enc s.key s.pdf");
            if (HasFailure()) return;
        }
    }
    EXPECT_GT(killed, 10);
    std::printf("%s: %d runs killed, each followed by the next\n", GetParam().name.c_str(), killed);
}

// What a run removes at its end (the files that its outputs replaced) it
// no longer holds open: a FUSE file system keeps a file removed while open
// under a hidden name of its own (.fuse_hidden…) until it is closed, which
// may be after the run has ended. Looked at as each run is about to remove
// its journal, its last step, over earlier outputs large enough to be held
// open while the new ones are written.
TEST_P(FileSystem, NothingRemovedAtTheEndIsStillHeldOpen) {
    const std::string& dir = dir_;
    const std::string large = testing_support::patternBytes((std::size_t{3} << 20) + 5, 33);
    put(dir + "/b.pdf", large);
    ASSERT_EQ(runIn(dir, ENCIPHER_PATH, {"b.pdf"}).status, 0);
    ASSERT_EQ(runIn(dir, DECRYPT_PATH, {"b.enc", "b.key"}).status, 0);
    put(dir + "/d.enc", large);
    ASSERT_EQ(runIn(dir, ROUNDTRIP_PATH, {"d.enc"}).status, 0);
    struct Last {
        std::string program;
        std::vector<std::string> args;
        std::string stem;
    };
    for (const Last& l : {Last{ENCIPHER_PATH, {"b.pdf"}, "b"}, Last{DECRYPT_PATH, {"b.enc", "b.key"}, "b"},
                          Last{ROUNDTRIP_PATH, {"d.dec"}, "d"}}) {
        SCOPED_TRACE(l.program);
        const std::string journal = cipherfile::journalName(l.stem);
        std::vector<std::string> dotted;
        const auto r = fault::runWithPause(l.program, l.args, dir, "unlinkat@" + journal + ":1", SIGKILL, [&](pid_t) {
            for (const auto& name : TempDir::listFolder(dir))
                if (name[0] == '.' && name != journal) dotted.push_back(name);
        });
        EXPECT_TRUE(r.paused) << "no removal of the journal: " << r.err;
        EXPECT_EQ(joined(dotted), "") << "hidden beside the journal at the run's last step";
        // The journal that the kill left is the next run's to finish.
        EXPECT_EQ(runIn(dir, l.program, l.args).status, 0);
        expectNothingHidden(dir);
        if (HasFailure()) return;
    }
}

// A run killed in the middle of its moves leaves its journal and a hidden
// file. The next run on a disk that has filled up since recovers that first
// (which frees the space it held), and on a file system mounted read-only
// says so.
TEST(HotJournal, OnAFullDiskIsRecoveredFirstAndOnAReadOnlyOneIsReportedAsSuch) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount a tmpfs";
    Mount m;
    ::mkdir(m.at.c_str(), 0755);
    ASSERT_EQ(smallTmpfs(m, m.at).why, "");
    const std::string dir = m.at + "/folder";
    ::mkdir(dir.c_str(), 0755);
    const auto killMidway = [&] {
        put(dir + "/s.pdf", plainB());
        ASSERT_EQ(runIn(dir, ENCIPHER_PATH, {"s.pdf"}).status, 0);
        put(dir + "/s.pdf", plainA());
        const auto k = fault::runWithFault(ENCIPHER_PATH, {"s.pdf"}, dir, "renameat2:1:kill");
        ASSERT_TRUE(k.injected);
        ASSERT_NE(joined(crash::hiddenIn(dir)), "") << "the killed run left nothing to recover";
    };

    killMidway();
    fill(m.at);
    const auto full = runIn(dir, ENCIPHER_PATH, {"s.pdf"});
    expectNothingHidden(dir);
    const auto pair = cli::decryptPair(dir + "/s.enc", dir + "/s.key");
    EXPECT_TRUE(pair == plainA() || pair == plainB()) << full.err;
    ASSERT_EQ(::unlink((m.at + "/filler").c_str()), 0);

    killMidway();
    const crash::Files before = crash::snapshot(dir);
    ASSERT_EQ(mounts::command("mount", {"-o", "remount,ro", m.at}).status, 0);
    const auto readOnly = runIn(dir, ENCIPHER_PATH, {"s.pdf"});
    EXPECT_EQ(readOnly.status, 1);
    EXPECT_NE(readOnly.err.find("Failed to open file: Read-only file system\n"), std::string::npos) << readOnly.err;
    EXPECT_EQ(crash::differences(before, crash::snapshot(dir)), "");
    ASSERT_EQ(mounts::command("mount", {"-o", "remount,rw", m.at}).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Matrix, FileSystem, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
