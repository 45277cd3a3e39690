// Whole-file input and atomic whole-file output.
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
#include <sys/random.h>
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
    enum Status { Ok, OpenFailed, NoLength, NoMemory, ShortRead };
    Status status = Ok;
    int error = 0;  // errno of an open failure
    Buffer data;
    std::uint64_t size = 0;
};

// Reads a whole file into one new buffer of exactly its length (at least one
// byte is allocated, so that an empty file still hands back a buffer).
inline ReadResult readWholeFile(const char* path) {
    ReadResult r;
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        r.status = ReadResult::OpenFailed;
        r.error = errno;
        return r;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        r.status = ReadResult::NoLength;
        return r;
    }
    if (S_ISDIR(st.st_mode)) {
        r.status = ReadResult::OpenFailed;
        r.error = EISDIR;
        return r;
    }
    off_t length = st.st_size;
    if (!S_ISREG(st.st_mode)) {
        // Devices report their length only through seeking; pipes and
        // sockets have none.
        length = ::lseek(fd.get(), 0, SEEK_END);
        if (length < 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0) {
            r.status = ReadResult::NoLength;
            return r;
        }
    }
    const auto size = static_cast<std::uint64_t>(length);
    if (size > SIZE_MAX) {
        r.status = ReadResult::NoMemory;
        return r;
    }
    r.data.reset(static_cast<unsigned char*>(std::malloc(size ? static_cast<std::size_t>(size) : 1)));
    if (!r.data) {
        r.status = ReadResult::NoMemory;
        return r;
    }
    prefault(r.data.get(), static_cast<std::size_t>(size));
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd.get(), r.data.get() + got, std::min<std::size_t>(size - got, kIoPiece));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            r.status = ReadResult::ShortRead;
            return r;
        }
        got += static_cast<std::size_t>(n);
    }
    r.size = size;
    return r;
}

struct WriteResult {
    enum Status { Ok, OpenFailed, WriteFailed };
    Status status = Ok;
    int error = 0;  // errno of the failing call
};

namespace fileio_detail {

// The permission bits that creating a file with fopen(..., "wb") gives.
inline mode_t creationMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

inline std::string temporaryName() {
    unsigned char random[6] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        static unsigned counter = 0;
        const unsigned long long fallback = (static_cast<unsigned long long>(::getpid()) << 16) ^ ++counter;
        for (std::size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<unsigned char>(fallback >> (8 * i));
    }
    std::string name = ".cipherfile-";
    appendHex(name, random, sizeof random);
    return name;
}

inline bool writeAll(int fd, const unsigned char* data, std::size_t length, int& error) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd, data + done, std::min(length - done, kIoPiece));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace fileio_detail

// How the replaced or new file's permission bits are chosen.
enum class Permissions {
    LikeFopen,    // a new file as fopen "wb" creates it; a replaced file keeps its bits
    OwnerOnly,    // always 0600, whatever the umask: for key files
};

// Writes the bytes into a new temporary file in the target's folder and
// renames it over the target only after everything is written and the file
// is closed without error. On failure the temporary file is removed and the
// target is left as it was (or absent).
inline WriteResult writeFileAtomically(const std::string& path, const unsigned char* data, std::size_t length,
                                       Permissions permissions = Permissions::LikeFopen) {
    using namespace fileio_detail;
    WriteResult r;
    auto fail = [&r](WriteResult::Status status, int error) {
        r.status = status;
        r.error = error;
        return r;
    };

    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) return fail(WriteResult::OpenFailed, EISDIR);

    Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(WriteResult::OpenFailed, errno);

    // Opening the target for writing (without truncating it) refuses exactly
    // what fopen "wb" would refuse: a folder, a read-only file, and so on.
    mode_t mode = 0600;
    if (permissions == Permissions::LikeFopen) mode = creationMode();
    {
        Fd existing(::openat(dir.get(), name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (existing) {
            struct stat st {};
            if (permissions == Permissions::LikeFopen && ::fstat(existing.get(), &st) == 0) mode = st.st_mode & 07777;
            // The old content stays on disk until the rename; its cached
            // pages are dropped now so that the new file's page cache can
            // take their memory instead of fresh memory.
            if (length >= kLargeBuffer) ::posix_fadvise(existing.get(), 0, 0, POSIX_FADV_DONTNEED);
        } else if (errno != ENOENT) {
            return fail(WriteResult::OpenFailed, errno);
        }
    }

    std::string temporary;
    Fd out;
    for (int attempt = 0; attempt < 100 && !out; ++attempt) {
        temporary = temporaryName();
        out = Fd(::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!out && errno != EEXIST) break;
    }
    if (!out) return fail(WriteResult::OpenFailed, errno);

    int error = 0;
    bool ok = writeAll(out.get(), data, length, error);
    if (ok) ::fchmod(out.get(), mode);  // best effort: the file stays 0600 otherwise
    if (!out.close() && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlinkat(dir.get(), temporary.c_str(), 0);
        return fail(WriteResult::WriteFailed, error);
    }
    return r;
}

}  // namespace cipherfile
