// SPDX-License-Identifier: MIT
// The order oracle: from the trace of one run's file calls, whether every
// change reached the disk before what depends on it.
//
// A trace has one line per call, once it returned (the fault library's
// trace mode writes them for a program, tests/fs_recorder.hpp for the
// machinery run in-process):
//
//   CALL OK FILE TYPE DIR NAME DIR2 NAME2 AT AT2 FLAGS
//
// Files and folders are inode numbers: FILE the file of the descriptor
// argument (of open's result), TYPE f, d, o or -; DIR/NAME and DIR2/NAME2
// the names involved; AT the inode at NAME2 after the call (unlinkat: at
// NAME before it); AT2 the inode at NAME after it; FLAGS hexadecimal.
//
// What is checked, for each folder:
//   data    a file gets a name (linked, renamed, created) only with every
//           byte written to it flushed (fdatasync, fsync, syncfs), and a
//           run that ended holds no named output with unflushed bytes;
//   journal while the run's journal exists, every name other than its own
//           changes only once every line written to it is flushed, and an
//           output's name (one not hidden) only once the journal's own name
//           is on disk too (the folder flushed after the journal was named);
//   folder  a run that ended flushed the folder after the last change of
//           an output's name;
//   recover a dead run's journal (one that this run did not name) goes only
//           once every name change before is on disk; the run's own journal
//           only once every output's name change is.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>

namespace order {

struct Call {
    std::string call;
    bool ok = false;
    unsigned long long file = 0;
    char type = '-';
    unsigned long long dir = 0;
    std::string name;
    unsigned long long dir2 = 0;
    std::string name2;
    unsigned long long at = 0, at2 = 0;
    unsigned long flags = 0;
};

inline std::string line(const Call& c) {
    std::ostringstream out;
    out << c.call << ' ' << c.ok << ' ' << c.file << ' ' << c.type << ' ' << c.dir << ' '
        << (c.name.empty() ? "-" : c.name) << ' ' << c.dir2 << ' ' << (c.name2.empty() ? "-" : c.name2) << ' ' << c.at
        << ' ' << c.at2 << ' ' << std::hex << c.flags << '\n';
    return out.str();
}

inline std::vector<Call> parse(const std::string& trace) {
    std::vector<Call> calls;
    std::istringstream lines(trace);
    for (std::string text; std::getline(lines, text);) {
        std::istringstream in(text);
        Call c;
        int ok = 0;
        if (!(in >> c.call >> ok >> c.file >> c.type >> c.dir >> c.name >> c.dir2 >> c.name2 >> c.at >> c.at2 >> std::hex >>
              c.flags))
            continue;  // a line cut short by a kill
        c.ok = ok == 1;
        if (c.name == "-") c.name.clear();
        if (c.name2 == "-") c.name2.clear();
        calls.push_back(std::move(c));
    }
    return calls;
}

inline bool isHidden(const std::string& name) { return name.rfind(".cipherfile-", 0) == 0; }
inline bool isJournalName(const std::string& name) {
    return isHidden(name) && name.size() > 8 && name.compare(name.size() - 8, 8, ".journal") == 0;
}

// How the traced run ended: by itself, or killed (its trace then stops
// anywhere, and only what must hold at each call is checked).
enum class Ended { ByItself, Killed };

class Checker {
public:
    explicit Checker(Ended ended) : ended_(ended) {}

    // The rules that the trace breaks, one line each: empty when none.
    std::vector<std::string> check(const std::vector<Call>& calls) {
        for (std::size_t i = 0; i < calls.size(); ++i) {
            at_ = i;
            step(calls[i]);
        }
        if (ended_ == Ended::ByItself) atEnd();
        return violations_;
    }

    // How many name changes the trace showed: a check that saw none proves
    // nothing.
    int nameChanges() const noexcept { return nameChanges_; }

private:
    using Ino = unsigned long long;
    struct Folder {
        Ino journal = 0;                // the run's own journal, while it is named
        bool journalNameDurable = false;
        bool anyChange = false;         // a name changed since the last flush of the folder
        bool outputChange = false;      // an output's name changed since then
        std::string lastOutput;         // the last output name that changed
    };

    void violation(const std::string& rule, const std::string& what) {
        std::ostringstream out;
        out << rule << ": " << what << " (call " << at_ + 1 << ")";
        violations_.push_back(out.str());
    }

