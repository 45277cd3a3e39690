// SPDX-License-Identifier: MIT
// Helpers of the tests that stop, signal, race and hinder the programs: a
// run held at one call by the fault library until the test lets it go on,
// the stem's lock as another process sees it, a folder's exact contents,
// and runs as another user.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tool/journal.hpp"
#include "cli.hpp"
#include "fault/fault.hpp"
#include "support.hpp"

namespace crash {

using testing_support::exists;
using testing_support::readBytes;
using testing_support::TempDir;

inline std::size_t cipherSize(std::size_t plain) { return 16 * (plain / 16 + 1); }

// The hidden names of the tools start so.
inline bool isHidden(const std::string& name) { return name.rfind(".cipherfile-", 0) == 0; }

inline std::vector<std::string> hiddenIn(const std::string& folder) {
    std::vector<std::string> hidden;
    for (const auto& name : TempDir::listFolder(folder))
        if (isHidden(name)) hidden.push_back(name);
    return hidden;
}

// What a folder holds, entry by entry and through its subfolders: a file's
// bytes, a folder's mark, a link's target.
using Files = std::map<std::string, std::string>;

inline void snapshotInto(const std::string& root, const std::string& prefix, Files& files) {
    for (const auto& name : TempDir::listFolder(prefix.empty() ? root : root + "/" + prefix)) {
        const std::string rel = prefix.empty() ? name : prefix + "/" + name;
        const std::string path = root + "/" + rel;
        struct stat st {};
        ::lstat(path.c_str(), &st);
        if (S_ISDIR(st.st_mode)) {
            files[rel] = "<folder>";
            snapshotInto(root, rel, files);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
            files[rel] = "<link to " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0) + ">";
        } else {
            files[rel] = readBytes(path);
        }
    }
}

inline Files snapshot(const std::string& folder) {
    Files files;
    snapshotInto(folder, "", files);
    return files;
}

inline std::vector<std::string> namesOf(const Files& files) {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : files) names.push_back(name);
    return names;
}

// The entries that differ between two snapshots, by name: "" when none.
inline std::string differences(const Files& before, const Files& after) {
    std::string text;
    for (const auto& [name, bytes] : before) {
        if (!after.count(name)) text += name + " is gone; ";
        else if (after.at(name) != bytes) text += name + " changed; ";
    }
    for (const auto& [name, bytes] : after)
        if (!before.count(name)) text += name + " appeared; ";
    return text;
}

// Whether another open of the stem's journal could take a shared lock on it
// at once: 0 if it could, else the errno of the open (ENOENT: no journal) or
// of the lock (EWOULDBLOCK: a run holds it exclusively).
inline int sharedLockProbe(const std::string& folder, const std::string& stem) {
    const std::string path = folder + "/" + cipherfile::journalName(stem);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    const int result = ::flock(fd, LOCK_SH | LOCK_NB) == 0 ? 0 : errno;
    ::close(fd);
    return result;
}

// The stem's journal file, made and locked by the test as a live run of
// another process would hold it; the lock goes with the object.
class HeldJournal {
public:
    HeldJournal(const std::string& folder, const std::string& stem)
        : fd_(::open((folder + "/" + cipherfile::journalName(stem)).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                     0600)) {
        locked_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    }
    HeldJournal(const HeldJournal&) = delete;
    HeldJournal& operator=(const HeldJournal&) = delete;
    ~HeldJournal() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool locked() const { return locked_; }

private:
    int fd_;
    bool locked_ = false;
};

// A user other than the one running the tests, for runs as root that must
// not have root's rights.
struct Account {
    uid_t uid;
    gid_t gid;
};

inline std::optional<Account> nobody() {
    const passwd* pw = ::getpwnam("nobody");
    if (!pw || pw->pw_uid == 0) return std::nullopt;
    return Account{pw->pw_uid, pw->pw_gid};
}

// In the child: become that user for good.
inline std::function<void()> runAs(Account a) {
    return [a] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(a.gid) != 0 || ::setuid(a.uid) != 0) ::_exit(126);
    };
}

