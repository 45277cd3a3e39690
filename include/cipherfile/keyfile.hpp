// SPDX-License-Identifier: MIT
// The key file codec: a small JSON text holding the 32 IV bytes and the 32
// key bytes themselves, escaped only where a JSON string requires it.
//
//   {\n\t"IV" : "<escaped IV>",\n\t"key" : "<escaped key>"\n}
//
// with no line feed after the brace. The writer is our own, since jsoncpp's
// cannot give these bytes (it prints \u escapes in lower case and, unless
// told to emit UTF-8, rewrites every byte from 0x80 up). The reader is
// jsoncpp's with its default settings.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <json/json.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "cipherfile/fileio.hpp"
#include "cipherfile/wipe.hpp"

namespace cipherfile {

constexpr std::size_t kKeyMaterialSize = 32;

// The key file for a 32-byte key and a 32-byte IV, written into `out`
// (room for kComposedKeyFileMax bytes), without allocating. Its length.
constexpr std::size_t kComposedKeyFileMax = 27 + 2 * 6 * kKeyMaterialSize;

namespace keyfile_detail {

// The inside of a JSON string: the seven short escapes, \u00XX with
// upper-case digits for the other control bytes, and every other byte (0x7F
// and 0x80 to 0xFF included) as itself. Writes at most 6 bytes per byte into
// `out` and returns how many.
inline std::size_t escapeInto(char* out, const unsigned char* bytes, std::size_t count) noexcept {
    static const char digits[] = "0123456789ABCDEF";
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char b = bytes[i];
        const char* escape = b == '"' ? "\\\"" : b == '\\' ? "\\\\" : b == '\b' ? "\\b" : b == '\f' ? "\\f"
                             : b == '\n' ? "\\n" : b == '\r' ? "\\r" : b == '\t' ? "\\t" : nullptr;
        if (escape) {
            out[n++] = escape[0];
            out[n++] = escape[1];
        } else if (b < 0x20) {
            for (char c : {'\\', 'u', '0', '0', digits[b >> 4], digits[b & 15]}) out[n++] = c;
        } else {
            out[n++] = static_cast<char>(b);
        }
    }
    return n;
}

inline std::size_t composeInto(char* out, const unsigned char* key, const unsigned char* iv) noexcept {
    std::size_t n = 0;
    auto text = [&](const char* s) {
        while (*s) out[n++] = *s++;
    };
    text("{\n\t\"IV\" : \"");
    n += escapeInto(out + n, iv, kKeyMaterialSize);
    text("\",\n\t\"key\" : \"");
    n += escapeInto(out + n, key, kKeyMaterialSize);
    text("\"\n}");
    return n;
}

}  // namespace keyfile_detail

// Appends the bytes as the inside of a JSON string, as the key file has them.
inline void appendEscaped(std::string& out, const unsigned char* bytes, std::size_t n) {
    char piece[6 * 64];
    for (std::size_t at = 0; at < n; at += 64) {
        const std::size_t count = std::min<std::size_t>(64, n - at);
        out.append(piece, keyfile_detail::escapeInto(piece, bytes + at, count));
    }
    OPENSSL_cleanse(piece, sizeof piece);
}

// The bytes of the key file for a 32-byte key and a 32-byte IV.
inline std::string composeKeyFile(const unsigned char* key, const unsigned char* iv) {
    std::string text(kComposedKeyFileMax, '\0');
    text.resize(keyfile_detail::composeInto(&text[0], key, iv));
    return text;
}

// What a key file yields: the key and IV, or the line to print on refusal.
struct KeyFileContent {
    bool ok = false;
    std::string error;  // "Error from reader: ..." or "Invalid key file: ...", ending in a line feed
    unsigned char key[kKeyMaterialSize] = {};
    unsigned char iv[kKeyMaterialSize] = {};

