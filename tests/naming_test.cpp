// SPDX-License-Identifier: MIT
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cipherfile/naming.hpp"

using cipherfile::stemOf;
using cipherfile::stemOfName;

namespace {

// The rule as first written: the oracle for the scan.
std::string regexStem(const std::string& name) {
    static const std::regex pattern("\\b(.*[(\\.txt)]*)\\.[^(txt)].*", std::regex::ECMAScript);
    return std::regex_replace(name, pattern, "$1");
}

struct NamingCase {
    const char* input;
    const char* stem;
};

// Input path and its stem; the output names are the stem plus ".enc",
// ".dec" or ".key".
const NamingCase kNamingCases[] = {
    {"report.pdf", "report"},
    {"notes.txt", "notes.txt"},
    {"a.b.c", "a.b"},
    {"archive.tar.gz", "archive.tar"},
    {"photo.tiff", "photo.tiff"},
    {"data.xls", "data.xls"},
    {"file", "file"},
    {"file.enc", "file"},
    {"notes.txt.enc", "notes.txt"},
    {"dir/file.pdf", "dir/file"},
    {"./file.pdf", "./file"},
    {"../a.pdf", "../a"},
    {".hidden.pdf", ".hidden"},
    {".bashrc", ".bashrc"},
    {"dir/.hidden", "dir/.hidden"},
    {"dir.old/file", "dir.old/file"},
    {"ab/.pdf", "ab/.pdf"},
    {"my(1).doc", "my(1)"},
    {"a.b.txt", "a"},
    {"report.final.pdf", "report.final"},
    {"x.T", "x"},
    {"rev2.1", "rev2"},
    {"a..b", "a."},
    {"file.", "file."},
    {"-.pdf", "-.pdf"},
    {"\xc3\xa9.pdf", "\xc3\xa9.pdf"},
    {"\xc3\xa9t\xc3\xa9.pdf", "\xc3\xa9t\xc3\xa9"},
    {"/abs/dir.d/report.pdf", "/abs/dir.d/report"},
};

TEST(NamingRule, WorkedExamples) {
    for (const auto& c : kNamingCases) {
        EXPECT_EQ(stemOf(c.input), c.stem) << "input: " << c.input;
    }
}

TEST(NamingRule, DerivingTwiceFromTheSamePathGivesTheSameStem) {
    // Each name of a run is derived from the input path, never from a stem.
    EXPECT_EQ(stemOf("a.b.c"), "a.b");
    EXPECT_EQ(stemOf("a.b.c"), stemOf("a.b.c"));
    EXPECT_EQ(stemOf(stemOf("a.b.c")), "a");  // what compounding would give
}

// Names made of the characters that the rule treats specially, and a few
// that it does not, compared with the regular expression.
const std::string kAlphabet = std::string(".tx()TX_a1-/ \n\r\x80\xc3\xa9", 18);

TEST(NamingRule, MatchesTheRegularExpressionOnEveryShortName) {
    const std::string letters = ".tx(_a\n\x80";
    std::vector<std::string> names{""};
    for (std::size_t length = 1; length <= 5; ++length) {
        std::vector<std::string> longer;
        for (const auto& prefix : names)
            if (prefix.size() == length - 1)
                for (char c : letters) longer.push_back(prefix + c);
        for (const auto& name : longer) ASSERT_EQ(stemOfName(name), regexStem(name)) << testing::PrintToString(name);
        names.insert(names.end(), longer.begin(), longer.end());
    }
}

TEST(NamingRule, MatchesTheRegularExpressionOnRandomNames) {
    std::mt19937 random(20261220);
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::uniform_int_distribution<std::size_t> length(0, 40);
    for (int i = 0; i < 20000; ++i) {
        std::string name;
        for (std::size_t n = length(random); n > 0; --n) name.push_back(kAlphabet[pick(random)]);
        ASSERT_EQ(stemOfName(name), regexStem(name)) << testing::PrintToString(name);
    }
}

TEST(NamingRule, MatchesTheRegularExpressionOnRealisticNames) {
    const std::vector<std::string> parts{"report", ".", "pdf", "txt", ".tar", ".gz", "(1)", "x", "T", "_", " ", "\n",
                                         "\r\n", "\xc3\xa9", "-", "..", ".txt", ".x", "2"};
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> pick(0, parts.size() - 1);
    std::uniform_int_distribution<int> count(0, 8);
    for (int i = 0; i < 20000; ++i) {
        std::string name;
        for (int n = count(random); n > 0; --n) name += parts[pick(random)];
        ASSERT_EQ(stemOfName(name), regexStem(name)) << testing::PrintToString(name);
    }
}

TEST(NamingRule, BacktrackingWorstCasesStayCorrect) {
    // Names on which a backtracking engine takes very long: the oracle is
    // run only on the short one.
    std::string dotted;
    for (int i = 0; i < 60; ++i) dotted += ".x";
    EXPECT_EQ(stemOfName(dotted), regexStem(dotted));
    std::string huge;
    for (int i = 0; i < 100000; ++i) huge += ".x";
    EXPECT_EQ(stemOfName(huge), huge);
    EXPECT_EQ(stemOfName(huge + "a.b"), huge + "a");
}

}  // namespace
