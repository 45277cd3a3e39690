// SPDX-License-Identifier: MIT
// The door (tool/fs.hpp) against the kernel: each run of the table is made
// twice, on two folders prepared alike. Once by the program itself under
// strace, once in this process (inprocess.hpp) with the recording file
// system installed (fs_recorder.hpp). Every call that strace saw on the
// run's folder or a file in it must be one that the recorder saw too: a
// call of the machinery that bypasses the door is made but never recorded,
// and the tests that rest on the recorder (the order oracle, the crash
// model) would never see it.
//
// Both traces are put in one vocabulary: the call as the door names it, and
// the role of what it acts on (the name relative to the folder, with the
// random part of hidden names left out; "<unnamed>" for an unnamed file;
// "." for the folder; an open's kind). glibc's own steps are spelled as the
// calls it makes: fstat is newfstatat(fd, "", AT_EMPTY_PATH), opendir an
// openat and an fstat, fdopendir an fstat (and an fcntl), readdir one or
// more getdents64.
//
// What strace sees that is not the machinery's, and is left out:
//  - the library's reading of what a run reads whole: the machinery opens
//    the input (and Decrypt's key file) through the door and hands it to
//    the library (include/cipherfile) as an InputFile, which does the
//    fstat, lseek, read and pread on that descriptor itself (and on
//    roundtrip's read-back of its ciphertext, which it is handed); exactly
//    those calls, on exactly those descriptors, until they are closed;
//  - descriptor bookkeeping that the door does not take (close, fcntl,
//    dup): an Fd closes itself, fdopendir asks for the descriptor's flags;
//  - everything off the folder: the loader, /proc, /dev/null, the locale,
//    standard output and error.
// A file system without unnamed files is played to the program by the
// fault library, which fails every open of one (openat@O_TMPFILE) before
// it is made, and to the in-process run by the recorder's own option.
// Where the in-process run differs from the program: it has no start-up
// (startProgram: standard descriptors, signals, the umask), none of which
// touches the folder; and its standard output and error are the test's
// captures.
//
// Counts: each (call, role) must have been recorded at least as often as
// strace saw it made, except for listings, where the number of getdents64
// calls depends on the buffer and only presence is compared. The recorder
// may see more than strace does (a call that the fault library fails is
// never made, an fstat of the input through the door is not counted on
// strace's side): that is never a failure.
#include <climits>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fault/fault.hpp"
#include "fs_recorder.hpp"
#include "inprocess.hpp"
#include "order.hpp"
#include "support.hpp"
#include "tool/journal.hpp"

namespace cf = cipherfile;
using testing_support::exists;
using testing_support::patternBytes;
using testing_support::TempDir;
using testing_support::writeBytes;