    KeyFileContent() = default;
    KeyFileContent(const KeyFileContent&) = delete;
    KeyFileContent& operator=(const KeyFileContent&) = delete;
    KeyFileContent(KeyFileContent&& other) noexcept : ok(other.ok), error(std::move(other.error)) {
        std::copy(other.key, other.key + kKeyMaterialSize, key);
        std::copy(other.iv, other.iv + kKeyMaterialSize, iv);
        other.wipe();
    }
    ~KeyFileContent() { wipe(); }

private:
    void wipe() noexcept {
        OPENSSL_cleanse(key, sizeof key);
        OPENSSL_cleanse(iv, sizeof iv);
    }
};

namespace keyfile_detail {

// Copies the first 32 bytes of a string member; "" on success, else why not.
inline std::string takeMember(const Json::Value& root, const std::string& name, unsigned char* into) {
    const Json::Value* member = root.find(name.data(), name.data() + name.size());
    if (!member) return "\"" + name + "\" is missing";
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!member->isString() || !member->getString(&begin, &end)) return "\"" + name + "\" is not a string";
    if (static_cast<std::size_t>(end - begin) < kKeyMaterialSize)
        return "\"" + name + "\" is shorter than " + std::to_string(kKeyMaterialSize) + " bytes";
    std::copy(begin, begin + kKeyMaterialSize, into);
    return "";
}

// Overwrites the bytes of every string value of a document in place, at
// any depth: jsoncpp releases its strings without wiping them, and a key
// file's hold the key and the IV.
inline void wipeStrings(Json::Value& value) noexcept {
    if (value.isString()) {
        const char* begin = nullptr;
        const char* end = nullptr;
        if (value.getString(&begin, &end) && end > begin)
            OPENSSL_cleanse(const_cast<char*>(begin), static_cast<std::size_t>(end - begin));
    } else if (value.isArray() || value.isObject()) {
        for (Json::Value& member : value) wipeStrings(member);
    }
}

// A document whose strings are wiped before it is released, however far
// the reader got with it.
struct WipedDocument {
    Json::Value root;
    WipedDocument() = default;
    WipedDocument(const WipedDocument&) = delete;
    WipedDocument& operator=(const WipedDocument&) = delete;
    ~WipedDocument() { wipeStrings(root); }
};

}  // namespace keyfile_detail

// Parses a key file's text with jsoncpp's default reader settings. The
// byte at `end` must be readable (see readKeyFileText).
inline KeyFileContent parseKeyFile(const char* begin, const char* end) {
    KeyFileContent content;
    keyfile_detail::WipedDocument document;
    const Json::Value& root = document.root;
    std::string errors;
    bool parsed = false;
    try {
        const Json::CharReaderBuilder builder;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        parsed = reader->parse(begin, end, &document.root, &errors);
    } catch (const std::exception& e) {
        // jsoncpp throws instead of reporting for documents nested too deep.
        errors = std::string(e.what()) + "\n";
    }
    if (!parsed) {
        content.error = "Error from reader: " + errors;
        return content;
    }
    std::string reason;
    if (!root.isObject()) reason = "the top-level value is not an object";
    if (reason.empty()) reason = keyfile_detail::takeMember(root, "key", content.key);
    if (reason.empty()) reason = keyfile_detail::takeMember(root, "IV", content.iv);
    if (!reason.empty()) {
        content.error = "Invalid key file: " + reason + "\n";
        return content;
    }
    content.ok = true;
    return content;
}

// Key files of this system are 91 to 411 bytes long; a larger one is refused
// before the JSON reader spends time and memory on it.
constexpr std::uint64_t kKeyFileLimit = 65536;

// A key file's text as the JSON reader is given it: the file's bytes,
// followed by one zero byte that they do not count. jsoncpp reads the byte
// after a final carriage return when it reports where an error is. The
// caller wipes the text.
inline ReadResult readKeyFileText(InputFile& in) { return readWholeFile(in, kKeyFileLimit); }

inline ReadResult readKeyFileText(const char* path) {
    InputFile in = InputFile::open(path);
    return readKeyFileText(in);
}

