// SPDX-License-Identifier: MIT
// File input, piece by piece or whole, and the owners of buffers and
// descriptors that the file layer shares. Outputs are written by atomic.hpp.
//
// These functions report what went wrong instead of ending the process, so
// that they can be tested directly; the aes class turns their results into
// the tools' fixed messages and exit statuses.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cipherfile {

// Owns a block from the C allocator.
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char, FreeDeleter>;

// Owns a file descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Closes now and reports the close's own result (a deferred write error
    // can show up only here).
    bool close() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd >= 0 && ::close(fd) == 0;
    }

private:
    int fd_;
};

namespace fileio_detail {

// Whether two looks saw one file: device and inode number, always both (a
// name or a path may lead to another file system, where the same number is
// another file).
inline bool sameFile(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A file opened through its name, proven to be the one looked at.
struct Reached {
    Fd fd;
    struct stat st {};  // the open file's status
    // 0, or why there is no descriptor: ELOOP for a symbolic link, EAGAIN
    // when the name held another file by the time it was opened, else the
    // errno of the open or of its status.
    int error = 0;
    explicit operator bool() const noexcept { return static_cast<bool>(fd); }
};

inline int openAtDirect(int dir, const char* name, int flags, mode_t mode) noexcept {
    return ::openat(dir, name, flags, mode);
}
inline int fstatDirect(int fd, struct stat* st) noexcept { return ::fstat(fd, st); }

// Opens what `name` in `dir` holds with `flags` (O_RDONLY, say), if it is
// the file that `seen` shows: never through a symbolic link, never waiting
// on a device or a pipe, never as a controlling terminal. The calls are
// the system's, or those of a caller's own layer in front of them.
template <auto OpenAt = openAtDirect, auto Fstat = fstatDirect>
Reached openLookedAt(int dir, const char* name, const struct stat& seen, int flags = O_RDONLY) noexcept {
    Reached r;
    r.fd = Fd(OpenAt(dir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
    if (!r.fd) r.error = errno;
    else if (Fstat(r.fd.get(), &r.st) != 0) r.error = errno;
    else if (!sameFile(r.st, seen)) r.error = EAGAIN;
    if (r.error) r.fd = Fd();
    return r;
}

}  // namespace fileio_detail

// Linux moves at most about 2 GiB per read or write call; larger requests
// are issued in pieces of this size.
constexpr std::size_t kIoPiece = std::size_t{1} << 30;

// Appends the bytes in lower-case hexadecimal.
inline void appendHex(std::string& out, const unsigned char* bytes, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
}

// From this size on, the memory handling below pays for its system calls.
constexpr std::size_t kLargeBuffer = std::size_t{1} << 20;

// Faults in the pages of a fresh buffer in one call, which costs far less
// than taking one page fault at a time while the buffer is filled. Only
// worth it for large buffers; a kernel without MADV_POPULATE_WRITE simply
// leaves the faults to happen later.
inline void prefault(void* buffer, std::size_t length) noexcept {
#ifdef MADV_POPULATE_WRITE
    if (length < kLargeBuffer) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(buffer) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(buffer) + length) & ~(page - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)buffer;
    (void)length;
#endif
}

struct ReadResult {
    enum Status { Ok, OpenFailed, NoLength, NoMemory, ShortRead, TooLarge };
    Status status = Ok;
    int error = 0;  // errno of an open failure
    Buffer data;    // the bytes, followed by one zero byte that is not counted
    std::uint64_t size = 0;
};

constexpr std::uint64_t kNoSizeLimit = UINT64_MAX;

// An input file, opened and sized, and read piece by piece from its start.
// A file delivers exactly the size that it reports (fewer bytes is a short
// read; bytes beyond it are not read), except a regular file whose size
// reads 0, which is read to its end: the kernel's own files report 0 and
// hold text.
class InputFile {
public:
    InputFile() = default;

    // How an input is opened. The open does not wait: a pipe without a
    // writer is refused like any other pipe, instead of blocking the run.
    static constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

    static InputFile open(const char* path) {
        Fd fd(::open(path, kOpenFlags));
        return adopt(std::move(fd), errno);
    }

    // The same for a name in a folder that the caller opened.
    static InputFile openAt(int dir, const char* name) {
        Fd fd(::openat(dir, name, kOpenFlags));
        return adopt(std::move(fd), errno);
    }

    // A file that the caller opened with kOpenFlags, which becomes the
    // input's: `fd`, or none when the open failed with `openError`.
    static InputFile adopt(Fd fd, int openError) {
        InputFile in;
        in.owned_ = std::move(fd);
        if (in.owned_) in.measure(in.owned_.get());
        else in.fail(ReadResult::OpenFailed, openError);
        return in;
    }

    // An open file that stays the caller's, read from its start.
    static InputFile of(int fd) {
        InputFile in;
        in.measure(fd);
        return in;
    }

    ReadResult::Status status() const noexcept { return status_; }
    int error() const noexcept { return error_; }
    bool sizeKnown() const noexcept { return sizeKnown_; }
    std::uint64_t size() const noexcept { return size_; }
    std::uint64_t delivered() const noexcept { return delivered_; }
    // The file's mode, inode and group as opened (0 before).
    mode_t mode() const noexcept { return mode_; }
    ino_t inode() const noexcept { return inode_; }
    dev_t device() const noexcept { return device_; }
    gid_t group() const noexcept { return group_; }

    // Whether the input is a regular file of a known size, whose bytes
    // may be counted without reading them.
    bool regular() const noexcept { return sizeKnown_ && S_ISREG(mode_); }

    // Reads the `n` bytes at `offset`, wherever reading has got to; false,
    // with status() ShortRead, when fewer are there (the file shrank) or
    // the read fails.
    bool readAt(std::uint64_t offset, unsigned char* into, std::size_t n) {
        std::size_t done = 0;
        while (done < n) {
            const ssize_t got = ::pread(fd_, into + done, n - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                status_ = ReadResult::ShortRead;
                return false;
            }
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

    // Reads up to `max` bytes into `into`; 0 at the end, and after a failure,
    // which status() then tells.
    std::size_t read(unsigned char* into, std::size_t max) {
        if (status_ != ReadResult::Ok) return 0;
        std::size_t want = std::min(max, kIoPiece);
        if (sizeKnown_) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, size_ - delivered_));
        if (want == 0) return 0;
        for (;;) {
            const ssize_t n = ::read(fd_, into, want);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || (n == 0 && sizeKnown_)) {
                status_ = ReadResult::ShortRead;
                return 0;
            }
            delivered_ += static_cast<std::uint64_t>(n);
            return static_cast<std::size_t>(n);
        }
    }

private:
    void fail(ReadResult::Status status, int error) {
        status_ = status;
        error_ = error;
    }

    void measure(int fd) {
        fd_ = fd;
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            fail(ReadResult::NoLength, errno);
            return;
        }
        mode_ = st.st_mode;
        inode_ = st.st_ino;
        device_ = st.st_dev;
        group_ = st.st_gid;
        if (S_ISDIR(st.st_mode)) {
            fail(ReadResult::OpenFailed, EISDIR);
            return;
        }
        off_t length = st.st_size;
        if (!S_ISREG(st.st_mode) || ::lseek(fd, 0, SEEK_CUR) != 0) {
            // Devices report their length only through seeking; pipes and
            // sockets have none.
            length = ::lseek(fd, 0, SEEK_END);
            if (length < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
                fail(ReadResult::NoLength, errno);
                return;
            }
        }
        size_ = static_cast<std::uint64_t>(length);
        sizeKnown_ = size_ != 0 || !S_ISREG(st.st_mode);
    }

