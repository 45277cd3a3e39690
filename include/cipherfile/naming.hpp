// SPDX-License-Identifier: MIT
// Output naming rule: the stem of an input path, to which an output
// extension (".enc", ".dec", ".key") is appended.
//
// The rule was first written as the ECMAScript regular expression
//     \b(.*[(\.txt)]*)\.[^(txt)].*      replaced everywhere by "$1"
// and every name it gives is part of the tools' observable behaviour. A
// backtracking regex engine needs quadratic-to-exponential time for names
// such as ".x.x.x...", so the rule is computed here by a single forward
// scan that yields exactly what the expression yields. The tests hold the
// scan against std::regex over many generated names.
//
// Why the scan is equivalent. "." does not match line feed or carriage
// return, so a match lives inside one line segment, except that the
// character after the cut dot may itself be a line end, in which case the
// trailing ".*" runs on to the end of the next segment. Inside a segment the
// capture group can span any text, and greedy backtracking settles on the
// longest one, so the cut dot is the last dot whose next character exists and
// is none of "(", ")", "t", "x". Every segment starts after a line end or at
// the start of the text, where "\b" sees a non-word character before it, so
// the first word boundary of a segment is its first word character, which
// must stand before the cut dot. The matched text from the cut dot to the
// next line end is dropped; everything else is copied.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cipherfile {

namespace naming_detail {

inline bool isWordByte(char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

inline bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

// A dot followed by one of these is never cut: "notes.txt" keeps its name.
inline bool keepsExtension(char c) { return c == '(' || c == ')' || c == 't' || c == 'x'; }

}  // namespace naming_detail

// The rule applied to one file name (no directory part).
inline std::string stemOfName(std::string_view t) {
    using namespace naming_detail;
    constexpr std::size_t none = std::string_view::npos;
    const std::size_t n = t.size();
    std::string out;
    out.reserve(n);
    std::size_t i = 0;  // start of the current line segment
    for (;;) {
        std::size_t end = i;
        std::size_t firstWord = none;
        std::size_t cut = none;
        for (; end < n && !isLineEnd(t[end]); ++end) {
            if (firstWord == none && isWordByte(t[end])) firstWord = end;
            if (t[end] == '.' && end + 1 < n && !keepsExtension(t[end + 1])) cut = end;
        }
        if (cut != none && firstWord != none && firstWord < cut) {
            out.append(t.substr(i, cut - i));
            end = cut + 2;
            while (end < n && !isLineEnd(t[end])) ++end;
        } else {
            out.append(t.substr(i, end - i));
        }
        if (end >= n) break;
        out.push_back(t[end]);  // the line end itself is never part of a match
        i = end + 1;
    }
    return out;
}

// The rule applied to a path: only the last component is cut, so outputs
// stay in the input's folder ("dir.old/file" gives "dir.old/file").
inline std::string stemOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return stemOfName(path);
    return path.substr(0, slash + 1) + stemOfName(std::string_view(path).substr(slash + 1));
}

// A path cut into its folder and its last component.
struct PathParts {
    std::string folder;
    std::string name;
};

inline PathParts splitPath(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Whether a last component names an entry of its folder that the *at calls
// can reach ("" after a trailing slash, "." and ".." do not).
inline bool isEntryName(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

}  // namespace cipherfile