namespace {

// ---- The common vocabulary ------------------------------------------------------

// A hidden name with its random part (16 hexadecimal digits at its end) as
// "*": the two runs draw different ones. The journal's name is the same in
// both (it is made from the stem).
std::string roleOfName(const std::string& name) {
    if (name.rfind(".cipherfile-", 0) != 0 || name.size() < 12 + 16) return name;
    const std::string tail = name.substr(name.size() - 16);
    if (tail.find_first_not_of("0123456789abcdef") != std::string::npos) return name;
    return name.substr(0, name.size() - 16) + "*";
}

// What an open asks for, as part of its role.
std::string openKind(bool unnamed, bool directory, bool path, bool create) {
    if (unnamed) return " (unnamed file)";
    if (path) return " (O_PATH)";
    if (directory) return " (folder)";
    if (create) return " (created)";
    return "";
}

// The role of an absolute path: relative to the folder, "." for the
// folder, "<unnamed>" for an unnamed file's "#inode", a /proc link to a
// descriptor as one; nothing for a path off the folder.
std::optional<std::string> roleOfPath(const std::vector<std::string>& folders, const std::string& path) {
    for (const auto& folder : folders) {
        if (path == folder || path == folder + "/.") return std::string(".");
        if (path.rfind(folder + "/", 0) == 0) {
            const std::string rest = path.substr(folder.size() + 1);
            if (!rest.empty() && rest[0] == '#') return std::string("<unnamed>");
            return roleOfName(rest);
        }
    }
    if (path.rfind("/proc/self/fd/", 0) == 0) return std::string("/proc/self/fd/*");
    return std::nullopt;
}

using Key = std::pair<std::string, std::string>;  // call, role

struct Seen {
    int count = 0;
    std::vector<std::size_t> lines;  // strace's lines, by index
};

bool presenceOnly(const std::string& call) { return call == "readdir"; }

// ---- strace's side --------------------------------------------------------------

// One call as strace printed it: `PID NAME(ARGS) = RESULT`, with the
// arguments split at their top-level commas.
struct Syscall {
    std::string name;
    std::vector<std::string> args;
    std::string result;
};

std::optional<Syscall> parseSyscall(const std::string& text) {
    // The process id is padded to a width of its own.
    const std::size_t at = text.find_first_not_of(' ', text.find(' '));
    if (at == std::string::npos) return std::nullopt;
    const std::size_t open = text.find('(', at);
    if (open == std::string::npos) return std::nullopt;
    Syscall s;
    s.name = text.substr(at, open - at);
    if (s.name.empty() || s.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
        return std::nullopt;
    int depth = 0;
    bool quoted = false;
    std::string arg;
    std::size_t i = open + 1;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            arg += c;
            if (c == '\\' && i + 1 < text.size()) arg += text[++i];
            else if (c == '"') quoted = false;
            continue;
        }
        if (c == '"') quoted = true;
        else if (c == '(' || c == '{' || c == '[' || c == '<') ++depth;
        else if ((c == ')' || c == '}' || c == ']' || c == '>') && depth > 0) --depth;
        else if (c == ')' && depth == 0) break;
        if (c == ',' && depth == 0) {
            s.args.push_back(arg);
            arg.clear();
            if (i + 1 < text.size() && text[i + 1] == ' ') ++i;
            continue;
        }
        arg += c;
    }
    if (!arg.empty()) s.args.push_back(arg);
    const std::size_t equals = text.find(" = ", i);
    if (equals == std::string::npos) return std::nullopt;
    s.result = text.substr(equals + 3);
    return s;
}

// A descriptor as -y prints it: "5</tmp/f/r.pdf>", "4</tmp/f/#123>(deleted)",
// "AT_FDCWD</tmp>": its number (-100 for AT_FDCWD) and path.
struct Descriptor {
    long number = -1;
    std::string path;
};

std::optional<Descriptor> parseDescriptor(const std::string& text) {
    const std::size_t lt = text.find('<');
    const std::size_t gt = text.rfind('>');
    if (lt == std::string::npos || gt == std::string::npos || gt < lt) return std::nullopt;
    Descriptor d;
    const std::string number = text.substr(0, lt);
    if (number == "AT_FDCWD") d.number = AT_FDCWD;
    else if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos) d.number = std::stol(number);
    else return std::nullopt;
    d.path = text.substr(lt + 1, gt - lt - 1);
    return d;
}

std::string unquoted(const std::string& text) {
    if (text.size() < 2 || text.front() != '"') return text;
    return text.substr(1, text.size() - 2);  // our names need no unescaping
}

std::set<std::string> flagsOf(const std::string& text) {
    std::set<std::string> flags;
    std::istringstream in(text);
    for (std::string flag; std::getline(in, flag, '|');) flags.insert(flag);
    return flags;
}

// The lines of strace's output, with a call that another thread cut in two
// ("<unfinished ...>", then "<... NAME resumed>") put back together.
std::vector<std::string> straceLines(const std::string& output) {
    std::vector<std::string> lines;
    std::map<std::string, std::string> unfinished;  // by process id
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        const std::string pid = line.substr(0, line.find(' '));
        const std::size_t cut = line.find(" <unfinished ...>");
        if (cut != std::string::npos) {
            unfinished[pid] = line.substr(0, cut);
            continue;
        }
        const std::size_t resumed = line.find(" resumed>");
        if (line.find("<... ") != std::string::npos && resumed != std::string::npos && unfinished.count(pid)) {
            line = unfinished[pid] + line.substr(resumed + 9);
            unfinished.erase(pid);
        }
        lines.push_back(line);
    }
    return lines;
}

