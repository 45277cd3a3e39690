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

#include <sys/types.h>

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
    enum State { Absent, Regular, Other, Unknown } state = Unknown;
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
    // 0: once the steps are done (and flushed), the journal goes. Else the
    // journal stays, and this is the errno to report: EACCES for a state
    // that nothing here may settle, or why a name could not be looked at.
    int keepJournal = 0;
    bool partialView = false;  // a name could not be looked at: nothing planned
};

// Decide: finish when every output of the run is in place, else undo.
// Undo and Finish force one or the other (a live run's own commit).
enum class RecoveryMode { Decide, Undo, Finish };

namespace recovery_detail {

// The last entry of the journal that names `target`.
inline const JournalEntry& lastEntryFor(const JournalText& journal, const std::string& target) {
    for (auto it = journal.entries.rbegin(); it != journal.entries.rend(); ++it)
        if (it->target == target) return *it;
    return journal.entries.front();
}

// Whether an earlier file that the journal says went aside is nowhere:
// nothing but the run's own file or empty ones under its target or either
// hidden name. (An earlier file that was itself empty then counts as torn
// away: the run is finished, and nothing is lost.)
template <typename EarlierAt>
bool tornAway(const JournalText& journal, const EarlierAt& earlierAt) {
    for (const auto& target : journal.asides) {
        bool named = false;
        for (const auto& e : journal.entries) named = named || e.target == target;
        if (!named) continue;
        const JournalEntry& e = lastEntryFor(journal, target);
        if (!earlierAt(e, e.target) && !earlierAt(e, e.staged) && !earlierAt(e, e.kept)) return true;
    }
    return false;
}

}  // namespace recovery_detail

