// SPDX-License-Identifier: MIT
// Helpers shared by the tests: a scratch folder, whole-file helpers and a
// runner that starts a program and captures what it prints.
#pragma once

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

// A fresh folder under the system's temporary folder, removed with its
// content when the test ends.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/cipherfile-test-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() { removeTree(path_); }

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // Names in the folder, sorted.
    std::vector<std::string> entries() const { return listFolder(path_); }

    static std::vector<std::string> listFolder(const std::string& folder) {
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(folder.c_str())) {
            while (dirent* e = ::readdir(dir)) {
                const std::string name = e->d_name;
                if (name != "." && name != "..") names.push_back(name);
            }
            ::closedir(dir);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    static void removeTree(const std::string& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return;
        if (S_ISDIR(st.st_mode)) {
            ::chmod(path.c_str(), 0700);
            for (const auto& name : listFolder(path)) removeTree(path + "/" + name);
            ::rmdir(path.c_str());
        } else {
            ::unlink(path.c_str());
        }
    }

    std::string path_;
};

// Read in blocks, not byte by byte: the fault tests read files of a few
// MiB after every one of thousands of runs, in the sanitizer build too.
inline std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    // In bulk: byte by byte takes seconds for a few MiB in the Debug build.
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t permissionBits(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
    return st.st_mode & 07777;
}

inline std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The AES-256-CBC reference vectors: four plaintext blocks and their
// ciphertext, which ends in the block that PKCS#7 padding adds.
struct ReferenceVectors {
    std::string key;     // 32 bytes
    std::string iv;      // 16 bytes
    std::string plain;   // 64 bytes
    std::string cipher;  // 80 bytes
};

inline ReferenceVectors referenceVectors(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::map<std::string, std::string> v;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string label, hex;
        fields >> label >> hex;
        v[label] = fromHex(hex);
    }
    return {v["KEY"], v["IV"], v["PLAINTEXT-1"] + v["PLAINTEXT-2"] + v["PLAINTEXT-3"] + v["PLAINTEXT-4"],
            v["CIPHERTEXT-1"] + v["CIPHERTEXT-2"] + v["CIPHERTEXT-3"] + v["CIPHERTEXT-4"] + v["PADDING-BLOCK"]};
}

// Deterministic bytes of every value, for test inputs.
inline std::string patternBytes(std::size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 12345u;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or 128 + signal
    int signal = 0;   // the signal that ended the program, or 0 if it exited
};

struct RunOptions {
    std::string cwd;                        // working folder of the program
    std::function<void()> beforeExec;       // runs in the child, e.g. to set a limit
    // Variables set in the program's environment, over those it inherits
    // from the tests (whose own environment stays as it is).
    std::map<std::string, std::string> environment;
};

// A program started with its standard input closed to /dev/null and its
// standard output and standard error captured in files. If it has not been
// waited for when this goes away, it is killed and reaped.
class Started {
public:
    Started(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {}) {
        outFd_ = ::mkstemp(outName_);
        errFd_ = ::mkstemp(errName_);
        if (outFd_ < 0 || errFd_ < 0) {
            release();
            throw std::runtime_error("mkstemp failed");
        }

        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);

        // Built before the fork: the child only calls exec with it.
        std::vector<std::string> env;
        std::vector<char*> cenv;
        if (!options.environment.empty()) {
            for (char** e = environ; *e; ++e) {
                const std::string entry = *e;
                if (options.environment.count(entry.substr(0, entry.find('='))) == 0) env.push_back(entry);
            }
            for (const auto& [name, value] : options.environment) env.push_back(name + "=" + value);
            for (auto& e : env) cenv.push_back(e.data());
            cenv.push_back(nullptr);
        }

        pid_ = ::fork();
        if (pid_ < 0) {
            release();
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            const int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(outFd_, 1);
            ::dup2(errFd_, 2);
            if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
            if (options.beforeExec) options.beforeExec();
            // Nothing else of the tests' process, nor of whatever started
            // them, reaches the program: the descriptors it has are the
            // same wherever the suite runs.
            ::close_range(3, ~0U, 0);
            if (cenv.empty())
                ::execv(program.c_str(), cargv.data());
            else
                ::execve(program.c_str(), cargv.data(), cenv.data());
            ::_exit(127);
        }
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    ~Started() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            reap(0);
        }
        release();
    }

    pid_t pid() const { return pid_; }

    // Whether the program has ended, without waiting for it.
    bool ended() { return reaped_ || reap(WNOHANG); }

    // What the program has written to standard error so far: read from the
    // file that takes it, since the programs' own /proc entries are root's
    // (they make themselves undumpable).
    std::string errSoFar() const { return readBytes(errName_); }

    // Waits for the program to end and gives what it printed and its exit
    // status (or 128 + the signal that ended it).
    RunResult wait() {
        while (!reaped_) reap(0);
        RunResult r;
        r.out = readBytes(outName_);
        r.err = readBytes(errName_);
        r.status = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
        r.signal = WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
        return r;
    }

private:
    bool reap(int flags) {
        const pid_t got = ::waitpid(pid_, &status_, flags);
        if (got == pid_ || (got < 0 && errno != EINTR)) reaped_ = true;
        return reaped_;
    }

    void release() {
        for (int* fd : {&outFd_, &errFd_})
            if (*fd >= 0) ::close(*fd);
        outFd_ = errFd_ = -1;
        ::unlink(outName_);
        ::unlink(errName_);
    }

    char outName_[32] = "/tmp/cipherfile-out-XXXXXX";
    char errName_[32] = "/tmp/cipherfile-err-XXXXXX";
    int outFd_ = -1;
    int errFd_ = -1;
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

// Runs a program with the given arguments, standard input closed to
// /dev/null, and captures its standard output and standard error.
inline RunResult run(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options = {}) {
    return Started(program, args, options).wait();
}

// In the child: files may not grow past `bytes`. With `ignoreSignal`, a write
// past the limit fails with EFBIG instead of killing the process; without,
// the program must see to that itself, as a shell's `ulimit -f` leaves it.
inline std::function<void()> fileSizeLimit(rlim_t bytes, bool ignoreSignal = true) {
    return [bytes, ignoreSignal] {
        ::signal(SIGXFSZ, ignoreSignal ? SIG_IGN : SIG_DFL);
        rlimit limit{bytes, bytes};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    };
}

// Runs in the child: room for only `more` descriptors besides the three
// standard ones.
inline std::function<void()> descriptorsLeft(rlim_t more) {
    return [more] {
        // The child keeps only its standard descriptors.
        const rlim_t count = 3 + more;
        rlimit limit{count, count};
        ::setrlimit(RLIMIT_NOFILE, &limit);
    };
}

}  // namespace testing_support
