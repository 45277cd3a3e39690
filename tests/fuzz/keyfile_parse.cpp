// SPDX-License-Identifier: MIT
// The key-file reader on arbitrary bytes. It must always return: a refusal
// carries one of the two message kinds the programs print, and whatever it
// accepts must come back unchanged through the writer and the reader again.
// The recognition of the writer's own texts (which decides whether Encipher
// may replace a file) must never accept what the reader refuses, nor what
// the writer would not write for the key and IV that the reader finds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cipherfile/keyfile.hpp"
#include "fuzz_support.hpp"

namespace cf = cipherfile;
using fuzz_support::hex;

namespace {

bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The reader works on a copy of the input followed by one zero byte, as
    // a text in a terminated buffer would lie, and is told of the input's
    // own bytes only.
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    const char* begin = text.data();

    const cf::KeyFileContent first = cf::parseKeyFile(begin, begin + size);
    const bool composed = cf::isComposedKeyFile(begin, size);
    FUZZ_CHECK(!composed || first.ok, "recognised as written by the writer, refused by the reader: " + hex(data, size));
    if (composed) {
        const std::string again = cf::composeKeyFile(first.key, first.iv);
        FUZZ_CHECK(again.size() == size && std::memcmp(again.data(), data, size) == 0,
                   "recognised as written by the writer, but the writer writes it otherwise: " + hex(data, size));
    }
    if (!first.ok) {
        const std::string& e = first.error;
        FUZZ_CHECK((startsWith(e, "Error from reader: ") || startsWith(e, "Invalid key file: ")) && !e.empty() &&
                       e.back() == '\n',
                   "refusal message: " + e);
        return 0;
    }

    const std::string rewritten = cf::composeKeyFile(first.key, first.iv);
    const cf::KeyFileContent second = cf::parseKeyFile(rewritten.data(), rewritten.data() + rewritten.size());
    FUZZ_CHECK(second.ok, "rewritten key file refused: " + second.error + "text: " + hex(rewritten));
    FUZZ_CHECK(std::memcmp(second.key, first.key, cf::kKeyMaterialSize) == 0,
               "key " + hex(first.key, 32) + " came back as " + hex(second.key, 32));
    FUZZ_CHECK(std::memcmp(second.iv, first.iv, cf::kKeyMaterialSize) == 0,
               "IV " + hex(first.iv, 32) + " came back as " + hex(second.iv, 32));
    return 0;
}