    Fd owned_;
    int fd_ = -1;
    ReadResult::Status status_ = ReadResult::Ok;
    int error_ = 0;
    bool sizeKnown_ = true;
    std::uint64_t size_ = 0;
    std::uint64_t delivered_ = 0;
    mode_t mode_ = 0;
    ino_t inode_ = 0;
    dev_t device_ = 0;
    gid_t group_ = 0;
};

namespace fileio_detail {

// Grows a buffer to `capacity` bytes plus the spare zero byte.
inline bool grow(Buffer& data, std::size_t capacity) {
    auto* grown = static_cast<unsigned char*>(std::realloc(data.get(), capacity + 1));
    if (!grown) return false;
    static_cast<void>(data.release());
    data.reset(grown);
    return true;
}

}  // namespace fileio_detail

// Reads a whole input into one new buffer. A file longer than `limit` is
// refused, unread when its size tells.
inline ReadResult readWholeFile(InputFile& in, std::uint64_t limit = kNoSizeLimit) {
    ReadResult r;
    std::size_t got = 0;
    // What was read of a file that is refused is wiped too: it may be a key.
    auto fail = [&r, &got](ReadResult::Status status, int error = 0) {
        r.status = status;
        r.error = error;
        if (r.data) OPENSSL_cleanse(r.data.get(), got);
        r.data.reset();
        return std::move(r);
    };
    if (in.status() != ReadResult::Ok) return fail(in.status(), in.error());
    if (in.sizeKnown() && in.size() > limit) return fail(ReadResult::TooLarge);
    if (in.size() >= SIZE_MAX) return fail(ReadResult::NoMemory);
    std::size_t capacity = in.sizeKnown() ? static_cast<std::size_t>(in.size()) : std::size_t{1} << 16;
    if (!fileio_detail::grow(r.data, capacity)) return fail(ReadResult::NoMemory);
    prefault(r.data.get(), capacity);
    for (;;) {
        if (got == capacity && !in.sizeKnown()) {
            if (capacity > SIZE_MAX / 2 - 1 || !fileio_detail::grow(r.data, capacity * 2))
                return fail(ReadResult::NoMemory);
            capacity *= 2;
        }
        const std::size_t n = in.read(r.data.get() + got, capacity - got);
        if (in.status() != ReadResult::Ok) return fail(in.status(), in.error());
        if (n == 0) break;
        got += n;
        if (got > limit) return fail(ReadResult::TooLarge);
    }
    r.data.get()[got] = 0;
    r.size = got;
    return r;
}

// Reads a whole open file from its start.
inline ReadResult readWholeFile(int fd, std::uint64_t limit = kNoSizeLimit) {
    InputFile in = InputFile::of(fd);
    return readWholeFile(in, limit);
}

// Opens and reads a whole file.
inline ReadResult readWholeFile(const char* path, std::uint64_t limit = kNoSizeLimit) {
    InputFile in = InputFile::open(path);
    return readWholeFile(in, limit);
}

}  // namespace cipherfile