// Reads and parses a key file. A file that cannot be read reads
// as an empty document.
inline KeyFileContent readKeyFile(InputFile& in) {
    ReadResult text = readKeyFileText(in);
    if (text.status == ReadResult::TooLarge) {
        KeyFileContent refused;
        refused.error = "Invalid key file: larger than " + std::to_string(kKeyFileLimit) + " bytes\n";
        return refused;
    }
    const char* begin = text.status == ReadResult::Ok ? reinterpret_cast<const char*>(text.data.get()) : "";
    const std::size_t size = text.status == ReadResult::Ok ? static_cast<std::size_t>(text.size) : 0;
    KeyFileContent content = parseKeyFile(begin, begin + size);
    if (text.data) OPENSSL_cleanse(text.data.get(), size);
    wipeStack();
    return content;
}

inline KeyFileContent readKeyFile(const char* path) {
    InputFile in = InputFile::open(path);
    return readKeyFile(in);
}

// The same for a name in a folder that the caller opened.
inline KeyFileContent readKeyFile(int dir, const char* name) {
    InputFile in = InputFile::openAt(dir, name);
    return readKeyFile(in);
}

namespace keyfile_detail {

// Decodes one value as composeKeyFile escapes it: 32 bytes, each itself or
// one of the escapes that the writer uses. Anything else ends the decoding.
inline bool decodeComposed(const char*& p, const char* end, unsigned char* out) {
    auto hexDigit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
    for (std::size_t i = 0; i < kKeyMaterialSize; ++i) {
        if (p == end) return false;
        char c = *p++;
        if (c == '\\') {
            if (p == end) return false;
            switch (*p++) {
            case '"': c = '"'; break;
            case '\\': c = '\\'; break;
            case 'b': c = '\b'; break;
            case 'f': c = '\f'; break;
            case 'n': c = '\n'; break;
            case 'r': c = '\r'; break;
            case 't': c = '\t'; break;
            case 'u':
                if (end - p < 4 || p[0] != '0' || p[1] != '0' || hexDigit(p[2]) < 0 || hexDigit(p[3]) < 0) return false;
                c = static_cast<char>(hexDigit(p[2]) * 16 + hexDigit(p[3]));
                p += 4;
                break;
            default:
                return false;
            }
        }
        out[i] = static_cast<unsigned char>(c);
    }
    return true;
}

}  // namespace keyfile_detail

// Whether a text is a key file exactly as this system writes it: the
// layout of composeKeyFile, byte for byte, around some key and IV. Every
// such text is also one that parseKeyFile reads, to the same key and IV.
// Allocates nothing: a commit asks it at the moment of a move.
inline bool isComposedKeyFile(const char* text, std::size_t size) noexcept {
    static const char head[] = "{\n\t\"IV\" : \"", middle[] = "\",\n\t\"key\" : \"";
    const std::size_t headSize = sizeof head - 1, middleSize = sizeof middle - 1;
    if (size > kComposedKeyFileMax) return false;
    const char* p = text;
    const char* const end = text + size;
    unsigned char key[kKeyMaterialSize], iv[kKeyMaterialSize];
    bool same = size >= headSize && std::equal(head, head + headSize, p);
    if (same) {
        p += headSize;
        same = keyfile_detail::decodeComposed(p, end, iv) && static_cast<std::size_t>(end - p) >= middleSize &&
               std::equal(middle, middle + middleSize, p);
    }
    if (same) {
        p += middleSize;
        same = keyfile_detail::decodeComposed(p, end, key);
    }
    if (same) {
        // Whatever was decoded, the text must be what the writer gives for it.
        char again[kComposedKeyFileMax];
        const std::size_t n = keyfile_detail::composeInto(again, key, iv);
        same = n == size && std::equal(again, again + n, text);
        OPENSSL_cleanse(again, sizeof again);
    }
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(iv, sizeof iv);
    return same;
}

// The project's attribute on an output that tells what the output was made
// from: on a key file, the name of the input of its pair; on a ".dec" file,
// the ciphertext's and the key file's names, or roundtrip's input's name.
// The programs' rule on replacing outputs reads it (src/tool/origin.hpp).
constexpr const char* kOriginAttribute = "user.cipherfile.origin";

// A record holds a name, or a name and a path: a longer one names nothing.
constexpr std::size_t kOriginRecordMax = 4096 + 256;

