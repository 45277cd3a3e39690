// SPDX-License-Identifier: MIT
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tool/console.hpp"

namespace cf = cipherfile;

namespace {

// Both tests pin down how consoleName turns a file name into text for a terminal: the first
// compares exact results case by case, the second checks that different names stay
// distinguishable. Two literals need their odd form: a hex escape swallows every hex digit after
// it, so "\x7f" "b" is split, and the string holding a zero byte gets its length, 5, because
// construction from a plain literal would stop at that byte.
TEST(ConsoleName, ShowsControlBytesAsOctalEscapesAndEveryOtherByteAsItIs) {
    const struct {
        const char* name;
        std::string in;
        std::string shown;
    } cases[] = {
        {"an ordinary name", "report.final.pdf", "report.final.pdf"},
        {"an empty name", "", ""},
        {"UTF-8 of two, three and four bytes", "\xC3\x9C" "bersicht \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80.pdf",
         "\xC3\x9C" "bersicht \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80.pdf"},
        {"escape sequences that move the cursor and clear the line", "x\x1b[1A\x1b[2K\rOK.pdf",
         "x\\033[1A\\033[2K\\015OK.pdf"},
        {"the first and last control bytes, line feed and tab", std::string("\x00\x01\x1f\n\t", 5),
         "\\000\\001\\037\\012\\011"},
        {"DEL", "a\x7f" "b", "a\\177b"},
        {"a backslash", "a\\b\\\\", "a\\\\b\\\\\\\\"},
        {"the UTF-8 encodings of U+0080 and U+009F, and CSI", "\xC2\x80 \xC2\x9F \xC2\x9B" "2J",
         "\\302\\200 \\302\\237 \\302\\2332J"},
        {"the other encodings of 0xC2, and 0xC2 before a byte that cannot follow it",
         "\xC2\xA0\xC2\xBF\xC2\x7F", "\xC2\xA0\xC2\xBF\\302\\177"},
        {"0xC2 at the end, or before a control byte", "a\xC2\x1b\xC2", "a\\302\\033\\302"},
        // Issue 24: what is not UTF-8 is escaped too, a lone 8-bit CSI first.
        {"bytes that are no UTF-8", "\x80\x9b\xff\xfe", "\\200\\233\\377\\376"},
        {"a Latin-1 name", "caf\xE9.pdf", "caf\\351.pdf"},
        {"sequences cut short", "\xE2\x82.\xF0\x9F\x98", "\\342\\202.\\360\\237\\230"},
        {"overlong forms", "\xC0\xAF\xE0\x80\xAF\xF0\x80\x80\xAF",
         "\\300\\257\\340\\200\\257\\360\\200\\200\\257"},
        {"a surrogate and a code point past U+10FFFF", "\xED\xA0\x80\xF4\x90\x80\x80",
         "\\355\\240\\200\\364\\220\\200\\200"},
        {"the last code points before them", "\xED\x9F\xBF\xF4\x8F\xBF\xBF", "\xED\x9F\xBF\xF4\x8F\xBF\xBF"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each failing case by its
    // label.
    for (const auto& c : cases) EXPECT_EQ(cf::consoleName(c.in), c.shown) << c.name;
}

TEST(ConsoleName, NoTwoNamesAreShownAlike) {
    // Names that would look the same if an escape were not told apart from
    // the text of one.
    const std::string names[] = {"\x1b", "\\033", "\\\\033", "\\\x1b", "\xC2\x80", "\\302\\200", "\\302\x80", "\\",
                                 "\\\\", "\x9b", "\\233", "\xE9", "\\351"};
    // Holds the displayed forms, not the names, so a repeat means two names collided.
    std::set<std::string> shown;
    // insert gives false when the form is already there. Byte 0x1b shows as \033, while the four
    // typed characters \033 show as \\033, because a backslash is doubled.
    for (const auto& n : names) EXPECT_TRUE(shown.insert(cf::consoleName(n)).second) << cf::consoleName(n);
}

}  // namespace