// The calls that name the file they act on (a folder's descriptor and a
// name in it); the index of that pair, and of a second one.
struct NamedForm {
    const char* call;
    int dir, name, dir2, name2;
};
const NamedForm kNamedForms[] = {
    {"openat", 0, 1, -1, -1},        {"newfstatat", 0, 1, -1, -1}, {"statx", 0, 1, -1, -1},
    {"name_to_handle_at", 0, 1, -1, -1}, {"faccessat", 0, 1, -1, -1}, {"faccessat2", 0, 1, -1, -1},
    {"unlinkat", 0, 1, -1, -1},      {"mkdirat", 0, 1, -1, -1},    {"fchmodat", 0, 1, -1, -1},
    {"fchownat", 0, 1, -1, -1},      {"utimensat", 0, 1, -1, -1},  {"readlinkat", 0, 1, -1, -1},
    {"linkat", 0, 1, 2, 3},          {"renameat", 0, 1, 2, 3},     {"renameat2", 0, 1, 2, 3},
    {"symlinkat", -1, -1, 1, 2},
};

// What strace saw on the folder, in the door's vocabulary.
struct StraceSide {
    std::vector<std::string> lines;
    std::map<Key, Seen> seen;
};

// `readByLibrary`: the names of the files that the library reads for the
// run; `readBack`: the run also hands the library a descriptor of its
// staged ciphertext.
StraceSide fromStrace(const std::string& output, const std::vector<std::string>& folders,
                      const std::set<std::string>& readByLibrary, bool readBack) {
    StraceSide side;
    side.lines = straceLines(output);
    std::set<long> passDescriptors;
    for (std::size_t index = 0; index < side.lines.size(); ++index) {
        const auto s = parseSyscall(side.lines[index]);
        if (!s) continue;
        const auto descriptorRole = [&](std::size_t i) -> std::optional<std::string> {
            if (i >= s->args.size()) return std::nullopt;
            const auto d = parseDescriptor(s->args[i]);
            if (!d) return std::nullopt;
            return roleOfPath(folders, d->path);
        };
        // The role of the pair (descriptor, name) at i, j.
        const auto nameRole = [&](int i, int j) -> std::optional<std::string> {
            if (j < 0 || static_cast<std::size_t>(j) >= s->args.size()) return std::nullopt;
            const std::string name = unquoted(s->args[static_cast<std::size_t>(j)]);
            if (name.empty()) return descriptorRole(static_cast<std::size_t>(i));
            if (name[0] == '/') return roleOfPath(folders, name);
            const auto d = i >= 0 && static_cast<std::size_t>(i) < s->args.size()
                               ? parseDescriptor(s->args[static_cast<std::size_t>(i)])
                               : std::nullopt;
            if (!d) return std::nullopt;
            return roleOfPath(folders, d->path + "/" + name);
        };
        const auto note = [&](const std::string& call, const std::string& role) {
            Seen& seen = side.seen[{call, role}];
            ++seen.count;
            seen.lines.push_back(index);
        };
        const auto result = parseDescriptor(s->result);
        const auto resultRole = result ? roleOfPath(folders, result->path) : std::nullopt;

        const NamedForm* form = nullptr;
        for (const auto& f : kNamedForms)
            if (s->name == f.call) form = &f;
        if (form) {
            const auto first = nameRole(form->dir, form->name);
            const auto second = nameRole(form->dir2, form->name2);
            const bool emptyName = form->name >= 0 && static_cast<std::size_t>(form->name) < s->args.size() &&
                                   unquoted(s->args[static_cast<std::size_t>(form->name)]).empty();
            if (s->name == "openat") {
                // An open of a /proc link is the folder's when what it opens is.
                if (!first || (*first == "/proc/self/fd/*" && !resultRole)) continue;
                const auto flags = flagsOf(s->args.size() > 2 ? s->args[2] : "");
                note("openat", *first + openKind(flags.count("O_TMPFILE") > 0, flags.count("O_DIRECTORY") > 0,
                                                 flags.count("O_PATH") > 0, flags.count("O_CREAT") > 0));
                const bool libraryInput =
                    flags == std::set<std::string>{"O_RDONLY", "O_NOCTTY", "O_NONBLOCK", "O_CLOEXEC"} && resultRole &&
                    readByLibrary.count(*resultRole);
                const bool readBackOfCiphertext = readBack && *first == "/proc/self/fd/*" &&
                                                  flags == std::set<std::string>{"O_RDONLY", "O_NOCTTY", "O_CLOEXEC"};
                if (result && (libraryInput || readBackOfCiphertext)) passDescriptors.insert(result->number);
                continue;
            }
            if (s->name == "newfstatat" && emptyName) {
                const auto d = parseDescriptor(s->args[0]);
                if (!first || (d && passDescriptors.count(d->number))) continue;
                note("fstat", *first);
                continue;
            }
            if (!first && !second) continue;
            std::string call = s->name;
            if (call == "faccessat2") call = "faccessat";
            if (call == "newfstatat") call = "fstatat";
            if (call == "renameat2" && s->args.size() > 4 && s->args[4] == "0") call = "renameat";
            std::string role = first ? *first : "<off the folder>";
            if (form->dir2 >= 0) role += " > " + (second ? *second : std::string("<off the folder>"));
            note(call, role);
            continue;
        }

        // The calls on a descriptor: the first argument that is one.
        std::optional<Descriptor> d;
        for (const auto& arg : s->args)
            if ((d = parseDescriptor(arg))) break;
        if (!d) {
            // Paths without a folder's descriptor (stat, access, getxattr, ...).
            for (const auto& arg : s->args)
                if (!arg.empty() && arg[0] == '"')
                    if (const auto role = roleOfPath(folders, unquoted(arg))) note(s->name, *role);
            continue;
        }
        const auto role = roleOfPath(folders, d->path);
        if (s->name == "close") passDescriptors.erase(d->number);
        if (!role) continue;
        if (s->name == "close" || s->name == "fcntl" || s->name == "dup" || s->name == "dup2" || s->name == "dup3")
            continue;
        if (passDescriptors.count(d->number) &&
            (s->name == "fstat" || s->name == "lseek" || s->name == "read" || s->name == "pread64"))
            continue;
        std::string call = s->name;
        if (call == "pread64") call = "pread";
        else if (call == "fadvise64") call = "fadvise";
        else if (call == "getdents64") call = "readdir";
        note(call, *role);
    }
    return side;
}