// A file's record, as read from its descriptor: None where it has none (or
// its file system has no such attributes), Present (`value` holds `size`
// bytes and a zero byte after them; a record too long to be one has size
// 0), or Unreadable, with the errno in `error`.
struct OriginRecord {
    enum State { None, Present, Unreadable } state = None;
    int error = 0;
    std::size_t size = 0;
    char value[kOriginRecordMax + 1] = {};
};

// Allocates nothing.
inline void readOriginRecord(int fd, OriginRecord& record) noexcept {
    record.state = OriginRecord::None;
    record.size = 0;
    record.value[0] = '\0';
    const ssize_t n = ::fgetxattr(fd, kOriginAttribute, record.value, kOriginRecordMax);
    if (n >= 0) {
        record.state = OriginRecord::Present;
        record.size = static_cast<std::size_t>(n);
    } else if (errno == ERANGE || errno == E2BIG) {
        record.state = OriginRecord::Present;
    } else if (errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP) {
        record.state = OriginRecord::Unreadable;
        record.error = errno;
    }
    record.value[record.size] = '\0';
}

// What the name `name` in the folder `dir` holds, as far as a key file is
// concerned: Absent (nothing, or a folder: the write refuses that itself),
// Ours (a regular file, read without following a symbolic link, that holds
// exactly what the key-file writer writes), Other (anything else, which
// might be another program's key), or Unknown when it could not be read:
// `error` then tells why. Allocates nothing. `inode` and `owner` are what
// the name held; a key file of ours comes with its record.
struct KeyFileLook {
    enum Kind { Absent, Ours, Other, Unknown } kind = Absent;
    int error = 0;
    ino_t inode = 0;
    uid_t owner = 0;
    OriginRecord origin;
};

inline KeyFileLook lookAtKeyFile(int dir, const char* name) noexcept {
    KeyFileLook look;
    const auto unknown = [&look](int error) {
        look.kind = KeyFileLook::Unknown;
        look.error = error;
        return look;
    };
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return unknown(errno);
        return look;
    }
    look.inode = st.st_ino;
    look.owner = st.st_uid;
    if (S_ISDIR(st.st_mode)) return look;
    look.kind = KeyFileLook::Other;
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kComposedKeyFileMax) return look;
    const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) return look;
        return unknown(errno);
    }
    char text[kComposedKeyFileMax + 1];
    std::size_t got = 0;
    bool failed = false;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || opened.st_ino != st.st_ino) {
        failed = true;
        errno = EAGAIN;
    }
    while (!failed && got < sizeof text) {
        const ssize_t n = ::read(fd, text + got, sizeof text - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    const int error = errno;
    const bool ours = !failed && isComposedKeyFile(text, got);
    OPENSSL_cleanse(text, sizeof text);
    if (ours) readOriginRecord(fd, look.origin);
    ::close(fd);
    if (failed) return unknown(error);
    if (ours) look.kind = KeyFileLook::Ours;
    return look;
}

// Whether Encipher, reading the file `input` (its inode), may write the
// pair `stem`.key and `stem`.enc in `dir`: 0, EEXIST when STEM.key holds
// something that is not a key file of this system, is the input itself,
// or is the key of the input (the input being STEM.enc), else the errno
// of a check that could not be made. What STEM.key held is left in `key`.
// Allocates nothing.
inline int encipherMayReplace(int dir, const char* keyName, const char* encName, ino_t input,
                              KeyFileLook& key) noexcept {
    key = lookAtKeyFile(dir, keyName);
    if (key.kind == KeyFileLook::Unknown) return key.error;
    if (key.inode == 0) return 0;
    if (key.inode == input) return EEXIST;
    struct stat enc {};
    if (::fstatat(dir, encName, &enc, AT_SYMLINK_NOFOLLOW) == 0 && enc.st_ino == input) return EEXIST;
    if (key.kind == KeyFileLook::Absent) return 0;  // a folder: the write refuses it
    return key.kind == KeyFileLook::Ours ? 0 : EEXIST;
}

inline int encipherMayReplace(int dir, const char* keyName, const char* encName, ino_t input) noexcept {
    KeyFileLook key;
    return encipherMayReplace(dir, keyName, encName, input, key);
}

}  // namespace cipherfile
