// SPDX-License-Identifier: MIT
// Recovery as a plan: from what a dead run's journal says and what the
// folder holds now, the steps that undo the run or finish it. No system
// call here: the journal (journal.hpp) looks at the folder, asks for the
// plan and carries it out, and the tests give the plan folders of their
// own making.
//
// A file is the dead run's own only when it is provably the file that the
// run staged: the journal records each staged file's identity, which a
// file made later never shares, not even on a reused inode number.
//   - its file handle (name_to_handle_at), which holds the inode number and
//     its generation, drawn anew each time a number is handed out; and its
//     birth time where the file system gives one. The birth time alone
//     proves little: ext4 takes it from a clock that moves in ticks, and a
//     file made in the same tick on the same number has the same one.
//   - where the file system gives no handle, or has no stable inode
//     numbers at all (FUSE, FAT, exFAT), its size and a SHA-256 of its
//     first and last 64 KiB, and the inode number and birth time besides
//     where those are stable.
// The device is that of the journal's own file system, which a remount may
// renumber: the files that the journal names are in its folder, so a file
// must be on the journal's device to be the run's.
//
// What the target of an output held before the run (the earlier file) is
// under one of the two hidden names that the journal gives that output,
// STAGED (after the exchange) or KEPT (without exchanges), or still under
// the target's own name; a hidden name that holds a regular file which is
// not the run's own holds the earlier file. A name that cannot be looked
// at, a hidden name holding anything but a regular file, or a target that
// the user has filled anew while its earlier file is still hidden leave the
// journal in place: nothing there is removed on a guess.
//
// Where a rename is two writes that may reach the disk apart (FAT, exFAT:
// the new entry, and the removal of the old one), each of the run's
// renames is flushed before the next, and a power cut tears one at most:
//   - both names kept: they share the file's clusters, and the check at
//     boot keeps the file under one of them and empties the other. An
//     empty file of the user's that is not the run's own holds nothing to
//     lose: it yields to the earlier file wherever that is, and is removed
//     from a hidden name;
//   - neither kept: the file is gone. When that was an earlier file being
//     moved aside (the journal said so first, in an aside line) and every
//     file that the run staged is whole, the run is finished rather than
//     undone: the one whole set left is the new one.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "cipherfile/fileio.hpp"

namespace cipherfile {

// What identifies one file; a recorded identity has some parts, an
// observed one those that could be had.
struct FileIdentity {
    bool hasInode = false;  // the inode number is stable on this file system
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool hasBirth = false;
    std::int64_t birthSeconds = 0;
    std::uint32_t birthNanoseconds = 0;
    bool hasHandle = false;
    int handleType = 0;
    std::string handle;  // the handle's bytes
    bool hasContent = false;
    std::uint64_t size = 0;
    std::string digest;  // SHA-256 of the first and last 64 KiB, 32 bytes
};

// One output of a commit: the target's name, the hidden names, and the
// staged file's identity.
struct JournalEntry {
    std::string target;
    std::string staged;
    std::string kept;
    FileIdentity identity;
};

// What a journal's text says (journal.hpp reads it).
struct JournalText {
    bool wellFormed = true;
    int outputs = 0;
    std::vector<std::string> temporaries;
    std::vector<JournalEntry> entries;
    std::vector<std::string> asides;  // targets whose earlier file went aside by a plain rename
};

namespace recovery_detail {

inline bool hexFrom(const std::string& hex, std::string& bytes) {
    bytes.clear();
    if (hex.empty() || hex.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int v[2];
        for (int k = 0; k < 2; ++k) {
            const char c = hex[i + static_cast<std::size_t>(k)];
            v[k] = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (v[k] < 0) return false;
        }
        bytes.push_back(static_cast<char>(v[0] * 16 + v[1]));
    }
    return true;
}

inline bool numberFrom(const std::string& text, std::uint64_t& value) {
    if (text.empty() || text.size() > 20) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const std::uint64_t next = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (next / 10 != value) return false;
        value = next;
    }
    return true;
}

}  // namespace recovery_detail

