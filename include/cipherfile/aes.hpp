// SPDX-License-Identifier: MIT
// aes: the base of both cipher engines. It holds the key material, the
// input path and the output extension, and does whole-file input and output,
// the output naming, the key display and the key file.
#pragma once

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "cipherfile/atomic.hpp"
#include "cipherfile/fileio.hpp"
#include "cipherfile/keyfile.hpp"
#include "cipherfile/naming.hpp"

namespace cipherfile {

// The size in bytes of the key buffer and of the IV buffer, not the cipher's
// block size: AES-256 takes a 32-byte key, and its block, and so the IV it
// uses, is 16 bytes. The IV buffer has 32 all the same, as the key file
// holds: all 32 are drawn, copied and stored alike, and the cipher reads the
// first 16.
constexpr std::size_t kBlockSize = 32;

// Library failures that have no message end the process with status -1.
[[noreturn]] inline void abortSilently() { std::exit(-1); }

// The tools need only libcrypto's built-in default provider; reading the
// system's openssl.cnf would be most of what a run on a small file costs.
// Once libcrypto is initialised (by an earlier call of any program that
// embeds the library), this changes nothing.
inline void initialiseCrypto() {
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) abortSilently();
}

// A new 32-byte block from the C allocator; the process ends if none is left.
inline unsigned char* allocateBlock() {
    auto* block = static_cast<unsigned char*>(std::malloc(kBlockSize));
    if (!block) abortSilently();
    return block;
}

// Wipes a key or IV block and hands it to `release` (the C release call
// unless a test watches what is released).
inline void releaseBlock(unsigned char* block, void (*release)(void*) = std::free) noexcept {
    if (!block) return;
    OPENSSL_cleanse(block, kBlockSize);
    release(block);
}

// Owns a copy handed out by getAesKey or getAesIV: wiped when released.
struct BlockDeleter {
    void operator()(unsigned char* block) const noexcept { releaseBlock(block); }
};
using SecretBlock = std::unique_ptr<unsigned char, BlockDeleter>;

// The key display: "aesKey : " and the first 16 bytes of the SHA-256 digest
// of the key in lower-case hexadecimal. Equal keys give equal displays; the
// key itself is never shown.
inline std::string keyDisplay(const unsigned char* key) {
    // The one-shot SHA256 spares the run the set-up of libcrypto's digest
    // fetching, a noticeable part of the start-up.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(key, kBlockSize, digest);
    std::string display = "aesKey : ";
    appendHex(display, digest, 16);
    return display;
}

class aes;

namespace aes_detail {
// The key and IV of a key file into the engine (importKey's last step); a
// key file that could not be read ends the process with status 1 and its
// message, and changes nothing. Defined after aes.
inline void loadKeyFile(aes& engine, const KeyFileContent& content);
}  // namespace aes_detail

class aes {
protected:
    unsigned char* aesKey = nullptr;
    unsigned char* aesIV = nullptr;

private:
    std::string filename;
    std::string extension = ".new";

public:
    aes() = default;

    explicit aes(std::string _filename) : filename(std::move(_filename)) {
        initialiseCrypto();
        aesKey = allocateBlock();
        aesIV = allocateBlock();
    }

    // A member-wise copy would share the key blocks; engines copy through
    // clone instead.
    aes(const aes&) = delete;
    aes& operator=(const aes&) = delete;

    virtual ~aes() { clear_all(); }

protected:
    aes& clone(const aes& _e) {
        filename = _e.filename;
        setAesKey(_e.aesKey);
        setAesIV(_e.aesIV);
        return *this;
    }

    // Fills the key, then the IV, with fresh random bytes.
    void init_all() {
        if (!aesKey || !aesIV) abortSilently();
        if (RAND_bytes(aesKey, static_cast<int>(kBlockSize)) != 1) abortSilently();
        if (RAND_bytes(aesIV, static_cast<int>(kBlockSize)) != 1) abortSilently();
    }

public:
    std::int64_t readFile(unsigned char** file) const { return readFile(file, filename.c_str()); }

    static std::int64_t readFile(unsigned char** file, const char* filename) {
        return exitOnReadFailure(readWholeFile(filename), file);
    }

    // The input opened and sized as readFile does it, with the same
    // messages, to be read piece by piece.
    InputFile openFile() const { return openFile(filename.c_str()); }

    static InputFile openFile(const char* filename) {
        InputFile in = InputFile::open(filename);
        exitOnOpenFailure(in);
        return in;
    }

    // A file that is already open, read from its start.
    static InputFile openFile(const Fd& fd) {
        InputFile in = InputFile::of(fd.get());
        exitOnOpenFailure(in);
        return in;
    }

private:
    // Every name derives from the stored input path, which stays as given.
    std::string getFilePath() const { return stemOf(filename); }

    std::string generateNewFilename() const { return getFilePath() + extension; }