// ---- The recorder's side --------------------------------------------------------

// Which file each inode of the trace is, as strace would name the
// descriptor: the name it was opened by, moved along by a rename of that
// name (a link or a removal leaves a descriptor's name as it was);
// "<unnamed>" for an unnamed file, even once it has a name. Files that were in the folder before the run are known by
// their names then; inodes never seen in the folder are off it.
class RecordedFiles {
public:
    RecordedFiles(const std::string& folder, const std::vector<std::string>& folders) : folders_(folders) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) == 0) folder_ = st.st_ino, roles_[st.st_ino] = ".";
        for (const auto& name : TempDir::listFolder(folder))
            if (::lstat((folder + "/" + name).c_str(), &st) == 0) roles_[st.st_ino] = roleOfName(name);
    }

    std::optional<std::string> ofInode(unsigned long long ino) const {
        const auto it = roles_.find(ino);
        if (it == roles_.end()) return std::nullopt;
        return it->second;
    }

    // A name in the folder `dir` (an inode; for AT_FDCWD, the test's own
    // working folder), "" for the file `dir` itself.
    std::optional<std::string> ofName(unsigned long long dir, const std::string& name) const {
        if (name.empty()) return ofInode(dir);
        if (name[0] == '/') return roleOfPath(folders_, name);
        if (dir != folder_) return std::nullopt;
        return name == "." ? std::string(".") : roleOfName(name);
    }

    void name(unsigned long long ino, const std::optional<std::string>& role) {
        if (ino && role && *role != "/proc/self/fd/*") roles_[ino] = *role;
    }

    // A rename moves the name it renames: a descriptor opened by that name
    // follows, one of an unnamed file or opened by another name does not.
    void renamed(unsigned long long ino, const std::optional<std::string>& from, const std::optional<std::string>& to) {
        const auto it = roles_.find(ino);
        if (it != roles_.end() && from && it->second == *from && to) it->second = *to;
    }