// The identity as one word of a journal line: comma-separated parts,
// dev=N,ino=N,btime=S.NS,fh=TYPE:HEX,size=N,sha=HEX, each only when known.
inline std::string formatIdentity(const FileIdentity& id) {
    std::string out;
    const auto part = [&out](const char* key, const std::string& value) {
        if (!out.empty()) out += ',';
        out += key;
        out += '=';
        out += value;
    };
    if (id.hasInode) {
        part("dev", std::to_string(id.dev));
        part("ino", std::to_string(id.ino));
    }
    if (id.hasBirth) {
        std::string ns = std::to_string(id.birthNanoseconds);
        part("btime", std::to_string(id.birthSeconds) + "." + std::string(9 - ns.size(), '0') + ns);
    }
    if (id.hasHandle) {
        std::string hex;
        appendHex(hex, reinterpret_cast<const unsigned char*>(id.handle.data()), id.handle.size());
        part("fh", std::to_string(id.handleType) + ":" + hex);
    }
    if (id.hasContent) {
        std::string hex;
        appendHex(hex, reinterpret_cast<const unsigned char*>(id.digest.data()), id.digest.size());
        part("size", std::to_string(id.size));
        part("sha", hex);
    }
    return out;
}

// Reads formatIdentity's word back. An identity that proves nothing (no
// handle and no content) is refused, as is any part not well formed.
inline bool parseIdentity(const std::string& word, FileIdentity& id) {
    using namespace recovery_detail;
    id = FileIdentity{};
    bool dev = false, size = false, seenBirth = false;
    std::size_t at = 0;
    while (at <= word.size()) {
        std::size_t end = word.find(',', at);
        if (end == std::string::npos) end = word.size();
        const std::string part = word.substr(at, end - at);
        at = end + 1;
        const std::size_t eq = part.find('=');
        if (eq == std::string::npos) return false;
        const std::string key = part.substr(0, eq), value = part.substr(eq + 1);
        std::uint64_t n = 0;
        if (key == "dev" && !dev && numberFrom(value, n)) {
            dev = true;
            id.dev = n;
        } else if (key == "ino" && !id.hasInode && numberFrom(value, n) && n != 0) {
            id.hasInode = true;
            id.ino = n;
        } else if (key == "btime" && !seenBirth) {
            const std::size_t dot = value.find('.');
            std::uint64_t s = 0, ns = 0;
            if (dot == std::string::npos || value.size() - dot - 1 != 9 || !numberFrom(value.substr(0, dot), s) ||
                !numberFrom(value.substr(dot + 1), ns) || s > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return false;
            seenBirth = id.hasBirth = true;
            id.birthSeconds = static_cast<std::int64_t>(s);
            id.birthNanoseconds = static_cast<std::uint32_t>(ns);
        } else if (key == "fh" && !id.hasHandle) {
            const std::size_t colon = value.find(':');
            if (colon == std::string::npos || !numberFrom(value.substr(0, colon), n) || n > 0x7fffffff ||
                !hexFrom(value.substr(colon + 1), id.handle) || id.handle.size() > 128)
                return false;
            id.hasHandle = true;
            id.handleType = static_cast<int>(n);
        } else if (key == "size" && !size && numberFrom(value, n)) {
            size = true;
            id.size = n;
        } else if (key == "sha" && !id.hasContent && hexFrom(value, id.digest) && id.digest.size() == 32) {
            id.hasContent = true;
        } else {
            return false;
        }
        if (end == word.size()) break;
    }
    return dev == id.hasInode && size == id.hasContent && (!id.hasBirth || id.hasInode) &&
           (id.hasHandle || id.hasContent) && (!id.hasHandle || id.hasInode);
}

// What one name of the folder holds.
struct Observed {
    // Link: a symbolic link, which holds no bytes: one that the run replaced
    // (it replaces a link at an output's name itself, never following it)
    // is an earlier file like any other, put back on undo and removed on
    // finish. Other: anything else but a regular file (a folder, a device),
    // which the plan never touches.
    enum State { Absent, Regular, Link, Other, Unknown } state = Unknown;
    int error = 0;           // Unknown: why it could not be looked at
    bool ownedByUs = false;  // Regular: the file is the user's who runs
    FileIdentity identity;   // Regular: the parts that could be had
    bool empty = false;      // Regular: it holds no byte
};

// The folder as the plan sees it: the device that the journal's files are
// on, and what each name that the journal gives holds. A name missing here
// counts as one that could not be looked at.
struct FolderView {
    std::uint64_t dev = 0;
    std::map<std::string, Observed> names;
};

// Whether the observed file is provably the one recorded: every part that
// the journal recorded is there and equal.
inline bool provablySame(const FileIdentity& recorded, const Observed& seen, std::uint64_t dev) {
    if (seen.state != Observed::Regular) return false;
    const FileIdentity& o = seen.identity;
    if (recorded.hasInode && !(o.hasInode && o.dev == dev && o.ino == recorded.ino)) return false;
    if (recorded.hasBirth && !(o.hasBirth && o.birthSeconds == recorded.birthSeconds &&
                               o.birthNanoseconds == recorded.birthNanoseconds))
        return false;
    if (recorded.hasHandle && !(o.hasHandle && o.handleType == recorded.handleType && o.handle == recorded.handle))
        return false;
    if (recorded.hasContent && !(o.hasContent && o.size == recorded.size && o.digest == recorded.digest)) return false;
    return recorded.hasHandle || recorded.hasContent;
}

// One step of a recovery.
struct RecoveryStep {
    enum Kind {
        MoveBack,  // rename `from` to `to`; `to` is free, or holds the run's own file
        Remove,    // unlink `from`
    } kind = Remove;
    std::string from;
    std::string to;
    bool toIsFree = false;  // MoveBack: never replace what `to` holds then

    bool operator==(const RecoveryStep& o) const {
        return kind == o.kind && from == o.from && to == o.to && toIsFree == o.toIsFree;
    }
};

struct RecoveryPlan {
    bool finish = false;  // the run's outputs all in place: what they replaced goes
    std::vector<RecoveryStep> steps;
    // Why the journal stays once the steps are done, as the errno to report:
    // EACCES for a state that nothing here may settle, or why a name could
    // not be looked at. 0: nothing keeps it, and it goes once the steps are
    // done (and flushed).
    int whyJournalStays = 0;
    bool partialView = false;  // a name could not be looked at: nothing planned
};

// Decide: finish when every output of the run is in place, else undo.
// Undo and Finish force one or the other (a live run's own commit).
enum class RecoveryMode { Decide, Undo, Finish };

namespace recovery_detail {

// The last entry of the journal that names `target`; none when no entry
// does (an aside line is written before the entry of its output).
inline const JournalEntry* lastEntryFor(const JournalText& journal, const std::string& target) {
    for (auto it = journal.entries.rbegin(); it != journal.entries.rend(); ++it)
        if (it->target == target) return &*it;
    return nullptr;
}

// Why the view is partial: the errno of the first name that the journal
// gives and that could not be looked at (EIO for one missing from the
// view). 0 when every name was looked at.
inline int partialViewError(const JournalText& journal, const FolderView& folder) {
    const auto seen = [&folder](const std::string& name) {
        const auto it = folder.names.find(name);
        if (it == folder.names.end()) return EIO;
        if (it->second.state != Observed::Unknown) return 0;
        return it->second.error ? it->second.error : EIO;
    };
    for (const auto& name : journal.temporaries)
        if (const int error = seen(name)) return error;
    for (const auto& e : journal.entries)
        for (const std::string* name : {&e.target, &e.staged, &e.kept})
            if (const int error = seen(*name)) return error;
    return 0;
}

// What each name will hold once the steps planned so far are carried out:
// the folder as it was seen, with what each step changes laid over it. The
// questions that the plan asks of a name are asked here, of the folder as
// seen (before any step) or of the one that the steps leave.
class Holdings {
public:
    explicit Holdings(const FolderView& seen) : seen_(seen) {}

    // A name missing from the view holds what could not be looked at.
    const Observed& at(const std::string& name) const {
        static const Observed unknown{};
        const auto changed = changed_.find(name);
        if (changed != changed_.end()) return changed->second;
        const auto it = seen_.names.find(name);
        return it == seen_.names.end() ? unknown : it->second;
    }
    bool is(const std::string& name, Observed::State state) const { return at(name).state == state; }

    // The run's own file: provably the one that `e` staged.
    bool ours(const JournalEntry& e, const std::string& name) const {
        return provablySame(e.identity, at(name), seen_.dev);
    }
    // An earlier file: a regular file that is not the run's own and holds
    // something (an empty one yields, see above), or a symbolic link.
    bool earlierAt(const JournalEntry& e, const std::string& name) const {
        return (is(name, Observed::Regular) && !at(name).empty && !ours(e, name)) || is(name, Observed::Link);
    }
    // An empty file of the user's that is not the run's own.
    bool emptyAt(const JournalEntry& e, const std::string& name) const {
        return is(name, Observed::Regular) && at(name).empty && at(name).ownedByUs && !ours(e, name);
    }

    // What the names hold once `step` is done as well.
    void apply(const RecoveryStep& step) {
        if (step.kind == RecoveryStep::MoveBack) {
            const Observed moved = at(step.from);
            changed_[step.to] = moved;
        }
        changed_[step.from] = nothing();
    }

private:
    static Observed nothing() {
        Observed o;
        o.state = Observed::Absent;
        return o;
    }

    const FolderView& seen_;
    std::map<std::string, Observed> changed_;  // the names that a step changes, as it leaves them
};

// What the journal and the folder as seen say, before any step; the steps
// do not change it.
struct Facts {
    std::vector<const JournalEntry*> outputs;  // the last entry of each target, newest first
    bool allAnnounced = false;  // an entry for every output of the run
    bool allPlaced = false;     // every target holds the file of its last entry
    bool stagedWhole = false;   // every output's file is under its target or STAGED
    bool tornAway = false;      // an earlier file that went aside is nowhere
};

// Whether an earlier file that the journal says went aside is nowhere:
// nothing but the run's own file or empty ones under its target or either
// hidden name. (An earlier file that was itself empty then counts as torn
// away: the run is finished, and nothing is lost.)
inline bool earlierTornAway(const JournalText& journal, const Holdings& seen) {
    for (const auto& target : journal.asides) {
        const JournalEntry* e = lastEntryFor(journal, target);
        if (e && !seen.earlierAt(*e, e->target) && !seen.earlierAt(*e, e->staged) && !seen.earlierAt(*e, e->kept))
            return true;
    }
    return false;
}

inline Facts factsOf(const JournalText& journal, const Holdings& seen) {
    Facts facts;
    for (const auto& e : journal.entries)
        if (lastEntryFor(journal, e.target) == &e) facts.outputs.insert(facts.outputs.begin(), &e);
    facts.allAnnounced = static_cast<int>(facts.outputs.size()) == journal.outputs;
    facts.allPlaced = facts.stagedWhole = true;
    for (const JournalEntry* e : facts.outputs) {
        facts.allPlaced = facts.allPlaced && seen.ours(*e, e->target);
        facts.stagedWhole = facts.stagedWhole && (seen.ours(*e, e->target) || seen.ours(*e, e->staged));
    }
    facts.tornAway = earlierTornAway(journal, seen);
    return facts;
}

// How the run is settled.
enum class Settling {
    Undo,
    Finish,           // every output in place
    FinishByPlacing,  // an earlier file torn away as it went aside, every staged file whole
};

inline Settling settlingOf(RecoveryMode mode, const Facts& facts) {
    if (mode != RecoveryMode::Decide) return mode == RecoveryMode::Finish ? Settling::Finish : Settling::Undo;
    if (!facts.allAnnounced) return Settling::Undo;
    if (facts.allPlaced) return Settling::Finish;
    return facts.tornAway && facts.stagedWhole ? Settling::FinishByPlacing : Settling::Undo;
}

// What one decision of the plan adds: its steps, and whether it found what
// nothing here may settle (the journal then stays, with EACCES).
struct PlanPart {
    std::vector<RecoveryStep> steps;
    bool unsettled = false;

    void move(const std::string& from, const std::string& to, bool toIsFree) {
        steps.push_back({RecoveryStep::MoveBack, from, to, toIsFree});
    }
    void remove(const std::string& name) { steps.push_back({RecoveryStep::Remove, name, "", false}); }
};

// A plan being made: its steps so far, and what the names will hold once
// they are done. Each decision is made on `after` as it stands, and only
// then added.
struct Draft {
    explicit Draft(const FolderView& folder) : after(folder) {}

    RecoveryPlan plan;
    Holdings after;

    void add(const PlanPart& part) {
        for (const auto& step : part.steps) {
            plan.steps.push_back(step);
            after.apply(step);
        }
        if (part.unsettled) plan.whyJournalStays = EACCES;
    }
};

// Finishing by placing, one output: unless it is in place, it goes in, what
// its target holds yet going aside to KEPT first, as the run would have put
// it. Unsettled when that would replace what may not be replaced: a target
// that is not a regular file, or a KEPT that holds a file not empty.
inline PlanPart placeOutput(const JournalEntry& e, const Holdings& now) {
    PlanPart part;
    if (now.ours(e, e.target)) return part;
    const bool asideFirst = now.earlierAt(e, e.target);
    const bool keptFree = now.is(e.kept, Observed::Absent);
    if (now.is(e.target, Observed::Other) || (asideFirst && !keptFree && !now.emptyAt(e, e.kept))) {
        part.unsettled = true;
        return part;
    }
    if (asideFirst) part.move(e.target, e.kept, keptFree);
    part.move(e.staged, e.target, asideFirst || now.is(e.target, Observed::Absent));
    return part;
}

inline std::vector<std::string> hiddenNames(const JournalEntry& e) {
    std::vector<std::string> hidden{e.staged};
    if (e.kept != e.staged) hidden.push_back(e.kept);
    return hidden;
}

// Finishing, one entry: what its target held goes from the hidden names;
// nothing but a regular file or a symbolic link is ever removed.
inline PlanPart clearHiddenNames(const JournalEntry& e, const Holdings& now) {
    PlanPart part;
    for (const auto& name : hiddenNames(e)) {
        if (now.is(name, Observed::Regular) || now.is(name, Observed::Link)) part.remove(name);
        else if (now.is(name, Observed::Other)) part.unsettled = true;
    }
    return part;
}

// The files under an entry's hidden names, by what they are (a symbolic
// link is an earlier file), and whether one of the names holds anything
// else but a regular file.
struct HiddenFiles {
    std::vector<std::string> earlier, own, empties;
    bool other = false;
};

inline HiddenFiles hiddenFilesOf(const JournalEntry& e, const Holdings& now) {
    HiddenFiles files;
    for (const auto& name : hiddenNames(e)) {
        if (now.is(name, Observed::Other)) files.other = true;
        else if (now.is(name, Observed::Link)) files.earlier.push_back(name);
        else if (now.is(name, Observed::Regular))
            (now.ours(e, name) ? files.own : now.emptyAt(e, name) ? files.empties : files.earlier).push_back(name);
    }
    // An earlier file that was itself empty is one of the empty ones.
    if (files.earlier.empty() && !files.empties.empty() && !now.earlierAt(e, e.target)) {
        files.earlier.push_back(files.empties.back());
        files.empties.pop_back();
    }
    return files;
}

// Undoing, one entry: the earlier file back under its target, over the
// run's own file or an empty one, or into a free name; then the run's own
// files and the empty ones go.
inline PlanPart putEarlierBack(const JournalEntry& e, const Holdings& now) {
    const HiddenFiles files = hiddenFilesOf(e, now);
    PlanPart part;
    part.unsettled = files.other;
    const bool targetFree = now.is(e.target, Observed::Absent);
    const bool targetOurs = now.ours(e, e.target);
    const bool targetYields = targetOurs || now.emptyAt(e, e.target);
    if (files.earlier.size() == 1 && (targetYields || targetFree)) {
        part.move(files.earlier[0], e.target, targetFree);
    } else if (!files.earlier.empty()) {
        // Two candidates, or a target filled anew since: the earlier file
        // stays hidden, and so does the journal that tells of it.
        part.unsettled = true;
    } else if (targetOurs) {
        part.remove(e.target);  // the name was free before the run
    }
    for (const auto& name : files.own) part.remove(name);
    for (const auto& name : files.empties) part.remove(name);
    return part;
}

// A hidden file of the fallback, announced before it was made: the user's
// own regular file goes, unless an entry says what it became.
inline PlanPart removeTemporary(const JournalText& journal, const std::string& name, const Holdings& now) {
    PlanPart part;
    for (const auto& e : journal.entries)
        if (name == e.staged || name == e.kept) return part;
    const Observed& o = now.at(name);
    if (o.state == Observed::Regular && o.ownedByUs) part.remove(name);
    else if (o.state != Observed::Absent) part.unsettled = true;
    return part;
}

// Every file back in its place before anything goes: where renames may be
// torn, a removal on disk beside a torn rename could leave neither the
// earlier set nor the new one.
inline void movesFirst(std::vector<RecoveryStep>& steps) {
    std::stable_partition(steps.begin(), steps.end(),
                          [](const RecoveryStep& step) { return step.kind == RecoveryStep::MoveBack; });
}

}  // namespace recovery_detail

inline RecoveryPlan planRecovery(const JournalText& journal, const FolderView& folder,
                                 RecoveryMode mode = RecoveryMode::Decide) {
    using namespace recovery_detail;
    // Nothing is done on a partial view: a name that could not be looked
    // at might hold the one copy of a file.
    if (const int error = partialViewError(journal, folder)) {
        RecoveryPlan plan;
        plan.whyJournalStays = error;
        plan.partialView = true;
        return plan;
    }
    const Facts facts = factsOf(journal, Holdings(folder));
    const Settling settling = settlingOf(mode, facts);
    Draft draft(folder);
    draft.plan.finish = settling != Settling::Undo;
    if (settling == Settling::FinishByPlacing)
        for (const JournalEntry* e : facts.outputs) {
            const PlanPart part = placeOutput(*e, draft.after);
            if (part.unsettled) {
                RecoveryPlan nothing;
                nothing.whyJournalStays = EACCES;
                return nothing;
            }
            draft.add(part);
        }
    for (auto it = journal.entries.rbegin(); it != journal.entries.rend(); ++it)
        draft.add(settling == Settling::Undo ? putEarlierBack(*it, draft.after) : clearHiddenNames(*it, draft.after));
    for (const auto& name : journal.temporaries) draft.add(removeTemporary(journal, name, draft.after));
    movesFirst(draft.plan.steps);
    return draft.plan;
}

}  // namespace cipherfile
