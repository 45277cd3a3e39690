// Whole-file input, and the owners of buffers and descriptors that the file
// layer shares. Outputs are written by staging.hpp.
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

namespace fileio_detail {

// Reads exactly `size` bytes; fewer (an end of file or an error first) is a
// short read.
inline void readKnownSize(int fd, std::uint64_t size, ReadResult& r) {
    r.data.reset(static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(size) + 1)));
    if (!r.data) {
        r.status = ReadResult::NoMemory;
        return;
    }
    prefault(r.data.get(), static_cast<std::size_t>(size));
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, r.data.get() + got, std::min<std::size_t>(size - got, kIoPiece));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            r.status = ReadResult::ShortRead;
            return;
        }
        got += static_cast<std::size_t>(n);
    }
    r.data.get()[got] = 0;
    r.size = size;
}

// Reads up to the end of file, for files whose size says nothing (the
// kernel's own files report 0 and hold text).
inline void readToEnd(int fd, std::uint64_t limit, ReadResult& r) {
    std::size_t capacity = std::size_t{1} << 16;
    std::size_t got = 0;
    r.data.reset(static_cast<unsigned char*>(std::malloc(capacity + 1)));
    for (;;) {
        if (!r.data) {
            r.status = ReadResult::NoMemory;
            return;
        }
        if (got == capacity) {
            if (capacity > SIZE_MAX / 2 - 1) {
                r.status = ReadResult::NoMemory;
                return;
            }
            capacity *= 2;
            auto* grown = static_cast<unsigned char*>(std::realloc(r.data.get(), capacity + 1));
            if (!grown) {
                r.status = ReadResult::NoMemory;
                return;
            }
            static_cast<void>(r.data.release());
            r.data.reset(grown);
        }
        const ssize_t n = ::read(fd, r.data.get() + got, std::min(capacity - got, kIoPiece));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r.status = ReadResult::ShortRead;
            return;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
        if (got > limit) {
            r.status = ReadResult::TooLarge;
            return;
        }
    }
    r.data.get()[got] = 0;
    r.size = got;
}

}  // namespace fileio_detail

// Reads a whole open file from its start into one new buffer. A file longer
// than `limit` is refused without being read.
inline ReadResult readWholeFile(int fd, std::uint64_t limit = kNoSizeLimit) {
    ReadResult r;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        r.status = ReadResult::NoLength;
        return r;
    }
    if (S_ISDIR(st.st_mode)) {
        r.status = ReadResult::OpenFailed;
        r.error = EISDIR;
        return r;
    }
    off_t length = st.st_size;
    if (!S_ISREG(st.st_mode) || ::lseek(fd, 0, SEEK_CUR) != 0) {
        // Devices report their length only through seeking; pipes and
        // sockets have none.
        length = ::lseek(fd, 0, SEEK_END);
        if (length < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
            r.status = ReadResult::NoLength;
            return r;
        }
    }
    const auto size = static_cast<std::uint64_t>(length);
    if (size > limit) {
        r.status = ReadResult::TooLarge;
        return r;
    }
    if (size >= SIZE_MAX) {
        r.status = ReadResult::NoMemory;
        return r;
    }
    if (size == 0 && S_ISREG(st.st_mode))
        fileio_detail::readToEnd(fd, limit, r);
    else
        fileio_detail::readKnownSize(fd, size, r);
    return r;
}

// Opens and reads a whole file. The open does not wait: a pipe without a
// writer is refused like any other pipe, instead of blocking the run.
inline ReadResult readWholeFile(const char* path, std::uint64_t limit = kNoSizeLimit) {
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        ReadResult r;
        r.status = ReadResult::OpenFailed;
        r.error = errno;
        return r;
    }
    return readWholeFile(fd.get(), limit);
}

}  // namespace cipherfile