// Whether that user may run these programs (the fault library among them)
// and reach the given folder: not from a build in a folder private to root.
inline bool mayRun(Account a, const std::vector<std::string>& files, const std::string& folder) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        runAs(a)();
        bool ok = ::access(folder.c_str(), X_OK) == 0;
        for (const auto& f : files) ok = ok && ::access(f.c_str(), R_OK | X_OK) == 0;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Who runs the programs where permissions matter: the tests' user, or, as
// root (whom permissions do not stop), nobody, in folders given to nobody.
struct Unprivileged {
    std::function<void()> beforeExec;              // in the child: become that user
    std::function<void(const std::string&)> give;  // hands a folder and its entries to that user
    std::string whyNot;                            // why no such run is possible here, or ""
    // Copies of the built programs and of the fault library where that user
    // may run them, if the build cannot be reached.
    std::map<std::string, std::string> copies;

    std::string program(const std::string& built) const {
        const auto copy = copies.find(built);
        return copy == copies.end() ? built : copy->second;
    }
    std::string preload() const { return program(fault::preloadPath()); }
};

inline std::function<void()> both(std::function<void()> first, std::function<void()> second) {
    return [first, second] {
        if (first) first();
        if (second) second();
    };
}

// `top` is opened to that user, for folders made in it.
inline Unprivileged unprivileged(const TempDir& top) {
    if (::geteuid() != 0) return {{}, [](const std::string&) {}, "", {}};
    const auto account = nobody();
    if (!account) return {{}, {}, "no user nobody to run the programs as", {}};
    const Account a = *account;
    ::chmod(top.path().c_str(), 0711);
    const std::vector<std::string> built{ENCIPHER_PATH, ROUNDTRIP_PATH, DECRYPT_PATH, fault::preloadPath()};
    std::map<std::string, std::string> copies;
    if (!mayRun(a, built, top.path())) {
        ::mkdir((top / "bin").c_str(), 0755);
        for (const auto& file : built) {
            const std::string copy = top / ("bin/" + file.substr(file.rfind('/') + 1));
            testing_support::writeBytes(copy, readBytes(file));
            ::chmod(copy.c_str(), 0755);
            copies[file] = copy;
        }
        std::vector<std::string> copied;
        for (const auto& [file, copy] : copies) copied.push_back(copy);
        if (!mayRun(a, copied, top.path())) return {{}, {}, "nobody may not run the programs, not even copies", {}};
    }
    return {runAs(a),
            [a](const std::string& folder) {
                Files files;
                snapshotInto(folder, "", files);
                for (const auto& [name, bytes] : files)
                    if (::lchown((folder + "/" + name).c_str(), a.uid, a.gid) != 0) ADD_FAILURE() << name;
                if (::chown(folder.c_str(), a.uid, a.gid) != 0) ADD_FAILURE() << folder;
            },
            "", copies};
}

// The fault library's options for a run, with the library from `preload`
// when that is not the built one.
inline testing_support::RunOptions withPreload(testing_support::RunOptions o, const std::string& preload) {
    std::string& variable = o.environment["LD_PRELOAD"];
    if (!preload.empty() && variable.rfind(fault::preloadPath(), 0) == 0)
        variable = preload + variable.substr(fault::preloadPath().size());
    return o;
}

// Calls of each function in one run, as fault::countCalls gives them, by a
// run that may be another user's: the count file's folder is open to it.
inline std::map<std::string, int> countCalls(const std::string& program, const std::vector<std::string>& args,
                                             const std::string& cwd, std::function<void()> beforeExec = {},
                                             const std::string& preload = "") {
    TempDir own;
    ::chmod(own.path().c_str(), 0733);
    const std::string countFile = own / "counts";
    testing_support::run(program, args,
                         withPreload(fault::detail::options(cwd, {{"CIPHERFILE_FAULT_COUNT", countFile}},
                                                            std::move(beforeExec)),
                                     preload));
    std::map<std::string, int> counts;
    std::istringstream lines(exists(countFile) ? readBytes(countFile) : "");
    std::string name;
    for (int n; lines >> name >> n;) counts[name] += n;
    return counts;
}

