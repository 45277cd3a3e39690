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

namespace keyfile_detail {

inline ssize_t readDirect(int fd, void* into, std::size_t length) noexcept { return ::read(fd, into, length); }

// Whether the file open as `fd` holds, from where it is read on, exactly a
// key file as composeKeyFile writes it: 1 or 0, or -1 with errno set when
// it could not be read. `Read` is read(2), or a stand-in for it with its
// arguments. What was read is wiped. Allocates nothing.
template <auto Read = readDirect>
int holdsComposedKeyFile(int fd) noexcept {
    char text[kComposedKeyFileMax + 1];
    std::size_t got = 0;
    int result = 0;
    while (got < sizeof text) {
        const ssize_t n = Read(fd, text + got, sizeof text - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) result = -1;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    const int error = errno;
    if (result == 0) result = isComposedKeyFile(text, got) ? 1 : 0;
    OPENSSL_cleanse(text, sizeof text);
    errno = error;
    return result;
}

// Whether exportKey() may write the key file `name` in the folder `dir`
// for the input whose status is `input` (st_ino 0: none): 0 when the name
// holds nothing, a folder (the write refuses that itself) or a key file of
// this system that is not the input; EEXIST when it holds anything else,
// which might be another program's key, or the input (its device and
// inode); else the errno of a look that could not be made. A symbolic link
// is never followed.
inline int keyFileMayGo(int dir, const char* name, const struct stat& input) noexcept {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (S_ISDIR(st.st_mode)) return 0;
    if ((input.st_ino != 0 && fileio_detail::sameFile(st, input)) || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kComposedKeyFileMax)
        return EEXIST;
    const fileio_detail::Reached file = fileio_detail::openLookedAt<>(dir, name, st);
    if (!file) return file.error == ELOOP ? EEXIST : file.error;
    const int holds = holdsComposedKeyFile(file.fd.get());
    if (holds < 0) return errno;
    return holds ? 0 : EEXIST;
}

}  // namespace keyfile_detail

}  // namespace cipherfile