private:
    std::vector<std::string> folders_;
    unsigned long long folder_ = 0;
    std::map<unsigned long long, std::string> roles_;
};

// `files`: the folder as it was before the run.
std::map<Key, int> fromRecorder(const std::string& trace, RecordedFiles files) {
    std::map<Key, int> seen;
    const auto note = [&](const std::string& call, const std::optional<std::string>& role) {
        if (role) ++seen[{call, *role}];
    };
    for (const auto& c : order::parse(trace)) {
        const auto first = files.ofName(c.dir, c.name);
        if (c.call == "open" || c.call == "openat") {
            if (!first) continue;
            const bool unnamed = (c.flags & O_TMPFILE) == O_TMPFILE;
            note("openat", *first + openKind(unnamed, (c.flags & O_DIRECTORY) != 0, (c.flags & O_PATH) != 0,
                                             (c.flags & O_CREAT) != 0));
            if (c.ok) files.name(c.file, unnamed ? std::optional<std::string>("<unnamed>") : first);
        } else if (c.call == "opendir") {
            // glibc: an openat of the path, an fstat of what it opened.
            const auto role = files.ofName(c.dir, c.name);
            note("openat", role ? std::optional<std::string>(*role + openKind(false, true, false, false)) : role);
            if (c.ok) note("fstat", role);
        } else if (c.call == "fdopendir") {
            note("fstat", files.ofInode(c.at));  // glibc checks that it is a folder
        } else if (c.call == "linkat" || c.call == "renameat" || c.call == "renameat2") {
            const auto second = files.ofName(c.dir2, c.name2);
            if (!first && !second) continue;
            note(c.call, (first ? *first : "<off the folder>") + " > " + (second ? *second : "<off the folder>"));
            if (!c.ok || c.call == "linkat") continue;
            files.renamed(c.at, first, second);
            if (c.flags & RENAME_EXCHANGE) files.renamed(c.at2, second, first);
        } else if (c.call == "fstatat" && c.name.empty()) {
            note("fstat", files.ofInode(c.dir));
        } else if (c.call == "fstatat" || c.call == "statx" || c.call == "name_to_handle_at" || c.call == "faccessat" ||
                   c.call == "unlinkat") {
            note(c.call, first);
        } else {
            note(c.call, files.ofInode(c.file));
        }
    }
    return seen;
}

// ---- The comparison --------------------------------------------------------------

// The (call, role) pairs that strace saw made more often than the recorder
// recorded them, each with a few of strace's lines around it: "" when none.
std::string bypasses(const StraceSide& made, const std::map<Key, int>& recorded) {
    std::ostringstream out;
    for (const auto& [key, seen] : made.seen) {
        const auto it = recorded.find(key);
        const int times = it == recorded.end() ? 0 : it->second;
        if (times > 0 && (presenceOnly(key.first) || times >= seen.count)) continue;
        out << "  " << key.first << " on " << key.second << ": made " << seen.count << " times, recorded " << times
            << "\n";
        for (std::size_t i = 0; i < seen.lines.size() && i < 3; ++i) {
            const std::size_t at = seen.lines[i];
            for (std::size_t j = at > 0 ? at - 1 : 0; j <= at + 1 && j < made.lines.size(); ++j)
                out << (j == at ? "    > " : "      ") << made.lines[j] << "\n";
        }
    }
    return out.str();
}