    // The key file's name beside the input: the stem plus ".key", ending the
    // process if the name holds a file that a key file may not replace
    // (see keyfile_detail::keyFileMayGo).
    std::string keyFileName() const {
        const std::string name = getFilePath() + ".key";
        struct stat input {};
        if (::stat(filename.c_str(), &input) != 0) input = {};
        const PathParts parts = splitPath(name);
        const Fd folder(::open(parts.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder) exitOnRefusal(keyfile_detail::keyFileMayGo(folder.get(), parts.name.c_str(), input));
        return name;
    }

public:
    // Ends the process with "Failed to open file:" and the reason, unless
    // `error` is 0.
    static void exitOnRefusal(int error) {
        if (error == 0) return;
        std::fprintf(stderr, "Failed to open file: %s\n", std::strerror(error));
        std::exit(1);
    }

    std::string writeFile(const unsigned char* file, std::size_t fileLength) const {
        const std::string name = generateNewFilename();
        return writeFile(file, fileLength, name.c_str());
    }

    // Replaces the file all or nothing; see atomic.hpp.
    static std::string writeFile(const unsigned char* file, std::size_t fileLength, const char* Filename) {
        exitOnWriteFailure(writeFileAtomically(Filename, file, fileLength));
        return Filename;
    }

protected:
    void setExtension(std::string _ex) { extension = std::move(_ex); }

    static void exitOnOpenFailure(const InputFile& in) { exitOnReadFailure(in.status(), in.error()); }

    static std::int64_t exitOnReadFailure(ReadResult r, unsigned char** file) {
        exitOnReadFailure(r.status, r.error);
        *file = r.data.release();
        return static_cast<std::int64_t>(r.size);
    }

public:
    // Ends the process with the message of a read that failed; returns
    // only for a read that did not.
    static void exitOnReadFailure(ReadResult::Status status, int error) {
        switch (status) {
        case ReadResult::Ok:
            return;
        case ReadResult::OpenFailed:
            std::fprintf(stderr, "Failed to open file: %s\n", std::strerror(error));
            std::exit(1);
        case ReadResult::NoLength:
        case ReadResult::NoMemory:
        case ReadResult::TooLarge:
            std::fputs("Failed to allocate memory\n", stderr);
            std::exit(1);
        case ReadResult::ShortRead:
            std::fputs("Error reading file\n", stderr);
            std::exit(1);
        }
    }

public:
    static void exitOnWriteFailure(const WriteResult& r) {
        switch (r.status) {
        case WriteResult::Ok:
            return;
        case WriteResult::OpenFailed:
            std::fprintf(stderr, "Failed to open file: %s\n", std::strerror(r.error));
            std::exit(1);
        case WriteResult::WriteFailed:
            std::fputs("Failed to write file\n", stderr);
            std::exit(1);
        }
    }

public:
    void setAesKey(const unsigned char* _aesKey) {
        if (!aesKey) aesKey = allocateBlock();
        std::memcpy(aesKey, _aesKey, kBlockSize);
    }

    void setAesIV(const unsigned char* _aesIV) {
        if (!aesIV) aesIV = allocateBlock();
        std::memcpy(aesIV, _aesIV, kBlockSize);
    }

    // Each call hands out a new copy, which the caller releases (releaseBlock
    // or SecretBlock wipe it first).
    unsigned char* getAesKey() const { return copyBlock(aesKey); }
    unsigned char* getAesIV() const { return copyBlock(aesIV); }

    std::string PrintAesKey() const { return keyDisplay(aesKey); }

    // Writes the key file beside the input: its stem plus ".key". A file
    // that this name already holds is replaced only when it is a key file
    // of this system and not the input itself: otherwise the process ends
    // with "Failed to open file: File exists" before anything is written.
    std::string exportKey() const {
        const std::string name = keyFileName();
        return exportKey(name.c_str());
    }

    // Writes the key file, private to its owner (0600), replacing any file
    // of that name all or nothing. Ends the process on failure.
    std::string exportKey(const char* _filename) const {
        std::string text = composeKeyFile(aesKey, aesIV);
        const WriteResult r = writeFileAtomically(_filename, reinterpret_cast<const unsigned char*>(text.data()),
                                                  text.size(), Permissions::OwnerOnly);
        OPENSSL_cleanse(text.data(), text.size());
        exitOnWriteFailure(r);
        return _filename;
    }

    // Replaces the key and IV with those of a key file. A file that cannot
    // be opened reads as an empty document. A file that cannot be parsed, is
    // larger than kKeyFileLimit, or holds no 32-byte "key" and "IV" strings,
    // ends the process with status 1 and changes nothing.
    void importKey(const char* _filename) { importKey(readKeyFile(_filename)); }

private:
    void importKey(const KeyFileContent& content) { aes_detail::loadKeyFile(*this, content); }

protected:
    // Wipes and releases the IV, then the key.
    void clear_all() noexcept {
        releaseBlock(aesIV);
        aesIV = nullptr;
        releaseBlock(aesKey);
        aesKey = nullptr;
    }

private:
    static unsigned char* copyBlock(const unsigned char* source) {
        unsigned char* copy = allocateBlock();
        std::memcpy(copy, source, kBlockSize);
        return copy;
    }
};

inline void aes_detail::loadKeyFile(aes& engine, const KeyFileContent& content) {
    if (!content.ok) {
        std::fwrite(content.error.data(), 1, content.error.size(), stderr);
        std::exit(1);
    }
    engine.setAesKey(content.key);
    engine.setAesIV(content.iv);
}

}  // namespace cipherfile
