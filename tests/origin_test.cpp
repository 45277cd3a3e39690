// SPDX-License-Identifier: MIT
// No file lost to a name: an output whose record shows it to be the only
// copy of another file is never replaced (issue 23). Runs of the three
// programs in turn, as a user's shell and scripts make them (`Encipher f &&
// rm f` above all), and afterwards every file that the user had is still
// recoverable: as a pair, as a plaintext, or still there because the run
// that would have lost it was refused, with nothing written.
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool/record.hpp"
#include "cli.hpp"
#include "crash.hpp"
#include "fault/fault.hpp"

using crash::Files;
using crash::snapshot;
using testing_support::exists;
using testing_support::patternBytes;
using testing_support::readBytes;
using testing_support::TempDir;
using testing_support::writeBytes;

namespace {

const std::string kRefused = "Failed to open file: File exists\n";
const std::string kDenied = "Failed to open file: Permission denied\n";

testing_support::RunResult runIn(const std::string& dir, const std::string& program,
                                 const std::vector<std::string>& args, std::function<void()> beforeExec = {}) {
    testing_support::RunOptions o;
    o.cwd = dir;
    o.beforeExec = std::move(beforeExec);
    return testing_support::run(program, args, o);
}

// The record of a file, or "(none)".
std::string recordOf(const std::string& path) {
    char value[8192];
    const ssize_t n = ::lgetxattr(path.c_str(), cipherfile::kOriginAttribute, value, sizeof value);
    return n < 0 ? "(none)" : std::string(value, static_cast<std::size_t>(n));
}

// Why records cannot be had in the tests' folder, or "".
std::string whyNoRecordsIn(const TempDir& dir) {
    const std::string probe = dir / "probe";
    writeBytes(probe, "");
    const int set = ::setxattr(probe.c_str(), "user.cipherfile.probe", "1", 1, 0);
    const int error = errno;
    ::unlink(probe.c_str());
    if (set == 0) return "";
    return "the tests' temporary folder (" + dir.path() + ") takes no user attributes (" + std::strerror(error) +
           "): set TMPDIR to a folder on ext4, XFS, Btrfs or tmpfs of Linux 6.6 or later";
}

#define SKIP_WITHOUT_RECORDS(dir)                               \
    if (const std::string why = whyNoRecordsIn(dir); !why.empty()) \
    GTEST_SKIP() << why

// Whether the bytes can still be had from the folder: a file that holds
// them, or a ciphertext and a key file of the folder that decrypt to them.
bool recoverable(const TempDir& dir, const std::string& bytes) {
    std::vector<std::string> encs, keys;
    for (const auto& name : dir.entries()) {
        struct stat st {};
        if (::lstat((dir / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (readBytes(dir / name) == bytes) return true;
        encs.push_back(name);
        keys.push_back(name);
    }
    for (const auto& enc : encs)
        for (const auto& key : keys)
            if (enc != key && cli::decryptPair(dir / enc, dir / key) == bytes) return true;
    return false;
}

// One run of a sequence. A run expected to be refused must print nothing
// but its refusal and change nothing; `rmAfter` removes the input after a
// run that succeeded, as `&& rm` does.
struct Step {
    std::string program;
    std::vector<std::string> args;
    bool rmAfter = false;
    std::string refusal = "";  // "" for a run that must succeed
};

Step run(std::string program, std::vector<std::string> args) { return {std::move(program), std::move(args)}; }
Step runAndRm(std::string program, std::string input) { return {std::move(program), {input}, true}; }
Step refused(std::string program, std::vector<std::string> args, std::string why = kRefused) {
    return {std::move(program), std::move(args), true, std::move(why)};
}

struct Sequence {
    std::string name;
    std::map<std::string, std::string> files;
    std::function<void(const TempDir&)> setup;  // after the files are laid
    std::vector<Step> steps;
    // Between steps: what a user or another program does (by index of the
    // step that it comes before).
    std::map<std::size_t, std::function<void(const TempDir&)>> between;
    std::function<void(const TempDir&)> after;
};

void play(const Sequence& s) {
    SCOPED_TRACE(s.name);
    TempDir dir;
    std::map<std::string, std::string> had;  // everything the user had, to be recoverable at the end
    for (const auto& [name, bytes] : s.files) {
        writeBytes(dir / name, bytes);
        had[name] = bytes;
    }
    if (s.setup) s.setup(dir);
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
        const Step& step = s.steps[i];
        if (s.between.count(i)) s.between.at(i)(dir);
        SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + step.program.substr(step.program.rfind('/') + 1) +
                     " " + step.args[0]);
        const Files before = snapshot(dir.path());
        const auto r = runIn(dir.path(), step.program, step.args);
        if (!step.refusal.empty()) {
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, step.refusal);
            EXPECT_EQ(crash::differences(before, snapshot(dir.path())), "");
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            if (r.status == 0 && step.rmAfter) ::unlink((dir / step.args[0]).c_str());
        }
    }
    for (const auto& [name, bytes] : had) EXPECT_TRUE(recoverable(dir, bytes)) << name << " is lost";
    if (s.after) s.after(dir);
}

const std::string kBackup5 = patternBytes(70001, 5), kBackup6 = patternBytes(70002, 6), kBackup7 = patternBytes(3, 7);

// A ciphertext under a key file of its own, made by Encipher from `plain`
// and renamed: Decrypt's inputs.
void encryptAs(const TempDir& dir, const std::string& plain, const std::string& enc, const std::string& key) {
    writeBytes(dir / "plain.pdf", plain);
    ASSERT_EQ(runIn(dir.path(), ENCIPHER_PATH, {"plain.pdf"}).status, 0);
    ASSERT_EQ(::rename((dir / "plain.enc").c_str(), (dir / enc).c_str()), 0);
    ASSERT_EQ(::rename((dir / "plain.key").c_str(), (dir / key).c_str()), 0);
    ::unlink((dir / "plain.pdf").c_str());
}

void removeFile(const TempDir& dir, const std::string& name) { ASSERT_EQ(::unlink((dir / name).c_str()), 0) << name; }

TEST(Origin, RunsThatWouldLoseAFileAreRefusedAndEveryOtherReplacesAsBefore) {
    {
        TempDir probe;
        SKIP_WITHOUT_RECORDS(probe);
    }
    const std::string report = patternBytes(100, 1), edited = patternBytes(120, 2), docx = patternBytes(90, 3);
    const Sequence cases[] = {
        // The loop of the issue: `for f in backup.*.tar; do Encipher "$f" &&
        // rm "$f"; done`. All three share the stem "backup".
        {"dated backups",
         {{"backup.2025-01-05.tar", kBackup5}, {"backup.2025-01-06.tar", kBackup6}, {"backup.2025-01-07.tar", kBackup7}},
         nullptr,
         {runAndRm(ENCIPHER_PATH, "backup.2025-01-05.tar"), refused(ENCIPHER_PATH, {"backup.2025-01-06.tar"}),
          refused(ENCIPHER_PATH, {"backup.2025-01-07.tar"})},
         {},
         [](const TempDir& dir) {
             EXPECT_EQ(dir.entries(), (std::vector<std::string>{"backup.2025-01-06.tar", "backup.2025-01-07.tar",
                                                                 "backup.enc", "backup.key"}));
             EXPECT_EQ(recordOf(dir / "backup.key"), "backup.2025-01-05.tar");
             EXPECT_EQ(recordOf(dir / "backup.enc"), "(none)") << "the ciphertext names no plaintext";
         }},
        {"versions", {{"notes.v1.txt", kBackup5}, {"notes.v2.txt", kBackup6}}, nullptr,
         {runAndRm(ENCIPHER_PATH, "notes.v1.txt"), refused(ENCIPHER_PATH, {"notes.v2.txt"})},
         {},
         nullptr},
        // What a refusal asks: rename the input, or move the earlier pair.
        {"after a refusal, the input renamed", {{"notes.v1.txt", kBackup5}, {"notes.v2.txt", kBackup6}}, nullptr,
         {runAndRm(ENCIPHER_PATH, "notes.v1.txt"), refused(ENCIPHER_PATH, {"notes.v2.txt"}),
          runAndRm(ENCIPHER_PATH, "notes-v2.txt")},
         {{2, [](const TempDir& dir) { ::rename((dir / "notes.v2.txt").c_str(), (dir / "notes-v2.txt").c_str()); }}},
         [](const TempDir& dir) {
             EXPECT_TRUE(cli::decryptPair(dir / "notes.enc", dir / "notes.key") == kBackup5);
             // "txt" starts with a "t": the stem is the whole name.
             EXPECT_TRUE(cli::decryptPair(dir / "notes-v2.txt.enc", dir / "notes-v2.txt.key") == kBackup6);
         }},
        // The user's own edits replace what the input held: only its last
        // content must be recoverable.
        {"the same input again, edited in place and saved by rename", {},
         [&](const TempDir& dir) { writeBytes(dir / "report.pdf", report); },
         {run(ENCIPHER_PATH, {"report.pdf"}), run(ENCIPHER_PATH, {"report.pdf"}), runAndRm(ENCIPHER_PATH, "report.pdf")},
         {{1, [&](const TempDir& dir) { writeBytes(dir / "report.pdf", edited); }},
          {2,
           [&](const TempDir& dir) {
               writeBytes(dir / "report.pdf.tmp", docx);
               ::rename((dir / "report.pdf.tmp").c_str(), (dir / "report.pdf").c_str());
           }}},
         [&](const TempDir& dir) { EXPECT_TRUE(cli::decryptPair(dir / "report.enc", dir / "report.key") == docx); }},
        {"another input of the stem, still there", {{"report.pdf", report}, {"report.docx", docx}}, nullptr,
         {run(ENCIPHER_PATH, {"report.pdf"}), runAndRm(ENCIPHER_PATH, "report.docx")},
         {},
         [&](const TempDir& dir) {
             EXPECT_TRUE(cli::decryptPair(dir / "report.enc", dir / "report.key") == docx);
             EXPECT_EQ(recordOf(dir / "report.key"), "report.docx");
         }},
        // Made before records, or copied without them: replaced as before.
        {"a pair without a record", {{"old.v1", kBackup5}, {"old.v2", kBackup6}},
         [](const TempDir& dir) {
             ASSERT_EQ(runIn(dir.path(), ENCIPHER_PATH, {"old.v1"}).status, 0);
             for (const char* name : {"old.key", "old.enc"}) {
                 const std::string bytes = readBytes(dir / name);
                 ::unlink((dir / name).c_str());
                 writeBytes(dir / name, bytes);
                 ::chmod((dir / name).c_str(), 0600);
             }
         },
         {run(ENCIPHER_PATH, {"old.v2"})},
         {},
         [](const TempDir& dir) { EXPECT_TRUE(cli::decryptPair(dir / "old.enc", dir / "old.key") == kBackup6); }},
        // roundtrip r.enc replaces r.enc by a ciphertext whose key existed
        // only in memory: r.dec is then the only copy of what r.enc held.
        {"roundtrip twice on its own ciphertext's name", {{"r.enc", kBackup5}}, nullptr,
         {run(ROUNDTRIP_PATH, {"r.enc"}), refused(ROUNDTRIP_PATH, {"r.enc"})},
         {},
         [](const TempDir& dir) {
             EXPECT_TRUE(readBytes(dir / "r.dec") == kBackup5);
             EXPECT_EQ(recordOf(dir / "r.dec"), "r.enc");
             EXPECT_EQ(recordOf(dir / "r.enc"), "(none)");
         }},
        {"roundtrip of another input once the first is gone", {{"r.pdf", kBackup5}, {"r.docx", kBackup6}}, nullptr,
         {runAndRm(ROUNDTRIP_PATH, "r.pdf"), refused(ROUNDTRIP_PATH, {"r.docx"})},
         {},
         [](const TempDir& dir) { EXPECT_TRUE(readBytes(dir / "r.dec") == kBackup5); }},
        // roundtrip of the plaintext itself writes it back as it is.
        {"roundtrip of its own plaintext's name once the first input is gone", {{"r.pdf", kBackup5}}, nullptr,
         {runAndRm(ROUNDTRIP_PATH, "r.pdf"), run(ROUNDTRIP_PATH, {"r.dec"})},
         {},
         [](const TempDir& dir) {
             EXPECT_TRUE(readBytes(dir / "r.dec") == kBackup5);
             EXPECT_EQ(recordOf(dir / "r.dec"), "r.dec");
         }},
        {"roundtrip of another input while the first is there", {{"r.pdf", kBackup5}, {"r.docx", kBackup6}}, nullptr,
         {run(ROUNDTRIP_PATH, {"r.pdf"}), run(ROUNDTRIP_PATH, {"r.docx"})},
         {},
         [](const TempDir& dir) { EXPECT_EQ(recordOf(dir / "r.dec"), "r.docx"); }},
        // x.old and x.enc both decrypt to x.dec.
        {"Decrypt of x.old, then of x.enc once x.old's key is gone", {},
         [](const TempDir& dir) {
             encryptAs(dir, kBackup5, "x.old", "old.key");
             encryptAs(dir, kBackup6, "x.enc", "x.key");
         },
         {run(DECRYPT_PATH, {"x.old", "old.key"}), refused(DECRYPT_PATH, {"x.enc", "x.key"})},
         {{1, [](const TempDir& dir) { removeFile(dir, "old.key"); }}},
         [](const TempDir& dir) {
             EXPECT_TRUE(readBytes(dir / "x.dec") == kBackup5);
             EXPECT_EQ(recordOf(dir / "x.dec"), std::string("x.old\0old.key", 13));
         }},
        {"Decrypt of x.old, then of x.enc while both keys are there", {},
         [](const TempDir& dir) {
             encryptAs(dir, kBackup5, "x.old", "old.key");
             encryptAs(dir, kBackup6, "x.enc", "x.key");
         },
         {run(DECRYPT_PATH, {"x.old", "old.key"}), run(DECRYPT_PATH, {"x.enc", "x.key"})},
         {},
         [](const TempDir& dir) { EXPECT_TRUE(readBytes(dir / "x.dec") == kBackup6); }},
        {"Decrypt of the same pair again, after its key file went and came back", {},
         [](const TempDir& dir) { encryptAs(dir, kBackup5, "y.enc", "y.key"); },
         {run(DECRYPT_PATH, {"y.enc", "y.key"}), run(DECRYPT_PATH, {"y.enc", "y.key"})},
         {},
         [](const TempDir& dir) { EXPECT_TRUE(readBytes(dir / "y.dec") == kBackup5); }},
        // A plaintext that the group or others may write proves nothing.
        {"a plaintext others may write", {},
         [](const TempDir& dir) {
             encryptAs(dir, kBackup5, "x.old", "old.key");
             encryptAs(dir, kBackup6, "x.enc", "x.key");
         },
         {run(DECRYPT_PATH, {"x.old", "old.key"}), run(DECRYPT_PATH, {"x.enc", "x.key"})},
         {{1,
           [](const TempDir& dir) {
               ::chmod((dir / "x.dec").c_str(), 0664);
               removeFile(dir, "old.key");
           }}},
         [](const TempDir& dir) { EXPECT_TRUE(readBytes(dir / "x.dec") == kBackup6); }},
    };
    for (const auto& s : cases) play(s);
}

TEST(Origin, EachOutputCarriesItsRecordAndTheCiphertextNone) {
    TempDir dir;
    SKIP_WITHOUT_RECORDS(dir);
    ::mkdir((dir / "keys").c_str(), 0700);
    writeBytes(dir / "report.pdf", patternBytes(100));
    ASSERT_EQ(runIn(dir.path(), ENCIPHER_PATH, {"report.pdf"}).status, 0);
    EXPECT_EQ(recordOf(dir / "report.key"), "report.pdf");
    EXPECT_EQ(recordOf(dir / "report.enc"), "(none)");
    ASSERT_EQ(::rename((dir / "report.key").c_str(), (dir / "keys/k.key").c_str()), 0);
    ASSERT_EQ(runIn(dir.path(), DECRYPT_PATH, {"report.enc", "keys/k.key"}).status, 0);
    char folder[4096];
    ASSERT_NE(::realpath(dir.path().c_str(), folder), nullptr);
    EXPECT_EQ(recordOf(dir / "report.dec"), "report.enc" + std::string(1, '\0') + folder + "/keys/k.key");
    writeBytes(dir / "a.pdf", "a");
    ASSERT_EQ(runIn(dir.path(), ROUNDTRIP_PATH, {"a.pdf"}).status, 0);
    EXPECT_EQ(recordOf(dir / "a.dec"), "a.pdf");
    EXPECT_EQ(recordOf(dir / "a.enc"), "(none)");
}

// Where user attributes cannot be set (FAT, exFAT, older tmpfs), made
// here by the fault library: no record, and the outputs are replaced as
// before, as the documentation says.
TEST(Origin, WithoutAttributesOutputsHaveNoRecordAndAreReplacedAsBefore) {
    const struct {
        std::string name, program;
        std::vector<std::string> first, second;
        std::string recorded;
        std::function<void(const TempDir&)> setup, between;
    } cases[] = {
        {"Encipher", ENCIPHER_PATH, {"n.v1"}, {"n.v2"}, "n.key",
         [](const TempDir& dir) {
             writeBytes(dir / "n.v1", kBackup5);
             writeBytes(dir / "n.v2", kBackup6);
         },
         [](const TempDir& dir) { removeFile(dir, "n.v1"); }},
        {"roundtrip", ROUNDTRIP_PATH, {"n.v1"}, {"n.v2"}, "n.dec",
         [](const TempDir& dir) {
             writeBytes(dir / "n.v1", kBackup5);
             writeBytes(dir / "n.v2", kBackup6);
         },
         [](const TempDir& dir) { removeFile(dir, "n.v1"); }},
        {"Decrypt", DECRYPT_PATH, {"x.old", "old.key"}, {"x.enc", "x.key"}, "x.dec",
         [](const TempDir& dir) {
             encryptAs(dir, kBackup5, "x.old", "old.key");
             encryptAs(dir, kBackup6, "x.enc", "x.key");
         },
         [](const TempDir& dir) { removeFile(dir, "old.key"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.setup(dir);
        const auto first = fault::runWithFault(c.program, c.first, dir.path(), "fsetxattr:1:ENOTSUP");
        EXPECT_TRUE(first.injected);
        EXPECT_EQ(first.status, 0) << first.err;
        EXPECT_EQ(recordOf(dir / c.recorded), "(none)");
        c.between(dir);
        const auto second = runIn(dir.path(), c.program, c.second);
        EXPECT_EQ(second.status, 0) << second.err;
        EXPECT_NE(recordOf(dir / c.recorded), "(none)") << "where attributes can be set, the second run sets one";
    }
}

// A folder's entries by inode, size and time of change: for files that the
// tests' user may not read.
std::map<std::string, std::string> metadataOf(const std::string& dir) {
    std::map<std::string, std::string> state;
    for (const auto& name : TempDir::listFolder(dir)) {
        struct stat st {};
        ::lstat((dir + "/" + name).c_str(), &st);
        state[name] = std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
                      std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    }
    return state;
}

// A pair's key file that cannot be read cannot be told from a key file of
// this system: roundtrip refuses it with the reason, as Encipher does.
TEST(Origin, AKeyFileThatCannotBeReadStopsRoundtripWithTheReason) {
    TempDir top;
    const crash::Unprivileged user = crash::unprivileged(top);
    if (!user.whyNot.empty()) GTEST_SKIP() << user.whyNot;
    const std::string dir = top / "work";
    ::mkdir(dir.c_str(), 0755);
    writeBytes(dir + "/x.pdf", kBackup5);
    writeBytes(dir + "/x.docx", kBackup6);
    user.give(dir);
    ASSERT_EQ(runIn(dir, user.program(ENCIPHER_PATH), {"x.pdf"}, user.beforeExec).status, 0);
    ::unlink((dir + "/x.pdf").c_str());
    ASSERT_EQ(::chmod((dir + "/x.key").c_str(), 0), 0);
    for (const std::string program : {ROUNDTRIP_PATH, ENCIPHER_PATH}) {
        SCOPED_TRACE(program);
        const auto before = metadataOf(dir);
        const auto r = runIn(dir, user.program(program), {"x.docx"}, user.beforeExec);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kDenied);
        EXPECT_TRUE(metadataOf(dir) == before) << "files changed";
    }
    ::chmod((dir + "/x.key").c_str(), 0600);
    EXPECT_TRUE(cli::decryptPair(dir + "/x.enc", dir + "/x.key") == kBackup5);
}

// The reproducer of the issue: in a group folder (2775, umask 002) one user
// encrypts x.pdf and removes it; a co-worker's roundtrip x.docx, who may
// not read the 0600 key file, must not replace the only ciphertext.
TEST(Origin, ACoWorkersRoundtripBesideAKeyFileItCannotReadIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
    TempDir top;
    const crash::Unprivileged coWorker = crash::unprivileged(top);
    if (!coWorker.whyNot.empty()) GTEST_SKIP() << coWorker.whyNot;
    const std::string dir = top / "group";
    ::mkdir(dir.c_str(), 0755);
    ::chmod(dir.c_str(), 02777);
    const auto groupUmask = [] { ::umask(002); };
    writeBytes(dir + "/x.pdf", kBackup5);
    ::chmod((dir + "/x.pdf").c_str(), 0664);
    ASSERT_EQ(runIn(dir, ENCIPHER_PATH, {"x.pdf"}, groupUmask).status, 0);
    ::unlink((dir + "/x.pdf").c_str());
    EXPECT_EQ(testing_support::permissionBits(dir + "/x.key"), 0600u);
    EXPECT_EQ(testing_support::permissionBits(dir + "/x.enc"), 0664u);
    // The co-worker is of the folder's group: the ciphertext is theirs to
    // replace, the key file is not theirs to read.
    const auto other = crash::nobody();
    ASSERT_TRUE(other);
    ASSERT_EQ(::chown((dir + "/x.enc").c_str(), 0, other->gid), 0);
    writeBytes(dir + "/x.docx", kBackup6);
    const auto before = metadataOf(dir);
    const auto r = runIn(dir, coWorker.program(ROUNDTRIP_PATH), {"x.docx"}, crash::both(groupUmask, coWorker.beforeExec));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kDenied);
    EXPECT_TRUE(metadataOf(dir) == before) << "files changed";
    EXPECT_TRUE(cli::decryptPair(dir + "/x.enc", dir + "/x.key") == kBackup5);
}

// Another user who may write the folder (no sticky bit) can neither make a
// victim's `Encipher f && rm f` lose the only copy of an earlier input by
// planting a file under that input's name, nor by putting a key file
// without a record in the place of the victim's, moved aside.
TEST(Origin, ACoUserWhoMayWriteTheFolderCannotTurnARunIntoALoss) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
    const auto other = crash::nobody();
    if (!other) GTEST_SKIP() << "no user nobody";
    const auto asOther = [&](const std::function<void()>& act) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            crash::runAs(*other)();
            act();
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
    };
    // The victim's pair of b.05.tar, which is gone, in a folder that
    // anyone may write.
    const auto victimsFolder = [](const TempDir& dir) {
        ::chmod(dir.path().c_str(), 0777);
        writeBytes(dir / "b.05.tar", kBackup5);
        writeBytes(dir / "b.06.tar", kBackup6);
        ASSERT_EQ(runIn(dir.path(), ENCIPHER_PATH, {"b.05.tar"}).status, 0);
        removeFile(dir, "b.05.tar");
    };
    {
        TempDir dir;
        SKIP_WITHOUT_RECORDS(dir);
        victimsFolder(dir);
        asOther([&] { ::removexattr((dir / "b.key").c_str(), cipherfile::kOriginAttribute); });
        EXPECT_EQ(recordOf(dir / "b.key"), "b.05.tar") << "another user took the record off the victim's key file";
    }
    const struct {
        std::string name;
        std::function<void(const TempDir&)> plant;
    } plants[] = {
        {"a file of the co-user's under the recorded input's name",
         [](const TempDir& dir) { writeBytes(dir / "b.05.tar", "planted"); }},
        {"the key file moved aside, a key file without a record in its place",
         [](const TempDir& dir) {
             ::rename((dir / "b.key").c_str(), (dir / "aside.key").c_str());
             const auto* bytes = reinterpret_cast<const unsigned char*>(kBackup6.data());
             writeBytes(dir / "b.key", cipherfile::composeKeyFile(bytes, bytes + 32));
             ::chmod((dir / "b.key").c_str(), 0666);
         }},
    };
    for (const auto& p : plants) {
        SCOPED_TRACE(p.name);
        TempDir dir;
        victimsFolder(dir);
        asOther([&] { p.plant(dir); });
        const Files before = snapshot(dir.path());
        const auto r = runIn(dir.path(), ENCIPHER_PATH, {"b.06.tar"});
        EXPECT_EQ(r.status, 1) << "exit 0, and `&& rm b.06.tar` would leave b.05.tar nowhere";
        EXPECT_EQ(r.err, kRefused);
        EXPECT_EQ(crash::differences(before, snapshot(dir.path())), "");
        EXPECT_TRUE(cli::decryptPair(dir / "b.enc", dir / "b.key") == kBackup5 ||
                    cli::decryptPair(dir / "b.enc", dir / "aside.key") == kBackup5);
    }
}

