// SPDX-License-Identifier: MIT
// A program for the fault library's own tests: runs the file calls named on
// its command line, in its working folder, and prints one line per call
// with what the call returned (and the errno name when it failed).
//
// Each argument is one step, "name" or "name:argument[:argument]":
//   create:F open:F open64:F openat:F openat64:F tmpfile
//   open_2:F open64_2:F openat_2:F openat64_2:F
//       open a file (create: O_CREAT|O_EXCL, mode 0640; tmpfile: O_TMPFILE
//       in ".", mode 0604; the _2 forms call the entry points that
//       _FORTIFY_SOURCE builds use); it becomes the current descriptor
//   write:TEXT read:N pread:N:OFF pread64:N:OFF lseek:OFF lseek64:OFF
//   read_chk:N pread_chk:N:OFF pread64_chk:N:OFF
//   fstat fstat64 fstatat:F fstatat64:F fchmod:OCTAL flock ftruncate:N
//   ftruncate64:N fsync fdatasync syncfs sync_file_range:OFF:N close
//       on the current descriptor (fstatat on F)
//   fdopen      whether the descriptor that the last close closed is open
//   linkat:F    links the current (O_TMPFILE) descriptor as F
//   rename:A:B renameat:A:B renameat2:A:B unlinkat:F faccessat:F getrandom:N
//   getentropy:N
//   fsetxattr:VALUE fgetxattr     the attribute user.probe of the current
//   getxattr:F lgetxattr:F        descriptor, or of F: the size, and the value
//   block unblock   block or unblock SIGINT and SIGTERM
//   sleep:MS    nanosleep for MS milliseconds
//   clock       the milliseconds of the monotonic clock since the probe began
//   atomic:F:TEXT   the library's writeFileAtomically of TEXT to F: "atomic 0",
//                   or "atomic -1 ERRNO"
//   malloc:N calloc:N:M realloc:N
//       allocate (realloc resizes the block of the last allocation that
//       succeeded); "NAME ok", or "NAME null ERRNO"
//
// Its output goes through stdio, whose writes libc makes internally: they
// are neither counted nor failed by the fault library. Between the steps it
// allocates nothing (its output buffer is its own, each step is cut up in
// place), so the allocations that a run counts beyond those of a run
// without steps are those of its allocation steps.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include "cipherfile/atomic.hpp"

// libc's fortified entry points, which its headers declare only for
// _FORTIFY_SOURCE builds.
extern "C" {
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dir, const char* path, int flags);
int __openat64_2(int dir, const char* path, int flags);
ssize_t __read_chk(int fd, void* buffer, size_t count, size_t size);
ssize_t __pread_chk(int fd, void* buffer, size_t count, off_t offset, size_t size);
ssize_t __pread64_chk(int fd, void* buffer, size_t count, off64_t offset, size_t size);
}

namespace {

// A step cut at its colons where it stands.
struct Step {
    static constexpr std::size_t kMaxParts = 4;
    const char* part[kMaxParts] = {};
    std::size_t parts = 0;

    explicit Step(char* text) {
        part[parts++] = text;
        for (char* c = text; *c; ++c)
            if (*c == ':' && parts < kMaxParts) {
                *c = '\0';
                part[parts++] = c + 1;
            }
    }
};

const char* errorName() {
    const char* error = ::strerrorname_np(errno);
    return error ? error : "?";
}

// "NAME RESULT", or "NAME -1 ERRNO" for a failure.
void report(std::string_view name, long long result, const std::string& extra = "") {
    const int length = static_cast<int>(name.size());
    if (result < 0)
        std::printf("%.*s %lld %s\n", length, name.data(), result, errorName());
    else
        std::printf("%.*s %lld%s\n", length, name.data(), result, extra.c_str());
}

// Descriptors and blocks print as "ok": their numbers say nothing.
void reportOpen(std::string_view name, int fd) {
    if (fd < 0)
        report(name, fd);
    else
        std::printf("%.*s ok\n", static_cast<int>(name.size()), name.data());
}

void* block = nullptr;  // the last block allocated, kept so that no allocation is left out

void reportBlock(std::string_view name, void* allocated) {
    const int length = static_cast<int>(name.size());
    if (!allocated) {
        std::printf("%.*s null %s\n", length, name.data(), errorName());
        return;
    }
    std::printf("%.*s ok\n", length, name.data());
    if (name != "realloc") std::free(block);
    block = allocated;
}

void blockSignals(int how) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigprocmask(how, &set, nullptr);
    std::printf("%s 0\n", how == SIG_BLOCK ? "block" : "unblock");
}

