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

}  // namespace keyfile_detail

// Parses a key file's text with jsoncpp's default reader settings.
inline KeyFileContent parseKeyFile(const char* begin, const char* end) {
    KeyFileContent content;
    Json::Value root;
    std::string errors;
    bool parsed = false;
    try {
        const Json::CharReaderBuilder builder;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        parsed = reader->parse(begin, end, &root, &errors);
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

}  // namespace cipherfile
