// SPDX-License-Identifier: MIT
// The recovery's plan, state by state, without a file system: what a dead
// run's journal says and what each name holds, in, the steps that undo or
// finish the run, out. A file that is not provably the run's own is never
// changed or removed, and the journal stays while anything is unsettled.
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool/recovery.hpp"

namespace cf = cipherfile;

namespace {

using Step = cf::RecoveryStep;

// Targets of a run. Where a row has an entry for each of the two, the one for T2, the key file,
// comes first.
const std::string T = "r.enc", T2 = "r.key";
// S is the hidden name a staged file waits under, K the one its target's earlier file is moved to
// when the two names cannot be exchanged. After an exchange the earlier file sits under S instead,
// so the rows give the state of both.
const std::string S = ".cipherfile-00000000000000aa", K = ".cipherfile-00000000000000bb";
const std::string S2 = ".cipherfile-00000000000000cc", K2 = ".cipherfile-00000000000000dd";
// The device number in every staged identity below, and the one the folder reports unless a row
// gives another.
constexpr std::uint64_t kDev = 2049;

// A staged file's identity as a run on ext4 records it: its handle holds
// the inode number and its generation.
cf::FileIdentity staged(std::uint64_t ino, const std::string& generation) {
    cf::FileIdentity id;
    id.hasInode = true;
    id.dev = kDev;
    id.ino = ino;
    id.hasBirth = true;
    // Every staged file here gets the same birth time and device, so neither can tell two of them
    // apart; the inode number and the handle have to.
    id.birthSeconds = 1700000000;
    id.birthNanoseconds = 250000000;
    id.hasHandle = true;
    id.handleType = 1;
    // staged(10, "a") gives the handle "10/a" and staged(10, "z") gives "10/z": the inode number
    // is equal, the handle is not.
    id.handle = std::to_string(ino) + "/" + generation;
    return id;
}

// Where the inode numbers are not stable (FUSE): the content.
cf::FileIdentity byContent(std::uint64_t size, const std::string& digest) {
    // hasInode and hasHandle are not set here, so a match can rest on size and digest alone.
    cf::FileIdentity id;
    id.hasContent = true;
    id.size = size;
    // Filled up with dots to the 32 bytes of a digest: "run" gets 29 of them. The text may not be
    // longer than 32, or the unsigned subtraction wraps round.
    id.digest = digest + std::string(32 - digest.size(), '.');
    return id;
}

// A is the file staged by a row's first entry and B the one staged by its second; a name that
// holds either one holds the run's own work.
const cf::FileIdentity A = staged(10, "a"), B = staged(11, "b");
// A file made after the run's was freed, on its inode number, in the same
// tick of the clock: only the generation differs.
const cf::FileIdentity ReusedA = staged(10, "z");

// Where the file system gives no handle: the inode number and birth time,
// and the content.
cf::FileIdentity withoutHandle(std::uint32_t birthNanoseconds) {
    cf::FileIdentity id = byContent(4096, "run");
    id.hasInode = true;
    id.dev = kDev;
    id.ino = 12;
    id.hasBirth = true;
    id.birthSeconds = 1700000000;
    id.birthNanoseconds = birthNanoseconds;
    return id;
}
const cf::FileIdentity C = withoutHandle(250000000);
// A copy of the run's file, made on its inode number once freed, one tick
// of the clock later: only the birth time differs.
const cf::FileIdentity CopyOfC = withoutHandle(254000000);
// Another file made on that number in the same tick: only the content
// differs.
const cf::FileIdentity SameTickAsC = [] {
    cf::FileIdentity id = C;
    id.digest = byContent(4096, "user").digest;
    return id;
}();

// What FUSE shows of the run's file: the content, under whatever inode
// number it gives the file now.
cf::FileIdentity onFuse(const cf::FileIdentity& recorded, std::uint64_t ino) {
    cf::FileIdentity id = recorded;
    id.hasInode = true;
    id.ino = ino;
    return id;
}

cf::Observed holds(const cf::FileIdentity& id, std::uint64_t dev = kDev) {
    cf::Observed o;
    o.state = cf::Observed::Regular;
    o.ownedByUs = true;
    o.identity = id;
    o.identity.dev = dev;
    return o;
}
// A regular file that the journal records nowhere: what a target held
// before the run, or a user's file.
cf::Observed earlierFile() { return holds(staged(99, "earlier")); }
cf::Observed othersFile() {
    cf::Observed o = holds(staged(98, "other"));
    o.ownedByUs = false;
    return o;
}
// What the check at boot leaves under the second of two names that shared
// one file's clusters (FAT, exFAT), or an earlier file that was empty.
cf::Observed emptyFile() {
    cf::Observed o = holds(staged(97, "empty"));
    o.empty = true;
    return o;
}
// A name that holds no regular file.
cf::Observed holdsNone(cf::Observed::State state, int error) {
    cf::Observed o;
    o.state = state;
    o.error = error;
    return o;
}
const cf::Observed Absent = holdsNone(cf::Observed::Absent, ENOENT);
const cf::Observed Link = holdsNone(cf::Observed::Link, 0);
const cf::Observed Folder = holdsNone(cf::Observed::Other, 0);
const cf::Observed Unreadable = holdsNone(cf::Observed::Unknown, EIO);

// The last argument says whether nothing is expected at the destination. With false the move goes
// over the file there, so no step of its own removes that file. Despite its name, the step also
// serves finishing rows, to carry a staged file to its target or an earlier file aside to KEPT.
Step moveBack(const std::string& from, const std::string& to, bool free) { return {Step::MoveBack, from, to, free}; }
Step removes(const std::string& name) { return {Step::Remove, name, "", false}; }

struct Row {
    const char* name;
    int outputs;
    std::vector<cf::JournalEntry> entries;
    std::vector<std::string> temporaries;
    std::map<std::string, cf::Observed> folder;
    bool finish;
    std::vector<Step> steps;
    int whyJournalStays;
    // The folder's device now. One row sets it to 77, with the file found on 77 as well, and the
    // file still counts as the run's; where only the file shows 77, it does not.
    std::uint64_t dev = kDev;
    // Targets whose earlier file was about to be moved aside. With T absent and an empty file
    // under K, a line for T means the earlier file was lost in the rename, so the run is finished;
    // without it the empty file is the earlier one and goes back. A row that sets this must spell
    // out dev too.
    std::vector<std::string> asides = {};
};

const Row kRows[] = {
    {"killed before the exchange: the staged file goes", 1, {{T, S, K, A}}, {},
     {{T, earlierFile()}, {S, holds(A)}, {K, Absent}}, false, {removes(S)}, 0},
    {"killed after the exchange, the only output: finished", 1, {{T, S, K, A}}, {},
     {{T, holds(A)}, {S, earlierFile()}, {K, Absent}}, true, {removes(S)}, 0},
    {"killed between the moves without exchange: the earlier file back from KEPT", 1, {{T, S, K, A}}, {},
     {{T, Absent}, {S, holds(A)}, {K, earlierFile()}}, false, {moveBack(K, T, true), removes(S)}, 0},
    {"linked to a free name, the second output not yet in: both undone", 2, {{T2, S, K, A}, {T, S2, K2, B}}, {},
     {{T2, holds(A)}, {S, Absent}, {K, Absent}, {T, earlierFile()}, {S2, holds(B)}, {K2, Absent}}, false,
     {removes(S2), removes(T2)}, 0},
    {"a pair half placed: put back, and only then the staged files removed", 2, {{T2, S, K, A}, {T, S2, K2, B}}, {},
     {{T2, holds(A)}, {S, earlierFile()}, {K, Absent}, {T, earlierFile()}, {S2, holds(B)}, {K2, Absent}}, false,
     {moveBack(S, T2, false), removes(S2)}, 0},
    {"a pair wholly placed: finished", 2, {{T2, S, K, A}, {T, S2, K2, B}}, {},
     {{T2, holds(A)}, {S, earlierFile()}, {K, Absent}, {T, holds(B)}, {S2, earlierFile()}, {K2, Absent}}, true,
     {removes(S2), removes(S)}, 0},
    {"one of two outputs placed: undone, the input back", 2, {{T, S, K, A}}, {},
     {{T, holds(A)}, {S, earlierFile()}, {K, Absent}}, false, {moveBack(S, T, false)}, 0},
    // The inode number reused: the user's new file is not the run's.
    {"a user's file on the run's reused inode number: kept", 2, {{T, S, K, A}}, {},
     {{T, holds(ReusedA)}, {S, Absent}, {K, Absent}}, false, {}, 0},
    {"a user's file on the reused number of the only output: kept, not finished", 1, {{T, S, K, A}}, {},
     {{T, holds(ReusedA)}, {S, Absent}, {K, Absent}}, false, {}, 0},
    {"the run's file, with the device renumbered by a remount: still the run's", 1, {{T, S, K, A}}, {},
     {{T, holds(A, 77)}, {S, earlierFile()}, {K, Absent}}, true, {removes(S)}, 0, 77},
    {"the same numbers on another device (a mount over the name): not the run's", 1, {{T, S, K, A}}, {},
     {{T, holds(A, 77)}, {S, Absent}, {K, Absent}}, false, {}, 0},
    // No handle: a copy of the run's file on its freed inode number is told
    // by its later birth time, under each name that the run's file could
    // be; another file made there in the same tick, by its content.
    {"no handle, a later copy under STAGED: a candidate, the journal stays", 1, {{T, S, K, C}}, {},
     {{T, earlierFile()}, {S, holds(CopyOfC)}, {K, Absent}}, false, {}, EACCES},
    {"no handle, a later copy under KEPT: the earlier file, back", 1, {{T, S, K, C}}, {},
     {{T, Absent}, {S, Absent}, {K, holds(CopyOfC)}}, false, {moveBack(K, T, true)}, 0},
    {"no handle, a later copy at the only output's target: not finished", 1, {{T, S, K, C}}, {},
     {{T, holds(CopyOfC)}, {S, earlierFile()}, {K, Absent}}, false, {}, EACCES},
    {"no handle, a later copy at a target that was free: kept", 2, {{T, S, K, C}}, {},
     {{T, holds(CopyOfC)}, {S, Absent}, {K, Absent}}, false, {}, 0},
    {"no handle, another file on the run's number in the same tick: not finished", 1, {{T, S, K, C}}, {},
     {{T, holds(SameTickAsC)}, {S, earlierFile()}, {K, Absent}}, false, {}, EACCES},
    {"no handle, the run's own file at the target: finished", 1, {{T, S, K, C}}, {},
     {{T, holds(C)}, {S, earlierFile()}, {K, Absent}}, true, {removes(S)}, 0},
    // The target removed by the user after the kill.
    {"a target removed after the exchange: the earlier file back from STAGED", 2, {{T, S, K, A}}, {},
     {{T, Absent}, {S, earlierFile()}, {K, Absent}}, false, {moveBack(S, T, true)}, 0},
    {"a target removed while the earlier file was under KEPT: back", 2, {{T, S, K, A}}, {},
     {{T, Absent}, {S, Absent}, {K, earlierFile()}}, false, {moveBack(K, T, true)}, 0},
    {"a finished pair with one target removed: both undone", 2, {{T2, S, K, A}, {T, S2, K2, B}}, {},
     {{T2, holds(A)}, {S, earlierFile()}, {K, Absent}, {T, Absent}, {S2, earlierFile()}, {K2, Absent}}, false,
     {moveBack(S2, T, true), moveBack(S, T2, false)}, 0},
    // What the plan may not settle.
    {"a target filled anew while its earlier file is hidden: the journal stays", 2, {{T, S, K, A}}, {},
     {{T, holds(ReusedA)}, {S, earlierFile()}, {K, Absent}}, false, {}, EACCES},
    {"two candidates for the earlier file: the journal stays", 2, {{T, S, K, A}}, {},
     {{T, holds(A)}, {S, earlierFile()}, {K, othersFile()}}, false, {}, EACCES},
    {"a folder under a hidden name: left, the journal stays", 2, {{T, S, K, A}}, {},
     {{T, holds(A)}, {S, Folder}, {K, Absent}}, false, {removes(T)}, EACCES},
    {"a folder under a hidden name of a finished run: left, the journal stays", 1, {{T, S, K, A}}, {},
     {{T, holds(A)}, {S, earlierFile()}, {K, Folder}}, true, {removes(S)}, EACCES},
    // A symbolic link that the run replaced (it replaces a link at an
    // output's name itself) is an earlier file that holds no bytes.
    {"a symbolic link that the run replaced, undone: back in its place", 2, {{T, S, K, A}}, {},
     {{T, holds(A)}, {S, Link}, {K, Absent}}, false, {moveBack(S, T, false)}, 0},
    {"a symbolic link that went aside without an exchange, undone: back in its place", 2, {{T, S, K, A}}, {},
     {{T, Absent}, {S, holds(A)}, {K, Link}}, false, {moveBack(K, T, true), removes(S)}, 0},
    {"a symbolic link that the run replaced, finished: it goes", 1, {{T, S, K, A}}, {},
     {{T, holds(A)}, {S, Link}, {K, Absent}}, true, {removes(S)}, 0},
    {"a symbolic link under both hidden names of a finished run: both go", 1, {{T, S, K, A}}, {},
     {{T, holds(A)}, {S, Link}, {K, Link}}, true, {removes(S), removes(K)}, 0},
    {"a name that could not be looked at: nothing done", 2, {{T2, S, K, A}, {T, S2, K2, B}}, {},
     {{T2, holds(A)}, {S, earlierFile()}, {K, Absent}, {T, Unreadable}, {S2, holds(B)}, {K2, Absent}}, false, {}, EIO},
    {"a name missing from the view counts as not looked at", 1, {{T, S, K, A}}, {},
     {{T, holds(A)}, {S, earlierFile()}}, false, {}, EIO},
    // The fallback's hidden files.
    {"an announced hidden file of the user's: removed", 1, {}, {S}, {{S, earlierFile()}}, false, {removes(S)}, 0},
    {"an announced hidden file never made: nothing to do", 1, {}, {S}, {{S, Absent}}, false, {}, 0},
    {"an announced name holding another user's file: left, the journal stays", 1, {}, {S}, {{S, othersFile()}},
     false, {}, EACCES},
    {"an announced file that became a staged one: settled by its entry", 1, {{T, S, K, A}}, {S},
     {{T, holds(A)}, {S, earlierFile()}, {K, Absent}}, true, {removes(S)}, 0},
    // FUSE: no stable inode numbers, the content says.
    {"on FUSE, the run's content at the target: finished", 1, {{T, S, K, byContent(4096, "run")}}, {},
     {{T, holds(byContent(4096, "run"), 5)}, {S, earlierFile()}, {K, Absent}}, true, {removes(S)}, 0},
    {"on FUSE, the run's content under an inode number given anew: finished", 1,
     {{T, S, K, byContent(4096, "run")}}, {},
     {{T, holds(onFuse(byContent(4096, "run"), 4242))}, {S, earlierFile()}, {K, Absent}}, true, {removes(S)}, 0},
    {"on FUSE, other content at the target: not the run's", 1, {{T, S, K, byContent(4096, "run")}}, {},
     {{T, holds(byContent(4096, "user"), 5)}, {S, Absent}, {K, Absent}}, false, {}, 0},
    {"on FUSE, the same first and last bytes but another size: not the run's", 1,
     {{T, S, K, byContent(4096, "run")}}, {},
     {{T, holds(byContent(8192, "run"), 5)}, {S, Absent}, {K, Absent}}, false, {}, 0},
    // Where renames may be torn (FAT, exFAT): one rename at most, each
    // flushed before the next.
    {"torn as the earlier file went aside, KEPT emptied at boot: the empty file goes", 1, {{T, S, K, A}}, {},
     {{T, earlierFile()}, {S, holds(A)}, {K, emptyFile()}}, false, {removes(S), removes(K)}, 0, kDev, {T}},
    {"torn as the earlier file went aside, the target emptied at boot: back over the empty file", 1,
     {{T, S, K, A}}, {}, {{T, emptyFile()}, {S, holds(A)}, {K, earlierFile()}}, false,
     {moveBack(K, T, false), removes(S)}, 0, kDev, {T}},
    {"torn as the staged file went in, STAGED emptied at boot: finished", 1, {{T, S, K, A}}, {},
     {{T, holds(A)}, {S, emptyFile()}, {K, earlierFile()}}, true, {removes(S), removes(K)}, 0, kDev, {T}},
    {"an earlier file that was empty, under KEPT: taken for torn away, finished", 1, {{T, S, K, A}}, {},
     {{T, Absent}, {S, holds(A)}, {K, emptyFile()}}, true, {moveBack(S, T, true), removes(K)}, 0, kDev, {T}},
    {"an earlier file that was empty, under KEPT, without an aside line: back", 1, {{T, S, K, A}}, {},
     {{T, Absent}, {S, holds(A)}, {K, emptyFile()}}, false, {moveBack(K, T, true), removes(S)}, 0},
    {"torn away, the target emptied at boot by an earlier tear: finished over the empty file", 1, {{T, S, K, A}}, {},
     {{T, emptyFile()}, {S, holds(A)}, {K, Absent}}, true, {moveBack(S, T, false)}, 0, kDev, {T}},
    {"an earlier key torn away as it went aside: the pair finished, the ciphertext's earlier file aside first", 2,
     {{T2, S, K, A}, {T, S2, K2, B}}, {},
     {{T2, Absent}, {S, holds(A)}, {K, Absent}, {T, earlierFile()}, {S2, holds(B)}, {K2, Absent}}, true,
     {moveBack(T, K2, true), moveBack(S2, T, true), moveBack(S, T2, true), removes(K2)}, 0, kDev, {T2}},
    {"torn away, the ciphertext's KEPT emptied by an earlier tear: aside over the empty file", 2,
     {{T2, S, K, A}, {T, S2, K2, B}}, {},
     {{T2, Absent}, {S, holds(A)}, {K, Absent}, {T, earlierFile()}, {S2, holds(B)}, {K2, emptyFile()}}, true,
     {moveBack(T, K2, false), moveBack(S2, T, true), moveBack(S, T2, true), removes(K2)}, 0, kDev, {T2}},
    {"an earlier file torn away, a staged file gone too: undone, nothing else to do", 2,
     {{T2, S, K, A}, {T, S2, K2, B}}, {},
     {{T2, Absent}, {S, holds(A)}, {K, Absent}, {T, earlierFile()}, {S2, Absent}, {K2, Absent}}, false,
     {removes(S)}, 0, kDev, {T2}},
    {"an earlier file torn away, the pair's second entry not yet written: undone", 2, {{T, S, K, A}}, {},
     {{T, Absent}, {S, holds(A)}, {K, Absent}}, false, {removes(S)}, 0, kDev, {T}},
    {"another user's empty file under KEPT: a candidate like any, the journal stays", 1, {{T, S, K, A}}, {},
     {{T, earlierFile()}, {S, holds(A)}, {K, [] {
          cf::Observed o = emptyFile();
          o.ownedByUs = false;
          return o;
      }()}},
     false, {removes(S)}, EACCES, kDev, {T}},
    {"no aside line: a free target, undone", 2, {{T2, S, K, A}, {T, S2, K2, B}}, {},
     {{T2, Absent}, {S, holds(A)}, {K, Absent}, {T, earlierFile()}, {S2, holds(B)}, {K2, Absent}}, false,
     {removes(S2), removes(S)}, 0},
    // Two commits on one target: each put back in turn.
    {"one target placed twice: back through both", 2, {{T, S, K, A}, {T, S2, K2, B}}, {},
     {{T, holds(B)}, {S, earlierFile()}, {K, Absent}, {S2, holds(A)}, {K2, Absent}}, false,
     {moveBack(S2, T, false), moveBack(S, T, false)}, 0},
};

// Steps as text, so that a mismatch prints readably and order counts. A move to a free name ends
// in "(free)", which makes a wrong flag fail the comparison; for a removal only the name is shown.
std::string describe(const std::vector<Step>& steps) {
    std::string text;
    for (const auto& s : steps)
        text += (s.kind == Step::MoveBack ? "move " + s.from + " to " + s.to + (s.toIsFree ? " (free)" : "")
                                          : "remove " + s.from) +
                "; ";
    return text;
}

TEST(RecoveryPlan, EachStateGivesItsSteps) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        cf::JournalText journal;
        journal.outputs = row.outputs;
        journal.entries = row.entries;
        journal.temporaries = row.temporaries;
        journal.asides = row.asides;
        const cf::RecoveryPlan plan = cf::planRecovery(journal, {row.dev, row.folder});
        EXPECT_EQ(plan.finish, row.finish);
        EXPECT_EQ(describe(plan.steps), describe(row.steps));
        EXPECT_EQ(plan.whyJournalStays, row.whyJournalStays);
    }
}

