// SPDX-License-Identifier: MIT
// The key-file writer on every key and IV: its text keeps the layout that
// the programs write, and the reader gives both back byte for byte.
//
// Input: 32 key bytes, then 32 IV bytes; a shorter input is padded with
// zeros, bytes past the 64th are ignored.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "cipherfile/keyfile.hpp"
#include "fuzz_support.hpp"

namespace cf = cipherfile;
using fuzz_support::hex;

namespace {

const std::string kHead = "{\n\t\"IV\" : \"";
const std::string kSeparator = "\",\n\t\"key\" : \"";
const std::string kTail = "\"\n}";
// Every byte of key or IV is written as itself or as an escape of at most
// six characters ("\u001F").
const std::size_t kShortest = kHead.size() + kSeparator.size() + kTail.size() + 2 * cf::kKeyMaterialSize;
const std::size_t kLongest = kHead.size() + kSeparator.size() + kTail.size() + 2 * 6 * cf::kKeyMaterialSize;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    unsigned char material[2 * cf::kKeyMaterialSize] = {};
    std::copy(data, data + std::min(size, sizeof material), material);
    const unsigned char* key = material;
    const unsigned char* iv = material + cf::kKeyMaterialSize;
    const std::string detail = "key " + hex(key, 32) + " IV " + hex(iv, 32);

    const std::string text = cf::composeKeyFile(key, iv);
    const std::string shown = detail + "\ntext: " + hex(text);
    FUZZ_CHECK(text.size() >= kShortest && text.size() <= kLongest, shown);
    FUZZ_CHECK(text.compare(0, kHead.size(), kHead) == 0, shown);
    FUZZ_CHECK(text.size() >= kTail.size() && text.compare(text.size() - kTail.size(), kTail.size(), kTail) == 0,
               shown);
    // Inside the strings every control byte is escaped, so the separator's
    // line feed is the only one between head and tail.
    const std::size_t separator = text.find(kSeparator);
    FUZZ_CHECK(separator != std::string::npos && separator == text.rfind(kSeparator), shown);
    FUZZ_CHECK(separator >= kHead.size() && separator + kSeparator.size() + kTail.size() <= text.size(), shown);
    const auto isControl = [](char c) { return static_cast<unsigned char>(c) < 0x20; };
    FUZZ_CHECK(std::none_of(text.begin() + kHead.size(), text.begin() + separator, isControl), shown);
    FUZZ_CHECK(std::none_of(text.begin() + separator + kSeparator.size(), text.end() - kTail.size(), isControl), shown);

    const cf::KeyFileContent back = cf::parseKeyFile(text.data(), text.data() + text.size());
    FUZZ_CHECK(back.ok, shown + "\nrefused: " + back.error);
    FUZZ_CHECK(std::memcmp(back.key, key, cf::kKeyMaterialSize) == 0, shown + "\nkey read: " + hex(back.key, 32));
    FUZZ_CHECK(std::memcmp(back.iv, iv, cf::kKeyMaterialSize) == 0, shown + "\nIV read: " + hex(back.iv, 32));
    return 0;
}