// The checks come again at the move: a recorded input that goes away while
// the run is in its pass still stops it, with nothing changed.
TEST(Origin, TheRuleIsCheckedAgainAtTheMove) {
    TempDir probe;
    SKIP_WITHOUT_RECORDS(probe);
    const struct {
        std::string name, program;
        std::vector<std::string> args;
        std::function<void(const TempDir&)> setup;
        std::string goes;  // the file that goes while the run is paused
    } cases[] = {
        {"Encipher", ENCIPHER_PATH, {"m.v2"},
         [](const TempDir& dir) {
             writeBytes(dir / "m.v1", kBackup5);
             writeBytes(dir / "m.v2", kBackup6);
             ASSERT_EQ(runIn(dir.path(), ENCIPHER_PATH, {"m.v1"}).status, 0);
         },
         "m.v1"},
        {"roundtrip", ROUNDTRIP_PATH, {"m.v2"},
         [](const TempDir& dir) {
             writeBytes(dir / "m.v1", kBackup5);
             writeBytes(dir / "m.v2", kBackup6);
             ASSERT_EQ(runIn(dir.path(), ROUNDTRIP_PATH, {"m.v1"}).status, 0);
         },
         "m.v1"},
        {"Decrypt", DECRYPT_PATH, {"x.enc", "x.key"},
         [](const TempDir& dir) {
             encryptAs(dir, kBackup5, "x.old", "old.key");
             encryptAs(dir, kBackup6, "x.enc", "x.key");
             ASSERT_EQ(runIn(dir.path(), DECRYPT_PATH, {"x.old", "old.key"}).status, 0);
         },
         "old.key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.setup(dir);
        // The record is set as the staged output is made: for Encipher after
        // the pass, for the others before it; either way after the check
        // that comes before the pass.
        Files before = snapshot(dir.path());
        before.erase(c.goes);
        crash::Paused run(c.program, c.args, dir.path(), "fsetxattr:1");
        ASSERT_TRUE(run.reached());
        removeFile(dir, c.goes);
        run.resume();
        const auto r = run.wait();
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1), kRefused);
        EXPECT_EQ(crash::differences(before, snapshot(dir.path())), "");
    }
}