inline RecoveryPlan planRecovery(const JournalText& journal, const FolderView& folder,
                                 RecoveryMode mode = RecoveryMode::Decide) {
    using recovery_detail::lastEntryFor;
    using recovery_detail::tornAway;
    RecoveryPlan plan;
    std::map<std::string, Observed> now = folder.names;
    const auto at = [&now](const std::string& name) -> const Observed& {
        static const Observed unknown{};
        const auto it = now.find(name);
        return it == now.end() ? unknown : it->second;
    };
    const auto keep = [&plan](int error) {
        if (!plan.keepJournal) plan.keepJournal = error;
    };

    // Nothing is done on a partial view: a name that could not be looked
    // at might hold the one copy of a file.
    std::vector<std::string> names(journal.temporaries);
    for (const auto& e : journal.entries)
        for (const std::string* n : {&e.target, &e.staged, &e.kept}) names.push_back(*n);
    for (const auto& name : names)
        if (at(name).state == Observed::Unknown) {
            plan.keepJournal = at(name).error ? at(name).error : EIO;
            plan.partialView = true;
            return plan;
        }

    const auto ours = [&](const JournalEntry& e, const std::string& name) {
        return provablySame(e.identity, at(name), folder.dev);
    };
    // An earlier file: a regular file that is not the run's own and holds
    // something (an empty one yields, see above).
    const auto earlierAt = [&](const JournalEntry& e, const std::string& name) {
        return at(name).state == Observed::Regular && !at(name).empty && !ours(e, name);
    };
    // An empty file of the user's that is not the run's own.
    const auto emptyAt = [&](const JournalEntry& e, const std::string& name) {
        return at(name).state == Observed::Regular && at(name).empty && at(name).ownedByUs && !ours(e, name);
    };
    const auto move = [&](const std::string& from, const std::string& to, bool toIsFree) {
        plan.steps.push_back({RecoveryStep::MoveBack, from, to, toIsFree});
        now[to] = now[from];
        now[from] = Observed{Observed::Absent, 0, false, {}, false};
    };

    // Finished when every output has its place, each target holding the
    // file of the last entry that names it.
    std::vector<std::string> targets;
    bool placed = true;
    for (auto it = journal.entries.rbegin(); it != journal.entries.rend(); ++it) {
        bool seen = false;
        for (const auto& t : targets) seen = seen || t == it->target;
        if (seen) continue;
        targets.push_back(it->target);
        placed = placed && ours(*it, it->target);
    }
    const bool allAnnounced = static_cast<int>(targets.size()) == journal.outputs;
    plan.finish = mode == RecoveryMode::Finish || (mode == RecoveryMode::Decide && placed && allAnnounced);

    const auto remove = [&](const std::string& name) {
        plan.steps.push_back({RecoveryStep::Remove, name, "", false});
        now[name] = Observed{Observed::Absent, 0, false, {}, false};
    };

    // An earlier file torn away while it went aside, with every staged file
    // whole: the run is finished, each output put in place first.
    if (mode == RecoveryMode::Decide && !plan.finish && allAnnounced && tornAway(journal, earlierAt)) {
        bool whole = true;
        for (const auto& t : targets) {
            const JournalEntry& e = lastEntryFor(journal, t);
            whole = whole && (ours(e, e.target) || ours(e, e.staged));
        }
        if (whole) {
            plan.finish = true;
            for (const auto& t : targets) {
                const JournalEntry& e = lastEntryFor(journal, t);
                if (ours(e, e.target)) continue;
                // What the target holds yet goes aside first, as the run
                // would have put it.
                const bool asideFirst = earlierAt(e, e.target);
                const bool keptFree = at(e.kept).state == Observed::Absent;
                if (at(e.target).state == Observed::Other || (asideFirst && !keptFree && !emptyAt(e, e.kept))) {
                    plan.steps.clear();
                    plan.finish = false;
                    keep(EACCES);
                    return plan;
                }
                if (asideFirst) move(e.target, e.kept, keptFree);
                move(e.staged, e.target, at(e.target).state == Observed::Absent);
            }
        }
    }

    for (auto it = journal.entries.rbegin(); it != journal.entries.rend(); ++it) {
        const JournalEntry& e = *it;
        std::vector<std::string> hidden{e.staged};
        if (e.kept != e.staged) hidden.push_back(e.kept);
        if (plan.finish) {
            // What the targets held goes; nothing but a regular file is
            // ever removed.
            for (const auto& name : hidden) {
                if (at(name).state == Observed::Regular) remove(name);
                else if (at(name).state == Observed::Other) keep(EACCES);
            }
            continue;
        }
        std::vector<std::string> earlier, own, empties;
        for (const auto& name : hidden) {
            const Observed& o = at(name);
            if (o.state == Observed::Other) keep(EACCES);
            else if (o.state == Observed::Regular) (ours(e, name) ? own : emptyAt(e, name) ? empties : earlier).push_back(name);
        }
        // An earlier file that was itself empty is one of the empty ones.
        if (earlier.empty() && !empties.empty() && !earlierAt(e, e.target)) {
            earlier.push_back(empties.back());
            empties.pop_back();
        }
        const Observed::State target = at(e.target).state;
        const bool targetOurs = ours(e, e.target);
        const bool targetYields = targetOurs || emptyAt(e, e.target);
        if (earlier.size() == 1 && (targetYields || target == Observed::Absent)) {
            move(earlier[0], e.target, target == Observed::Absent);
        } else if (!earlier.empty()) {
            // Two candidates, or a target filled anew since: the earlier
            // file stays hidden, and so does the journal that tells of it.
            keep(EACCES);
        } else if (targetOurs) {
            remove(e.target);  // the name was free before the run
        }
        for (const auto& name : own) remove(name);
        for (const auto& name : empties) remove(name);
    }

    // The hidden files of the fallback, announced before they were made:
    // the user's own regular files, unless an entry says what they became.
    for (const auto& name : journal.temporaries) {
        bool named = false;
        for (const auto& e : journal.entries) named = named || name == e.staged || name == e.kept;
        if (named) continue;
        const Observed& o = at(name);
        if (o.state == Observed::Regular && o.ownedByUs) remove(name);
        else if (o.state != Observed::Absent) keep(EACCES);
    }
    // Every file back in its place before anything goes: where renames
    // may be torn, a removal on disk beside a torn rename could leave
    // neither the earlier set nor the new one.
    std::stable_partition(plan.steps.begin(), plan.steps.end(),
                          [](const RecoveryStep& step) { return step.kind == RecoveryStep::MoveBack; });
    return plan;
}

}  // namespace cipherfile