    void step(const Call& c) {
        if (!c.ok) return;
        if (c.call == "write") {
            if (c.type == 'f') dirty_.insert(c.file);
        } else if (c.call == "fdatasync" || c.call == "fsync") {
            if (c.type == 'f') dirty_.erase(c.file);
            if (c.type == 'd') folderFlushed(c.file);
        } else if (c.call == "syncfs") {
            dirty_.clear();
            for (auto& [ino, folder] : folders_) folderFlushed(ino);
        } else if (c.call == "open" || c.call == "openat") {
            if ((c.flags & O_CREAT) && c.type == 'f') named(c.dir, c.name, c.file);
        } else if (c.call == "linkat") {
            named(c.dir2, c.name2, c.at);
        } else if (c.call == "rename" || c.call == "renameat" || c.call == "renameat2") {
            if (c.flags & RENAME_EXCHANGE) {
                named(c.dir2, c.name2, c.at);
                named(c.dir, c.name, c.at2);
            } else {
                unnamed(c.dir, c.name, c.at);
                named(c.dir2, c.name2, c.at);
            }
        } else if (c.call == "unlinkat") {
            unnamed(c.dir, c.name, c.at);
        }
    }

    void folderFlushed(Ino dir) {
        Folder& f = folders_[dir];
        f.anyChange = f.outputChange = false;
        if (f.journal) f.journalNameDurable = true;
    }

    // Every change of a name other than the run's journal's own, before it.
    void beforeChange(Folder& f, const std::string& name, Ino file, const char* what) {
        if (!f.journal || isJournalName(name) || (file && journals_.count(file))) return;
        if (dirty_.count(f.journal)) violation("journal", name + " " + what + " before the journal's lines were flushed");
        if (!isHidden(name) && !f.journalNameDurable)
            violation("journal", name + " " + what + " before the journal's name was on disk");
    }

    void changed(Folder& f, const std::string& name) {
        ++nameChanges_;
        f.anyChange = true;
        if (!isHidden(name)) {
            f.outputChange = true;
            f.lastOutput = name;
        }
    }

    void named(Ino dir, const std::string& name, Ino file) {
        Folder& f = folders_[dir];
        if (isJournalName(name)) {
            journals_.insert(file);
            f.journal = file;
            f.journalNameDurable = false;
        } else {
            beforeChange(f, name, file, "named");
            if (file && !journals_.count(file) && dirty_.count(file))
                violation("data", name + " given to a file whose data was not flushed");
            if (file) namedFiles_[file] = name;
        }
        changed(f, name);
    }

    void unnamed(Ino dir, const std::string& name, Ino file) {
        Folder& f = folders_[dir];
        if (isJournalName(name)) {
            if (file && file == f.journal) {
                if (f.outputChange) violation("recover", "the run's journal removed before " + f.lastOutput + " was on disk");
                f.journal = 0;
            } else if (f.anyChange) {
                violation("recover", "a dead run's journal removed before the changes of its recovery were on disk");
            }
        } else {
            beforeChange(f, name, file, "removed");
        }
        if (file) namedFiles_.erase(file);
        changed(f, name);
    }

    void atEnd() {
        for (const auto& [dir, f] : folders_)
            if (f.outputChange) violation("folder", "the run ended before " + f.lastOutput + " was on disk");
        for (const auto& [file, name] : namedFiles_)
            if (!isHidden(name) && dirty_.count(file)) violation("data", "the run ended with " + name + " not flushed");
    }

    Ended ended_;
    std::size_t at_ = 0;
    std::set<Ino> dirty_;
    std::set<Ino> journals_;
    std::map<Ino, std::string> namedFiles_;
    std::map<Ino, Folder> folders_;
    std::vector<std::string> violations_;
    int nameChanges_ = 0;
};

// The rules that the trace breaks, one per line: "" when none.
inline std::string violations(const std::string& trace, Ended ended) {
    Checker checker(ended);
    std::string text;
    for (const auto& v : checker.check(parse(trace))) text += v + "\n";
    return text;
}

// How many name changes the trace shows.
inline int nameChanges(const std::string& trace) {
    Checker checker(Ended::Killed);
    checker.check(parse(trace));
    return checker.nameChanges();
}

}  // namespace order