// Two runs at once on colliding inputs: one run's whole pair in the end;
// the other was refused, or replaced it while its input was there; no run
// that exits 0 lacks its pair unless the other replaced it.
TEST(Origin, ConcurrentRunsOnCollidingInputsLeaveOneRunsWholePair) {
    TempDir probe;
    SKIP_WITHOUT_RECORDS(probe);
    const std::string v1 = patternBytes((std::size_t{3} << 20) + 1, 11), v2 = patternBytes((std::size_t{3} << 20) + 2, 12);
    for (const bool earlierGone : {false, true}) {
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(std::string(earlierGone ? "beside a pair of a gone input" : "in an empty folder") +
                         ", round " + std::to_string(round));
            TempDir dir;
            if (earlierGone) {
                writeBytes(dir / "c.v0", kBackup5);
                ASSERT_EQ(runIn(dir.path(), ENCIPHER_PATH, {"c.v0"}).status, 0);
                removeFile(dir, "c.v0");
            }
            writeBytes(dir / "c.v1", v1);
            writeBytes(dir / "c.v2", v2);
            testing_support::RunOptions o;
            o.cwd = dir.path();
            testing_support::Started a(ENCIPHER_PATH, {"c.v1"}, o), b(ENCIPHER_PATH, {"c.v2"}, o);
            const auto ra = a.wait(), rb = b.wait();
            const auto plain = cli::decryptPair(dir / "c.enc", dir / "c.key");
            if (earlierGone) {
                EXPECT_EQ(ra.status, 1);
                EXPECT_EQ(rb.status, 1);
                EXPECT_EQ(plain, kBackup5);
                continue;
            }
            EXPECT_TRUE(plain == v1 || plain == v2) << "no run's whole pair";
            for (const auto* r : {&ra, &rb}) EXPECT_TRUE(r->status == 0 || r->err == kRefused) << r->err;
            if (ra.status == 0 && plain != v1) {
                EXPECT_EQ(rb.status, 0) << "c.v1's pair is gone, and not for c.v2's";
            }
            if (rb.status == 0 && plain != v2) {
                EXPECT_EQ(ra.status, 0) << "c.v2's pair is gone, and not for c.v1's";
            }
            EXPECT_TRUE(readBytes(dir / "c.v1") == v1);
            EXPECT_TRUE(readBytes(dir / "c.v2") == v2);
        }
    }
}