long long monotonicMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

int main(int argc, char** argv) {
    static char output[1 << 16];
    std::setvbuf(stdout, output, _IOFBF, sizeof output);
    const long long began = monotonicMilliseconds();
    ::umask(022);
    int fd = -1;
    int lastClosed = -1;
    for (int i = 1; i < argc; ++i) {
        const Step p(argv[i]);
        const std::string_view op = p.part[0];
        const auto arg = [&](std::size_t k) -> const char* {
            if (p.parts <= k) {
                std::fprintf(stderr, "probe: %s needs %zu argument(s)\n", p.part[0], k);
                std::exit(2);
            }
            return p.part[k];
        };
        const auto number = [&](std::size_t k) { return std::strtoll(arg(k), nullptr, 0); };
        const auto opened = [&](int result) {
            reportOpen(op, result);
            if (result >= 0) fd = result;
        };
        // The size is read once the call has filled it in.
        const auto reportStat = [&](int result, const auto& st) {
            report(op, result, " size=" + std::to_string(st.st_size));
        };
        if (op == "create") {
            opened(::open(arg(1), O_RDWR | O_CREAT | O_EXCL, 0640));
        } else if (op == "open") {
            opened(::open(arg(1), O_RDWR));
        } else if (op == "open64") {
            opened(::open64(arg(1), O_RDWR));
        } else if (op == "openat") {
            opened(::openat(AT_FDCWD, arg(1), O_RDWR));
        } else if (op == "openat64") {
            opened(::openat64(AT_FDCWD, arg(1), O_RDWR));
        } else if (op == "open_2") {
            opened(::__open_2(arg(1), O_RDWR));
        } else if (op == "open64_2") {
            opened(::__open64_2(arg(1), O_RDWR));
        } else if (op == "openat_2") {
            opened(::__openat_2(AT_FDCWD, arg(1), O_RDWR));
        } else if (op == "openat64_2") {
            opened(::__openat64_2(AT_FDCWD, arg(1), O_RDWR));
        } else if (op == "tmpfile") {
            opened(::openat(AT_FDCWD, ".", O_TMPFILE | O_RDWR, 0604));
        } else if (op == "write") {
            report(op, ::write(fd, arg(1), std::strlen(arg(1))));
        } else if (op == "read" || op == "pread" || op == "pread64" || op == "read_chk" || op == "pread_chk" ||
                   op == "pread64_chk") {
            std::string buffer(static_cast<std::size_t>(number(1)), '\0');
            char* const b = buffer.data();
            const std::size_t size = buffer.size();
            const ssize_t n = op == "read"          ? ::read(fd, b, size)
                              : op == "pread"       ? ::pread(fd, b, size, number(2))
                              : op == "pread64"     ? ::pread64(fd, b, size, number(2))
                              : op == "read_chk"    ? ::__read_chk(fd, b, size, size)
                              : op == "pread_chk"   ? ::__pread_chk(fd, b, size, number(2), size)
                                                    : ::__pread64_chk(fd, b, size, number(2), size);
            report(op, n, " [" + buffer.substr(0, n > 0 ? static_cast<std::size_t>(n) : 0) + "]");
        } else if (op == "lseek") {
            report(op, ::lseek(fd, number(1), SEEK_SET));
        } else if (op == "lseek64") {
            report(op, ::lseek64(fd, number(1), SEEK_SET));
        } else if (op == "fstat") {
            struct stat st {};
            reportStat(::fstat(fd, &st), st);
        } else if (op == "fstat64") {
            struct stat64 st {};
            reportStat(::fstat64(fd, &st), st);
        } else if (op == "fstatat") {
            struct stat st {};
            reportStat(::fstatat(AT_FDCWD, arg(1), &st, 0), st);
        } else if (op == "fstatat64") {
            struct stat64 st {};
            reportStat(::fstatat64(AT_FDCWD, arg(1), &st, 0), st);
        } else if (op == "fchmod") {
            report(op, ::fchmod(fd, static_cast<mode_t>(std::strtol(arg(1), nullptr, 8))));
        } else if (op == "flock") {
            report(op, ::flock(fd, LOCK_EX));
        } else if (op == "ftruncate") {
            report(op, ::ftruncate(fd, number(1)));
        } else if (op == "ftruncate64") {
            report(op, ::ftruncate64(fd, number(1)));
        } else if (op == "fsync") {
            report(op, ::fsync(fd));
        } else if (op == "fdatasync") {
            report(op, ::fdatasync(fd));
        } else if (op == "syncfs") {
            report(op, ::syncfs(fd));
        } else if (op == "sync_file_range") {
            report(op, ::sync_file_range(fd, number(1), number(2), SYNC_FILE_RANGE_WRITE));
        } else if (op == "malloc") {
            reportBlock(op, std::malloc(static_cast<std::size_t>(number(1))));
        } else if (op == "calloc") {
            reportBlock(op, std::calloc(static_cast<std::size_t>(number(1)), static_cast<std::size_t>(number(2))));
        } else if (op == "realloc") {
            reportBlock(op, std::realloc(block, static_cast<std::size_t>(number(1))));
        } else if (op == "close") {
            report(op, ::close(fd));
            lastClosed = fd;
            fd = -1;
        } else if (op == "fdopen") {
            std::printf("fdopen %s\n", ::fcntl(lastClosed, F_GETFD) >= 0 ? "yes" : "no");
        } else if (op == "linkat") {
            const std::string self = "/proc/self/fd/" + std::to_string(fd);
            report(op, ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, arg(1), AT_SYMLINK_FOLLOW));
        } else if (op == "rename") {
            report(op, ::rename(arg(1), arg(2)));
        } else if (op == "renameat") {
            report(op, ::renameat(AT_FDCWD, arg(1), AT_FDCWD, arg(2)));
        } else if (op == "renameat2") {
            report(op, ::renameat2(AT_FDCWD, arg(1), AT_FDCWD, arg(2), RENAME_NOREPLACE));
        } else if (op == "unlinkat") {
            report(op, ::unlinkat(AT_FDCWD, arg(1), 0));
        } else if (op == "faccessat") {
            report(op, ::faccessat(AT_FDCWD, arg(1), F_OK, 0));
        } else if (op == "getrandom") {
            std::vector<unsigned char> buffer(static_cast<std::size_t>(number(1)));
            report(op, ::getrandom(buffer.data(), buffer.size(), 0));
        } else if (op == "getentropy") {
            std::vector<unsigned char> buffer(static_cast<std::size_t>(number(1)));
            report(op, ::getentropy(buffer.data(), buffer.size()));
        } else if (op == "fsetxattr") {
            report(op, ::fsetxattr(fd, "user.probe", arg(1), std::strlen(arg(1)), 0));
        } else if (op == "fgetxattr" || op == "getxattr" || op == "lgetxattr") {
            char value[64] = {};
            const ssize_t n = op == "fgetxattr" ? ::fgetxattr(fd, "user.probe", value, sizeof value - 1)
                              : op == "getxattr" ? ::getxattr(arg(1), "user.probe", value, sizeof value - 1)
                                                 : ::lgetxattr(arg(1), "user.probe", value, sizeof value - 1);
            report(op, n, std::string(" [") + value + "]");
        } else if (op == "sleep") {
            const long long ms = number(1);
            const timespec step{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
            report(op, ::nanosleep(&step, nullptr));
        } else if (op == "clock") {
            report(op, monotonicMilliseconds() - began);
        } else if (op == "atomic") {
            const cipherfile::WriteResult r = cipherfile::writeFileAtomically(
                arg(1), reinterpret_cast<const unsigned char*>(arg(2)), std::strlen(arg(2)));
            errno = r.error;
            report(op, r ? 0 : -1);
        } else if (op == "block") {
            blockSignals(SIG_BLOCK);
        } else if (op == "unblock") {
            std::fflush(stdout);  // what came before is kept if the signal kills
            blockSignals(SIG_UNBLOCK);
        } else {
            std::fprintf(stderr, "probe: unknown step %s\n", p.part[0]);
            return 2;
        }
    }
    return 0;
}