// A run that the fault library stops before its Nth call of a function
// (`where` is "function:N") while the test looks at it or changes its
// folder, and then lets go on (resume) or signals.
//
// The library's pause ends as soon as a signal is pending. The child blocks
// SIGURG before exec: a SIGURG sent to it then stays pending, ends the pause
// and nothing else (its default action is to be ignored), and the run goes
// on as if it had never stopped. A program that unblocks it loses that
// signal, and the pause ends after its 10 s instead.
class Paused {
public:
    Paused(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
           const std::string& where, std::function<void()> beforeExec = {}, const std::string& preload = "")
        : marker_(openToAll(own_) / "paused"),
          log_(own_ / "log"),
          fault_(where + ":pause"),
          child_(program, args,
                 withPreload(fault::detail::options(cwd,
                                                    {{"CIPHERFILE_FAULT", fault_}, {"CIPHERFILE_FAULT_LOG", log_},
                                                     {"CIPHERFILE_FAULT_PAUSED", marker_}},
                                                    both(blockResumeSignal,
                                                         both(std::move(beforeExec), [] { ::alarm(120); }))),
                             preload)) {}

    // Waits for the program to stop at its pause; false if it ended first or
    // has not got there in 60 s.
    bool reached() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!child_.ended() && std::chrono::steady_clock::now() < deadline) {
            if (exists(marker_) && std::stol(readBytes(marker_)) == static_cast<long>(child_.pid())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    pid_t pid() const { return child_.pid(); }

    // What the program has written to standard error so far.
    std::string errSoFar() const { return child_.errSoFar(); }

    void resume() { ::kill(child_.pid(), SIGURG); }
    void send(int signal) { ::kill(child_.pid(), signal); }
    testing_support::RunResult wait() { return child_.wait(); }

private:
    // The library writes its marker and log as whoever runs the program.
    static const TempDir& openToAll(const TempDir& dir) {
        ::chmod(dir.path().c_str(), 0733);
        return dir;
    }

    static void blockResumeSignal() {
        sigset_t set;
        ::sigemptyset(&set);
        ::sigaddset(&set, SIGURG);
        ::sigprocmask(SIG_BLOCK, &set, nullptr);
    }

    TempDir own_;
    std::string marker_, log_, fault_;
    testing_support::Started child_;
};

inline std::string where(const std::string& function, int n) { return function + ":" + std::to_string(n); }

// The Nth call of a function that names the entry `name`: where the run
// acts on that name, whichever calls of that function came before (a link
// that the user's privileges make take two calls, say).
inline std::string where(const std::string& function, const std::string& name, int n) {
    return function + "@" + name + ":" + std::to_string(n);
}

// Lays files out as a snapshot has them (folders first, by their order).
inline void lay(const std::string& folder, const Files& files) {
    for (const auto& [name, bytes] : files) {
        const std::string path = folder + "/" + name;
        if (bytes == "<folder>") ::mkdir(path.c_str(), 0755);
        else testing_support::writeBytes(path, bytes);
    }
}

inline void runQuietly(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
    testing_support::RunOptions o;
    o.cwd = cwd;
    const auto r = testing_support::run(program, args, o);
    ASSERT_EQ(r.status, 0) << program << ": " << r.err;
}

// An input of several pieces, and what an earlier run was given.
inline const std::string& newPlaintext() {
    static const std::string bytes = testing_support::patternBytes((std::size_t{5} << 20) + 17, 2);
    return bytes;
}
inline const std::string& oldPlaintext() {
    static const std::string bytes = testing_support::patternBytes(70001, 1);
    return bytes;
}

// One program run on a folder as a later run of a user finds it.
struct Scenario {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::string stem;
    std::vector<std::string> outputs;
    std::function<void(const std::string& folder)> prepare;
    // Whether the outputs are this run's, complete.
    std::function<bool(const std::string& folder)> allNew;
    // What the program prints on standard error once only its last commit
    // is left to do.
    std::string beforeLastCommit;
    Files laidOut() const {
        TempDir dir;
        prepare(dir.path());
        return snapshot(dir.path());
    }
};

inline void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

inline Scenario encipherOverAnEarlierPair() {
    return {"Encipher over an earlier pair", ENCIPHER_PATH, {"report.pdf"}, "report", {"report.key", "report.enc"},
            [](const std::string& folder) {
                testing_support::writeBytes(folder + "/report.pdf", oldPlaintext());
                runQuietly(ENCIPHER_PATH, {"report.pdf"}, folder);
                testing_support::writeBytes(folder + "/report.pdf", newPlaintext());
            },
            [](const std::string& folder) {
                return cli::decryptPair(folder + "/report.enc", folder + "/report.key") == newPlaintext();
            },
            "aesKey : "};
}

// The input is named like its own ciphertext: until the run is over, the
// input is the only copy of its bytes. (Beside an earlier data.dec the run
// is refused before it reads anything.)
inline Scenario roundtripOfItsOwnCiphertextsName() {
    return {"roundtrip data.enc, named like its own ciphertext", ROUNDTRIP_PATH, {"data.enc"}, "data",
            {"data.enc", "data.dec"},
            [](const std::string& folder) { testing_support::writeBytes(folder + "/data.enc", newPlaintext()); },
            [](const std::string& folder) {
                return exists(folder + "/data.dec") && readBytes(folder + "/data.dec") == newPlaintext() &&
                       readBytes(folder + "/data.enc").size() == cipherSize(newPlaintext().size());
            },
            "byte to be dectypted : "};
}

inline Scenario decryptOverAnEarlierPlaintext() {
    return {"Decrypt over an earlier plaintext", DECRYPT_PATH, {"report.enc", "report.key"}, "report", {"report.dec"},
            [](const std::string& folder) {
                testing_support::writeBytes(folder + "/report.pdf", newPlaintext());
                runQuietly(ENCIPHER_PATH, {"report.pdf"}, folder);
                ::unlink((folder + "/report.pdf").c_str());
                testing_support::writeBytes(folder + "/report.dec", oldPlaintext());
            },
            [](const std::string& folder) {
                return exists(folder + "/report.dec") && readBytes(folder + "/report.dec") == newPlaintext();
            },
            "byte to be decrypted : "};
}

// Checks a folder after a run that did not complete: its outputs are all as
// before, or (where `newAllowed`) all this run's; every other entry is as it
// was, and nothing else (nothing hidden) is there.
inline void expectBeforeOrNew(const Scenario& s, const std::string& folder, const Files& before, bool newAllowed) {
    const Files after = snapshot(folder);
    const bool allNew = s.allNew(folder);
    bool allOld = true;
    for (const auto& name : s.outputs) {
        const auto was = before.find(name), is = after.find(name);
        allOld = allOld && (was == before.end() ? is == after.end() : is != after.end() && is->second == was->second);
    }
    if (newAllowed) {
        EXPECT_TRUE(allOld || allNew) << "outputs neither all as before nor all new";
    } else {
        EXPECT_TRUE(allOld) << (allNew ? "outputs all new" : "outputs neither all as before nor all new");
    }
    Files expected = before;
    for (const auto& name : s.outputs) {
        expected.erase(name);
        if (allOld && before.count(name)) expected[name] = before.at(name);
        if (!allOld && allNew) expected[name] = after.count(name) ? after.at(name) : "";
    }
    EXPECT_EQ(namesOf(after), namesOf(expected));
    for (const auto& [name, bytes] : expected) {
        if (after.count(name)) {
            EXPECT_TRUE(after.at(name) == bytes) << name << " changed";
        }
    }
}

}  // namespace crash
