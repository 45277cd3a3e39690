// SPDX-License-Identifier: MIT
// The naming rule against the regular expression it was first written as,
// on file names and on paths.
//
// Input: the name or path itself. The expression runs only on names of at
// most kLongestName bytes (std::regex backtracks, and takes exponential time
// on some longer names); the scan runs on every input.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>

#include "cipherfile/naming.hpp"
#include "fuzz_support.hpp"

namespace cf = cipherfile;
using fuzz_support::hex;

namespace {

constexpr std::size_t kLongestName = 64;

std::string regexStem(const std::string& name) {
    static const std::regex pattern("\\b(.*[(\\.txt)]*)\\.[^(txt)].*", std::regex::ECMAScript);
    return std::regex_replace(name, pattern, "$1");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    // The whole input as one file name, '/' being an ordinary byte here.
    const std::string stem = cf::stemOfName(input);
    if (size <= kLongestName) {
        const std::string expected = regexStem(input);
        FUZZ_CHECK(stem == expected, "name " + hex(input) + "\nexpected " + hex(expected) + "\nactual   " + hex(stem));
    }

    // The input as a path: the folder part, up to the last '/', stays as it
    // is, and only the last component is cut.
    const std::size_t slash = input.rfind('/');
    const std::size_t folderLength = slash == std::string::npos ? 0 : slash + 1;
    const std::string pathStem = cf::stemOf(input);
    if (size - folderLength <= kLongestName) {
        const std::string expected = input.substr(0, folderLength) + regexStem(input.substr(folderLength));
        FUZZ_CHECK(pathStem == expected,
                   "path " + hex(input) + "\nexpected " + hex(expected) + "\nactual   " + hex(pathStem));
    }
    return 0;
}
