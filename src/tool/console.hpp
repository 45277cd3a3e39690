// SPDX-License-Identifier: MIT
// File names as the programs show them on the console.
#pragma once

#include <cstddef>
#include <string>

namespace cipherfile {

// A name as a message shows it: each control byte (below 0x20, 0x7F, and
// both bytes of the UTF-8 encodings of U+0080 to U+009F, 0xC2 0x80 to 0xC2
// 0x9F) as a backslash and three octal digits, a backslash as two, every
// other byte as it is. No name can move the cursor or rewrite the
// terminal, no two names are shown alike, and ordinary names, UTF-8
// included, are shown unchanged.
inline std::string consoleName(const std::string& name) {
    std::string shown;
    shown.reserve(name.size());
    const auto octal = [&shown](unsigned char b) {
        shown += '\\';
        shown += static_cast<char>('0' + (b >> 6));
        shown += static_cast<char>('0' + ((b >> 3) & 7));
        shown += static_cast<char>('0' + (b & 7));
    };
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto b = static_cast<unsigned char>(name[i]);
        const auto next = i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0;
        if (b == 0xC2 && next >= 0x80 && next <= 0x9F) {
            octal(b);
            octal(next);
            ++i;
        } else if (b < 0x20 || b == 0x7F) {
            octal(b);
        } else if (b == '\\') {
            shown += "\\\\";
        } else {
            shown += name[i];
        }
    }
    return shown;
}

}  // namespace cipherfile
