// SPDX-License-Identifier: MIT
// The text of a journal (journal.hpp), and its name in the folder.
//
// Lines of the journal, each ending in " #" and a checksum of what precedes:
//   cipherfile journal 3 outputs N     the header: how many outputs the run places
//   temp NAME                          a hidden file about to be created
//   place TARGET STAGED KEPT ID        TARGET (hexadecimal) takes the staged
//                                      file whose identity is ID (see
//                                      recovery.hpp), linked first as STAGED
//                                      unless TARGET is free; what TARGET
//                                      held goes to STAGED or KEPT
//   aside TARGET                       what TARGET holds is about to be
//                                      renamed to KEPT, where renames may
//                                      be torn (no exchange there)
// Words are separated by single spaces. Version 2 is version 3 without
// aside lines, and is read as such. A journal of version 1, which recorded
// only inode numbers, is one that this run cannot read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include "cipherfile/fileio.hpp"
#include "tool/hidden.hpp"
#include "tool/recovery.hpp"
#include "tool/spelling.hpp"

namespace cipherfile {

// The stem with its ASCII letters in lower case: stems that differ only so
// name one pair in a folder that ignores case (FAT, exFAT, NTFS with
// ignore_case, ext4 casefold folders), and share one journal everywhere.
inline std::string foldedStem(std::string stemName) {
    for (char& c : stemName) c = asciiLower(c);
    return stemName;
}

// The journal's name for the stem's last component (no folder part):
// ".cipherfile-" and 32 hexadecimal digits of the SHA-256 of its folded
// form, ".journal". Hashed, so that any stem gives a name that fits the
// file system's limit.
inline std::string journalName(const std::string& stemName) {
    const std::string folded = foldedStem(stemName);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(folded.data()), folded.size(), digest);
    std::string name = kHiddenPrefix;
    appendHex(name, digest, 16);
    return name + ".journal";
}

// The names of the journal's own hidden files where it is made named first.
inline std::string journalTemporaryPrefix(const std::string& stemName) { return journalName(stemName) + "-"; }

// The output extensions that a journal may name, in any ASCII letter case:
// a journal under a folded name may be a run's on a stem spelt otherwise.
inline bool isOutputOf(const std::string& target, const std::string& stemName) {
    const std::string folded = foldedStem(target);
    for (const char* ext : {".key", ".enc", ".dec"})
        if (folded == foldedStem(stemName + ext)) return true;
    return false;
}