std::string listed(const std::map<Key, int>& seen) {
    std::string text;
    for (const auto& [key, count] : seen) text += "  " + key.first + " on " + key.second + " x" + std::to_string(count) + "\n";
    return text;
}

std::string listed(const StraceSide& made) {
    std::map<Key, int> counts;
    for (const auto& [key, seen] : made.seen) counts[key] = seen.count;
    return listed(counts);
}

// ---- The runs --------------------------------------------------------------------

std::string findStrace() {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/strace";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

std::string realPath(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

const std::string kPlain = patternBytes(3000, 7);

void encipherBinary(const TempDir& dir) {
    const auto r = testing_support::run(ENCIPHER_PATH, {dir / "in.pdf"});
    ASSERT_EQ(r.status, 0) << r.err;
}

struct Case {
    const char* what;
    const char* program;
    std::vector<std::string> args;  // names in the folder, given as full paths
    std::function<void(const TempDir&)> prepare;
    std::function<void(const TempDir&, const std::vector<std::string>& args)> inProcess;
    std::set<std::string> readByLibrary;  // the files that the library reads for the run
    bool readBack;      // roundtrip: the pass reads back the staged ciphertext
    bool unnamedFiles;
};

const Case kCases[] = {
    {"Encipher on a fresh input", ENCIPHER_PATH, {"in.pdf"}, [](const TempDir&) {},
     [](const TempDir&, const std::vector<std::string>& a) { inprocess::encipher(a[0]); }, {"in.pdf"}, false, true},
    {"Encipher over an earlier pair", ENCIPHER_PATH, {"in.pdf"},
     [](const TempDir& dir) {
         encipherBinary(dir);
         writeBytes(dir / "in.pdf", patternBytes(2000, 3));
     },
     [](const TempDir&, const std::vector<std::string>& a) { inprocess::encipher(a[0]); }, {"in.pdf"}, false, true},
    {"Decrypt", DECRYPT_PATH, {"in.enc", "in.key"}, encipherBinary,
     [](const TempDir&, const std::vector<std::string>& a) { inprocess::decryptRun(a[0], a[1]); }, {"in.enc", "in.key"}, false, true},
    {"roundtrip", ROUNDTRIP_PATH, {"in.pdf"}, [](const TempDir&) {},
     [](const TempDir&, const std::vector<std::string>& a) { inprocess::roundtrip(a[0]); }, {"in.pdf"}, true, true},
    // Killed once its journal and in.enc have their names, before in.dec
    // has one: the next run finds the dead run's journal and recovers.
    {"roundtrip recovering a killed run's journal", ROUNDTRIP_PATH, {"in.pdf"},
     [](const TempDir& dir) {
         const auto killed = fault::runWithFault(ROUNDTRIP_PATH, {"in.pdf"}, dir.path(), "linkat:3:kill");
         ASSERT_TRUE(killed.injected);
         ASSERT_TRUE(exists(dir / cf::journalName("in")));
     },
     [](const TempDir&, const std::vector<std::string>& a) { inprocess::roundtrip(a[0]); }, {"in.pdf"}, true, true},
    {"roundtrip over earlier outputs, without unnamed files", ROUNDTRIP_PATH, {"in.pdf"},
     [](const TempDir& dir) {
         const auto r = testing_support::run(ROUNDTRIP_PATH, {dir / "in.pdf"});
         ASSERT_EQ(r.status, 0) << r.err;
         writeBytes(dir / "in.pdf", patternBytes(2000, 3));
     },
     [](const TempDir&, const std::vector<std::string>& a) { inprocess::roundtrip(a[0]); }, {"in.pdf"}, true, false},
};

// strace's options for every traced run. A program makes itself
// undumpable as it starts (a guard for its secrets), after which a tracer
// without privileges can read neither its memory nor where its descriptors
// lead: strace answers that prctl itself, without making it. No file call
// depends on it.
const std::vector<std::string> kStraceOptions{"-f", "-qq", "-y", "-e", "trace=%file,%desc,prctl",
                                              "-e", "inject=prctl:retval=0"};

// Why strace cannot be used here, or "".
std::string straceUnusable(const std::string& strace) {
    if (strace.empty()) return "strace is not installed";
    TempDir own;
    std::vector<std::string> args = kStraceOptions;
    args.insert(args.end(), {"-o", own / "out", ENCIPHER_PATH, "--version"});
    const auto r = testing_support::run(strace, args);
    if (r.status != 0) return "strace cannot trace a program here (ptrace not permitted?): " + r.err;
    if (testing_support::readBytes(own / "out").find("(INJECTED)") == std::string::npos)
        return "this strace cannot answer the programs' prctl for them, and so cannot see their calls";
    return "";
}

TEST(Door, TheRecorderSeesEveryCallThatTheProgramsMakeOnTheirFolder) {
    const std::string strace = findStrace();
    if (const std::string why = straceUnusable(strace); !why.empty()) GTEST_SKIP() << why;
    for (const Case& run : kCases) {
        SCOPED_TRACE(run.what);
        // The program, under strace; its output goes beside the folder.
        TempDir traced, own;
        writeBytes(traced / "in.pdf", kPlain);
        ASSERT_NO_FATAL_FAILURE(run.prepare(traced));
        std::vector<std::string> straceArgs = kStraceOptions;
        straceArgs.insert(straceArgs.end(), {"-o", own / "trace"});
        if (!run.unnamedFiles) {
            // Every open of an unnamed file fails as where the file system
            // has none; the fault library does it before the call is made.
            straceArgs.insert(straceArgs.end(), {"-E", "LD_PRELOAD=" + fault::preloadPath(), "-E",
                                                 "CIPHERFILE_FAULT=openat@O_TMPFILE:1+:EOPNOTSUPP"});
        }
        straceArgs.push_back(run.program);
        for (const auto& a : run.args) straceArgs.push_back(traced / a);
        const auto r = testing_support::run(strace, straceArgs);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string output = testing_support::readBytes(own / "trace");
        const std::vector<std::string> tracedFolders{traced.path(), realPath(traced.path())};
        const StraceSide made = fromStrace(output, tracedFolders, run.readByLibrary, run.readBack);

        // The same steps in this process, through the recorder.
        TempDir recorded;
        writeBytes(recorded / "in.pdf", kPlain);
        ASSERT_NO_FATAL_FAILURE(run.prepare(recorded));
        const std::vector<std::string> recordedFolders{recorded.path(), realPath(recorded.path())};
        order::Recorder::Options options;
        options.unnamedFiles = run.unnamedFiles;
        order::Recorder recorder(options);
        std::vector<std::string> args;
        for (const auto& a : run.args) args.push_back(recorded / a);
        const RecordedFiles before(recorded.path(), recordedFolders);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        {
            const order::Recorder::Installed installed(recorder);
            run.inProcess(recorded, args);
        }
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(testing::Test::HasFatalFailure());
        const auto seen = fromRecorder(recorder.trace(), before);

        // Both runs took the path that the case is about.
        EXPECT_EQ(made.seen.count({"openat", ". (unnamed file)"}) > 0, run.unnamedFiles) << listed(made);
        EXPECT_EQ(made.seen.count({"openat", ".cipherfile-* (created)"}) > 0, !run.unnamedFiles) << listed(made);
        EXPECT_EQ(seen.count({"openat", ".cipherfile-* (created)"}) > 0, !run.unnamedFiles) << listed(seen);

        const std::string missed = bypasses(made, seen);
        EXPECT_TRUE(missed.empty())
            << "calls on the folder that the program made and the recording file system did not see "
               "(call on role: times made under strace, times recorded in-process; then strace's lines):\n"
            << missed;
    }
}

}  // namespace
