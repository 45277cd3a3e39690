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
#include <cstddef>
#include <exception>
#include <memory>
#include <string>

#include <json/json.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include "cipherfile/fileio.hpp"

namespace cipherfile {

constexpr std::size_t kKeyMaterialSize = 32;

// Appends the bytes as the inside of a JSON string: the seven short
// escapes, \u00XX with upper-case digits for the other control bytes, and
// every other byte (0x7F and 0x80 to 0xFF included) as itself.
inline void appendEscaped(std::string& out, const unsigned char* bytes, std::size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char b = bytes[i];
        switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (b < 0x20) {
                out += "\\u00";
                out.push_back(digits[b >> 4]);
                out.push_back(digits[b & 15]);
            } else {
                out.push_back(static_cast<char>(b));
            }
        }
    }
}

// The bytes of the key file for a 32-byte key and a 32-byte IV.
inline std::string composeKeyFile(const unsigned char* key, const unsigned char* iv) {
    std::string text;
    text.reserve(27 + 2 * 6 * kKeyMaterialSize);
    text += "{\n\t\"IV\" : \"";
    appendEscaped(text, iv, kKeyMaterialSize);
    text += "\",\n\t\"key\" : \"";
    appendEscaped(text, key, kKeyMaterialSize);
    text += "\"\n}";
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

// Overwrites the stack below the caller's frame. Calls that return leave
// what they handled in frames that are dead but still hold it; among them
// the dynamic linker's, which saves the vector registers there when it
// binds a function of a shared library (jsoncpp's, say) at its first call,
// and those registers can hold bytes just copied from a key file.
[[gnu::noinline]] inline void wipeStackBelow() noexcept {
    unsigned char area[64 * 1024];
    OPENSSL_cleanse(area, sizeof area);
}

// Key files of this system are 91 to 411 bytes long; a larger one is refused
// before the JSON reader spends time and memory on it.
constexpr std::uint64_t kKeyFileLimit = 65536;

// A key file's text as the JSON reader is given it: the file's bytes,
// followed by one zero byte that they do not count. jsoncpp reads the byte
// after a final carriage return when it reports where an error is. The
// caller wipes the text.
inline ReadResult readKeyFileText(const char* path) { return readWholeFile(path, kKeyFileLimit); }

// Reads and parses the key file at `path`. A file that cannot be read reads
// as an empty document.
inline KeyFileContent readKeyFile(const char* path) {
    ReadResult text = readKeyFileText(path);
    if (text.status == ReadResult::TooLarge) {
        KeyFileContent refused;
        refused.error = "Invalid key file: larger than " + std::to_string(kKeyFileLimit) + " bytes\n";
        return refused;
    }
    const char* begin = text.status == ReadResult::Ok ? reinterpret_cast<const char*>(text.data.get()) : "";
    const std::size_t size = text.status == ReadResult::Ok ? static_cast<std::size_t>(text.size) : 0;
    KeyFileContent content = parseKeyFile(begin, begin + size);
    if (text.data) OPENSSL_cleanse(text.data.get(), size);
    wipeStackBelow();
    return content;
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
inline bool isComposedKeyFile(const char* text, std::size_t size) {
    static const std::string head = "{\n\t\"IV\" : \"", middle = "\",\n\t\"key\" : \"";
    const char* p = text;
    const char* const end = text + size;
    unsigned char key[kKeyMaterialSize], iv[kKeyMaterialSize];
    bool same = size >= head.size() && std::equal(head.begin(), head.end(), p);
    if (same) {
        p += head.size();
        same = keyfile_detail::decodeComposed(p, end, iv) && static_cast<std::size_t>(end - p) >= middle.size() &&
               std::equal(middle.begin(), middle.end(), p);
    }
    if (same) {
        p += middle.size();
        same = keyfile_detail::decodeComposed(p, end, key);
    }
    if (same) {
        // Whatever was decoded, the text must be what the writer gives for it.
        std::string again = composeKeyFile(key, iv);
        same = again.size() == size && std::equal(again.begin(), again.end(), text);
        OPENSSL_cleanse(again.data(), again.size());
    }
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(iv, sizeof iv);
    return same;
}

// Whether a file in the place of a key file that is about to be written may
// be replaced: when there is none, when it is the input itself (the same
// directory entry or a link to it), or when it is a key file of this system:
// a regular file, read without following a symbolic link, that holds
// exactly what the key-file writer writes. Anything else might be another
// program's key. A folder there is left to the write, which refuses it.
inline bool keyFileMayBeReplaced(const std::string& keyPath, const std::string& inputPath) {
    struct stat key {}, input {};
    if (::fstatat(AT_FDCWD, keyPath.c_str(), &key, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(key.st_mode)) return true;
    if (::fstatat(AT_FDCWD, inputPath.c_str(), &input, AT_SYMLINK_NOFOLLOW) == 0 && input.st_dev == key.st_dev &&
        input.st_ino == key.st_ino)
        return true;
    if (!S_ISREG(key.st_mode)) return false;
    Fd fd(::open(keyPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return false;
    ReadResult text = readWholeFile(fd.get(), kKeyFileLimit);
    if (text.status != ReadResult::Ok) return false;
    const bool composed = isComposedKeyFile(reinterpret_cast<const char*>(text.data.get()), static_cast<std::size_t>(text.size));
    OPENSSL_cleanse(text.data.get(), static_cast<std::size_t>(text.size));
    return composed;
}

}  // namespace cipherfile