// A live run's own undo and finish: forced, whatever the targets hold.
TEST(RecoveryPlan, ALiveRunsUndoAndFinishAreForced) {
    cf::JournalText journal;
    journal.outputs = 1;
    journal.entries = {{T, S, K, A}};
    // The same state that the table expects to be finished when no mode is given; Undo has to
    // override that and put the earlier file back.
    const cf::FolderView folder{kDev, {{T, holds(A)}, {S, earlierFile()}, {K, Absent}}};
    const cf::RecoveryPlan undo = cf::planRecovery(journal, folder, cf::RecoveryMode::Undo);
    EXPECT_FALSE(undo.finish);
    EXPECT_EQ(describe(undo.steps), describe({moveBack(S, T, false)}));
    // The reverse case, a state the table expects to be undone. The one step is the same removal
    // as there; only the finish flag differs.
    const cf::FolderView half{kDev, {{T, earlierFile()}, {S, holds(A)}, {K, Absent}}};
    const cf::RecoveryPlan finish = cf::planRecovery(journal, half, cf::RecoveryMode::Finish);
    EXPECT_TRUE(finish.finish);
    EXPECT_EQ(describe(finish.steps), describe({removes(S)}));
}

TEST(RecoveryPlan, AnIdentityReadsBackAsItWasWritten) {
    cf::FileIdentity withBoth = A;
    withBoth.hasContent = true;
    withBoth.size = 7;
    withBoth.digest = std::string(32, '\x5a');
    // As a fraction of a second this is .000000007; written as .7 it would read back as 700000000.
    withBoth.birthNanoseconds = 7;  // written with its leading zeros
    // Inode and handle alone, content alone with a size of 0, and both together.
    for (const cf::FileIdentity& id : {A, byContent(0, "x"), withBoth}) {
        cf::FileIdentity back;
        ASSERT_TRUE(cf::parseIdentity(cf::formatIdentity(id), back)) << cf::formatIdentity(id);
        EXPECT_EQ(cf::formatIdentity(back), cf::formatIdentity(id));
        // The identity read back must also still prove the file. The device is passed on because
        // holds() would otherwise set kDev, which byContent() never records.
        EXPECT_TRUE(cf::provablySame(id, holds(back, id.dev), id.dev));
    }
}