// A folder's entries with their bytes, large files with their size only.
std::map<std::string, std::string> lightSnapshot(const TempDir& dir) {
    std::map<std::string, std::string> state;
    for (const auto& name : dir.entries()) {
        struct stat st {};
        ::lstat((dir / name).c_str(), &st);
        state[name] = st.st_size > (1 << 20) ? "size " + std::to_string(st.st_size) : readBytes(dir / name);
    }
    return state;
}

// A refusal comes before the pass: a 1 GiB input is not read, and nothing
// but the refusal is printed.
TEST(Origin, ARefusalOfAGibibyteInputComesBeforeItsPass) {
    TempDir probe;
    SKIP_WITHOUT_RECORDS(probe);
    const off_t kGibibyte = off_t{1} << 30;
    const struct {
        std::string name, program;
        std::vector<std::string> args;
        std::function<void(const TempDir&)> setup;
        std::string large;
    } cases[] = {
        {"Encipher", ENCIPHER_PATH, {"big.v2.tar"},
         [](const TempDir& dir) {
             writeBytes(dir / "big.v1.tar", kBackup5);
             ASSERT_EQ(runIn(dir.path(), ENCIPHER_PATH, {"big.v1.tar"}).status, 0);
             removeFile(dir, "big.v1.tar");
         },
         "big.v2.tar"},
        {"roundtrip", ROUNDTRIP_PATH, {"big.v2.tar"},
         [](const TempDir& dir) {
             writeBytes(dir / "big.v1.tar", kBackup5);
             ASSERT_EQ(runIn(dir.path(), ROUNDTRIP_PATH, {"big.v1.tar"}).status, 0);
             removeFile(dir, "big.v1.tar");
         },
         "big.v2.tar"},
        {"roundtrip of its own ciphertext's name", ROUNDTRIP_PATH, {"big.enc"},
         [](const TempDir& dir) { writeBytes(dir / "big.dec", kBackup5); }, "big.enc"},
        {"Decrypt", DECRYPT_PATH, {"big.enc", "big.key"},
         [](const TempDir& dir) {
             encryptAs(dir, kBackup5, "big.old", "old.key");
             ASSERT_EQ(runIn(dir.path(), DECRYPT_PATH, {"big.old", "old.key"}).status, 0);
             removeFile(dir, "old.key");
             encryptAs(dir, kBackup6, "unused.enc", "big.key");
         },
         "big.enc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.setup(dir);
        // A sparse file: the pass would read all of it.
        writeBytes(dir / c.large, "");
        ASSERT_EQ(::truncate((dir / c.large).c_str(), kGibibyte), 0);
        const auto before = lightSnapshot(dir);
        const auto started = std::chrono::steady_clock::now();
        const auto r = runIn(dir.path(), c.program, c.args);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "") << "no counts";
        EXPECT_EQ(r.err, kRefused) << "no key display";
        EXPECT_TRUE(lightSnapshot(dir) == before) << "files changed";
        auto counts = crash::countCalls(c.program, c.args, dir.path());
        // The pass reads a 1 GiB input in 1024 pieces or more.
        EXPECT_LT(counts["read"] + counts["pread"], 16) << "the input was read";
        std::printf("%s refused on a 1 GiB input in %.3f s, %d reads\n", c.name.c_str(), seconds,
                    counts["read"] + counts["pread"]);
    }
}

}  // namespace