namespace journal_detail {

inline std::uint32_t checksum(const char* p, std::size_t n) noexcept {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 16777619u;
    return h;
}

inline void appendLine(std::string& out, const std::string& body) {
    char sum[16];
    std::snprintf(sum, sizeof sum, " #%08x\n", checksum(body.data(), body.size()));
    out += body;
    out += sum;
}

inline bool isHiddenName(const std::string& name) {
    return name.size() > std::strlen(kHiddenPrefix) && name.size() < 64 &&
           name.compare(0, std::strlen(kHiddenPrefix), kHiddenPrefix) == 0 && name.find('/') == std::string::npos &&
           name.find(".journal") == std::string::npos;
}

constexpr int kJournalVersion = 3;
constexpr int kOldestJournalVersion = 2;

// The body of one line, where its checksum vouches for it.
inline bool intactBody(const std::string& line, std::string& body) {
    const std::size_t mark = line.rfind(" #");
    if (mark == std::string::npos || line.size() != mark + 10) return false;
    std::uint32_t sum = 0;
    for (std::size_t i = mark + 2; i < line.size(); ++i) {
        const char c = line[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return false;
        sum = sum << 4 | static_cast<std::uint32_t>(digit);
    }
    if (sum != checksum(line.data(), mark)) return false;
    body = line.substr(0, mark);
    return true;
}

// The words of a body, which a run writes separated by single spaces:
// false for any other spacing.
inline bool wordsOf(const std::string& body, std::vector<std::string>& words) {
    words.clear();
    for (std::size_t at = 0;;) {
        const std::size_t end = body.find(' ', at);
        words.push_back(body.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (words.back().empty()) return false;
        if (end == std::string::npos) return true;
        at = end + 1;
    }
}

// A count as a run writes it: decimal digits, no sign, no leading zero.
inline bool smallNumberFrom(const std::string& word, int& value) {
    std::uint64_t n = 0;
    if (!recovery_detail::numberFrom(word, n) || n > 1000 || word != std::to_string(n)) return false;
    value = static_cast<int>(n);
    return true;
}

// The header's words: "cipherfile journal VERSION outputs COUNT".
inline bool readHeader(const std::vector<std::string>& w, int& version, JournalText& p) {
    return w.size() == 5 && w[0] == "cipherfile" && w[1] == "journal" && smallNumberFrom(w[2], version) &&
           version >= kOldestJournalVersion && version <= kJournalVersion && w[3] == "outputs" &&
           smallNumberFrom(w[4], p.outputs) && p.outputs >= 1 && p.outputs <= 3;
}

// One line after the header, of a journal of `version` on `stemName`,
// into `p`: false for anything but a line that a run writes.
inline bool readLine(const std::vector<std::string>& w, int version, const std::string& stemName, JournalText& p) {
    const std::string& kind = w[0];
    if (kind == "temp" && w.size() == 2 && isHiddenName(w[1])) {
        p.temporaries.push_back(w[1]);
        return true;
    }
    if (kind == "place" && w.size() == 5) {
        JournalEntry e;
        e.staged = w[2];
        e.kept = w[3];
        if (!recovery_detail::hexFrom(w[1], e.target) || !isOutputOf(e.target, stemName) || !isHiddenName(e.staged) ||
            !isHiddenName(e.kept) || e.staged == e.kept || !parseIdentity(w[4], e.identity))
            return false;
        p.entries.push_back(std::move(e));
        return true;
    }
    if (kind == "aside" && w.size() == 2 && version >= 3) {
        std::string target;
        if (!recovery_detail::hexFrom(w[1], target) || !isOutputOf(target, stemName)) return false;
        p.asides.push_back(std::move(target));
        return true;
    }
    return false;
}

}  // namespace journal_detail

// What a journal's text says. A text that is empty, all zeros or cut short
// (a power failure before its first flush) says nothing; a last line cut
// short was never flushed, so nothing followed it. Any other line that is
// not one a run writes makes the text not well formed.
inline JournalText parseJournal(const std::string& text, const std::string& stemName) {
    using namespace journal_detail;
    JournalText p;
    bool first = true;
    int version = 0;
    std::string body;
    std::vector<std::string> words;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) break;  // a last line cut short
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!intactBody(line, body)) {
            if (at >= text.size()) break;  // the last line, never flushed
            p.wellFormed = false;
            return p;
        }
        const bool read = wordsOf(body, words) && (first ? readHeader(words, version, p) : readLine(words, version, stemName, p));
        first = false;
        if (!read) {
            p.wellFormed = false;
            return p;
        }
    }
    // Nothing at all, or only zeros: nothing was flushed.
    if (first && text.find_first_not_of('\0') != std::string::npos && text.find('\n') != std::string::npos)
        p.wellFormed = false;
    return p;
}

// The journal's line for one output, as parseJournal() reads it back.
inline std::string journalLine(const JournalEntry& e) {
    std::string hex;
    appendHex(hex, reinterpret_cast<const unsigned char*>(e.target.data()), e.target.size());
    std::string line;
    journal_detail::appendLine(line, "place " + hex + " " + e.staged + " " + e.kept + " " + formatIdentity(e.identity));
    return line;
}

// The journal's first line.
inline std::string journalHeader(int outputs) {
    std::string text;
    journal_detail::appendLine(text, "cipherfile journal " + std::to_string(journal_detail::kJournalVersion) +
                                         " outputs " + std::to_string(outputs));
    return text;
}


}  // namespace cipherfile