// An identity that proves nothing, or is not well formed, makes the line
// (and so the journal) one that is not acted on.
TEST(RecoveryPlan, AnIdentityThatProvesNothingIsRefused) {
    // Two hex digits for each of the digest's 32 bytes.
    const std::string sha = std::string(64, 'a');
    // Many of these are the accepted "dev=1,ino=2,fh=1:aa" with one thing wrong: no handle, no
    // device, no inode number or a zero one, an odd count of hex digits, a field given twice, a
    // comma at the end. A birth time does not make up for a missing handle, and its fraction needs
    // all nine digits.
    for (const char* word :
         {"dev=1,ino=2", "dev=1,ino=2,btime=3.000000004", "ino=2,fh=1:aa", "dev=1,fh=1:aa", "dev=1,ino=2,fh=1:",
          "dev=1,ino=2,fh=1:a", "dev=1,ino=2,fh=x:aa", "size=1", "dev=1,ino=2,fh=1:aa,fh=1:aa",
          "dev=1,ino=0,fh=1:aa", "dev=1,ino=2,btime=3.4,fh=1:aa", "dev=1,ino=2,fh=1:aa,", "", "bogus"}) {
        cf::FileIdentity id;
        EXPECT_FALSE(cf::parseIdentity(word, id)) << word;
    }
    cf::FileIdentity id;
    // Size and digest count only together: the digest alone is refused here, as the size alone is
    // above.
    EXPECT_FALSE(cf::parseIdentity("sha=" + sha, id));
    EXPECT_TRUE(cf::parseIdentity("size=1,sha=" + sha, id));
    // The birth time may be missing; device, inode number and handle are enough.
    EXPECT_TRUE(cf::parseIdentity("dev=1,ino=2,fh=1:aa", id));
}

}  // namespace
