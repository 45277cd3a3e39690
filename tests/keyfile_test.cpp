// SPDX-License-Identifier: MIT
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cipherfile/crypt.hpp"
#include "cipherfile/decrypt.hpp"
#include "cipherfile/keyfile.hpp"
#include "support.hpp"

namespace cf = cipherfile;
using namespace testing_support;

namespace {

// The pointer carries no length and is valid only while the string lives. Callers that hand it on
// as a key or an IV must pass at least 32 bytes.
const unsigned char* bytesOf(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Both arguments must be 32 bytes long: the writer gets bare pointers, so it cannot notice a short
// string.
std::string compose(const std::string& key, const std::string& iv) { return cf::composeKeyFile(bytesOf(key), bytesOf(iv)); }

// The range is half-open and its end is explicit, so a zero byte inside the text does not cut it
// short.
cf::KeyFileContent parse(const std::string& text) { return cf::parseKeyFile(text.data(), text.data() + text.size()); }

// The length of 32 is given because a key may hold zero bytes, and a string built from the pointer
// alone would stop at the first one.
std::string keyOf(const cf::KeyFileContent& c) { return std::string(reinterpret_cast<const char*>(c.key), 32); }
std::string ivOf(const cf::KeyFileContent& c) { return std::string(reinterpret_cast<const char*>(c.iv), 32); }

// Copies an engine's current key or IV into a string, so that a mismatch prints both values. The
// copy has to be made here, while the block that get() points into still exists.
std::string blockOf(const cf::aes& engine, bool key) {
    cf::SecretBlock block(key ? engine.getAesKey() : engine.getAesIV());
    return std::string(reinterpret_cast<char*>(block.get()), 32);
}

// This and kIv are exactly 32 bytes each, and neither holds a character that JSON must escape, so
// the composed text contains them verbatim.
const std::string kKey = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef";
const std::string kIv = "0123456789ghijklmnopqrstuvwxyz!#";

TEST(KeyFileWriter, PlainBytesGiveThe91ByteLayout) {
    const std::string text = compose(kKey, kIv);
    EXPECT_EQ(text, "{\n\t\"IV\" : \"" + kIv + "\",\n\t\"key\" : \"" + kKey + "\"\n}");
    // The fixed parts take 11 bytes before the IV, 13 between the values and 3 at the end: 27 + 32
    // + 32 = 91. Escapes make a file longer than this.
    EXPECT_EQ(text.size(), 91u);
}

TEST(KeyFileWriter, EscapesOnlyWhatJsonRequires) {
    std::string key(32, 'k');
    // The explicit 15 keeps the bytes after \x00, which would otherwise end the literal. The
    // replacement keeps the key at 32 bytes: 15 special ones, then 17 times 'k'.
    const std::string specials = std::string("\"\\\b\f\n\r\t\x00\x1b\x0b\x1f/\x7f\x80\xff", 15);
    key.replace(0, specials.size(), specials);
    const std::string text = compose(key, kIv);
    const std::string escaped = "\\\"\\\\\\b\\f\\n\\r\\t\\u0000\\u001B\\u000B\\u001F/\x7f\x80\xff" + std::string(17, 'k');
    EXPECT_EQ(text, "{\n\t\"IV\" : \"" + kIv + "\",\n\t\"key\" : \"" + escaped + "\"\n}");
}

TEST(KeyFileWriter, WritesEachByteAsItsClassOfTheEscapingTableSays) {
    // The bytes at the edges of each class: the control bytes written as
    // \u00XX, the seven short escapes, and the bytes written as themselves,
    // from the space up (0x7F and 0x80 to 0xFF included). Each stands at the
    // start, the middle and the end of the key, and fills the whole IV.
    const struct {
        unsigned char byte;
        std::string written;
    } cases[] = {
        {0x00, "\\u0000"}, {0x07, "\\u0007"}, {0x08, "\\b"},      {0x09, "\\t"},  {0x0A, "\\n"},  {0x0B, "\\u000B"},
        {0x0C, "\\f"},     {0x0D, "\\r"},     {0x0E, "\\u000E"},  {0x1F, "\\u001F"}, {0x20, " "},  {0x21, "!"},
        {0x22, "\\\""},    {0x23, "#"},       {0x2F, "/"},        {0x5B, "["},    {0x5C, "\\\\"}, {0x5D, "]"},
        {0x7E, "~"},       {0x7F, "\x7f"},    {0x80, "\x80"},     {0xFF, "\xff"},
    };
    for (const auto& c : cases) {
        const char b = static_cast<char>(c.byte);
        std::string key = kKey;
        key[0] = key[15] = key[31] = b;
        const std::string escapedKey = c.written + kKey.substr(1, 14) + c.written + kKey.substr(16, 15) + c.written;
        std::string escapedIv;
        for (int i = 0; i < 32; ++i) escapedIv += c.written;
        const std::string text = compose(key, std::string(32, b));
        EXPECT_EQ(text, "{\n\t\"IV\" : \"" + escapedIv + "\",\n\t\"key\" : \"" + escapedKey + "\"\n}")
            << "byte " << static_cast<int>(c.byte);
        EXPECT_EQ(text.size(), 27 + escapedIv.size() + escapedKey.size());
        EXPECT_TRUE(cf::isComposedKeyFile(text.data(), text.size())) << "byte " << static_cast<int>(c.byte);
    }
}

TEST(KeyFile, EveryByteValueComesBackUnchanged) {
    TempDir dir;
    // Eight rounds of 32 values cover all 256 in the key and, counting down, in the IV. With first
    // = 32, the key holds 32 to 63 and the IV 223 down to 192, so the two always differ and a
    // mix-up of them would show.
    for (int first = 0; first < 256; first += 32) {
        std::string key, iv;
        for (int i = 0; i < 32; ++i) {
            key.push_back(static_cast<char>(first + i));
            iv.push_back(static_cast<char>(255 - first - i));
        }
        // Through the files that the engines write and read.
        cf::decrypt writer(dir / "in.enc", bytesOf(key), bytesOf(iv));
        ASSERT_EQ(writer.exportKey((dir / "k.key").c_str()), dir / "k.key");
        EXPECT_EQ(permissionBits(dir / "k.key"), 0600u);
        // An engine of the other type reads the file back, which ties the two to one format. The
        // import must replace both the key and the IV that this engine held before.
        cf::crypt reader(dir / "in");
        reader.importKey((dir / "k.key").c_str());
        EXPECT_EQ(blockOf(reader, true), key) << "key from byte " << first;
        EXPECT_EQ(blockOf(reader, false), iv) << "IV from byte " << first;
        // And with the roles of key and IV swapped.
        const auto swapped = parse(compose(iv, key));
        // Stops here on a refusal, because the key and IV of a failed parse have no meaning to
        // compare.
        ASSERT_TRUE(swapped.ok) << swapped.error;
        EXPECT_EQ(keyOf(swapped), iv);
        EXPECT_EQ(ivOf(swapped), key);
    }
}

TEST(KeyFileReader, AcceptsWhatJsonAllows) {
    const std::string longer = kKey + "and more bytes";
    const struct {
        const char* name;
        std::string text;
        std::string key;
        std::string iv;
    } cases[] = {
        {"members in the other order", "{\"key\":\"" + kKey + "\",\"IV\":\"" + kIv + "\"}", kKey, kIv},
        {"another indentation and CRLF", "{\r\n    \"IV\": \"" + kIv + "\",\r\n    \"key\": \"" + kKey + "\"\r\n}\r\n", kKey, kIv},
        {"a final line feed", compose(kKey, kIv) + "\n", kKey, kIv},
        {"comments", "/* keys */ {\n// the IV\n\"IV\" : \"" + kIv + "\", /* then */ \"key\" : \"" + kKey + "\" // end\n}", kKey, kIv},
        {"further members", "{\"note\": [1, {\"a\": null}], \"IV\": \"" + kIv + "\", \"key\": \"" + kKey + "\", \"Key\": 5}", kKey, kIv},
        {"a member twice: the later wins", "{\"key\": \"" + std::string(32, 'z') + "\", \"IV\": \"" + kIv + "\", \"key\": \"" + kKey + "\"}", kKey, kIv},
        {"a longer member gives its first 32 bytes", "{\"IV\": \"" + kIv + "\", \"key\": \"" + longer + "\"}", kKey, kIv},
        {"lower-case \\u escapes and the escaped solidus", "{\"IV\": \"" + kIv + "\", \"key\": \"\\u001b\\u001B\\/" + kKey.substr(3) + "\"}",
         "\x1b\x1b/" + kKey.substr(3), kIv},
        {"a surrogate pair gives four UTF-8 bytes", "{\"IV\": \"" + kIv + "\", \"key\": \"\\ud83d\\ude00" + kKey.substr(4) + "\"}",
         "\xf0\x9f\x98\x80" + kKey.substr(4), kIv},
        {"a zero byte", "{\"IV\": \"" + kIv + "\", \"key\": \"\\u0000" + kKey.substr(1) + "\"}", std::string(1, '\0') + kKey.substr(1), kIv},
    };
    for (const auto& c : cases) {
        const auto content = parse(c.text);
        ASSERT_TRUE(content.ok) << c.name << ": " << content.error;
        EXPECT_EQ(keyOf(content), c.key) << c.name;
        EXPECT_EQ(ivOf(content), c.iv) << c.name;
    }
}

// Refusals come from two stages, told apart by their prefix: the JSON parser's own message follows
// "Error from reader: ", while text that parses but has the wrong shape gives "Invalid key file:
// ". The messages are compared whole, so rewording one means changing it here too.
TEST(KeyFileReader, RefusesWhatIsNoKeyFile) {
    const std::string iv = "\"IV\": \"" + kIv + "\"";
    const std::string key = "\"key\": \"" + kKey + "\"";
    std::string deep;
    // By default jsoncpp stops at a nesting depth of 1000 and reports it by throwing. With 1100
    // brackets the limit is met before the missing closing ones, and the exception must come back
    // as an ordinary error, not leave the parse function.
    for (int i = 0; i < 1100; ++i) deep += "[";
    const struct {
        const char* name;
        std::string text;
        std::string error;
    } cases[] = {
        {"empty", "", "Error from reader: * Line 1, Column 1\n  Syntax error: value, object or array expected.\n"},
        {"not JSON", "\x8f\x12 ciphertext", "Error from reader: * Line 1, Column 1\n  Syntax error: value, object or array expected.\n"},
        {"nested too deep", deep, "Error from reader: Exceeded stackLimit in readValue().\n"},
        {"an array", "[\"" + kKey + "\"]", "Invalid key file: the top-level value is not an object\n"},
        {"a string", "\"" + kKey + kIv + "\"", "Invalid key file: the top-level value is not an object\n"},
        {"no key", "{" + iv + "}", "Invalid key file: \"key\" is missing\n"},
        {"no IV", "{" + key + "}", "Invalid key file: \"IV\" is missing\n"},
        {"names match case", "{\"Key\": \"" + kKey + "\", " + iv + "}", "Invalid key file: \"key\" is missing\n"},
        {"a number", "{\"key\": 12345678901234567890123456789012, " + iv + "}", "Invalid key file: \"key\" is not a string\n"},
        {"a boolean", "{\"key\": true, " + iv + "}", "Invalid key file: \"key\" is not a string\n"},
        {"null", "{\"key\": null, " + iv + "}", "Invalid key file: \"key\" is not a string\n"},
        {"an array member", "{\"key\": [\"" + kKey + "\"], " + iv + "}", "Invalid key file: \"key\" is not a string\n"},
        {"an object member", "{" + key + ", \"IV\": {\"IV\": \"" + kIv + "\"}}", "Invalid key file: \"IV\" is not a string\n"},
        {"a short key", "{\"key\": \"" + kKey.substr(1) + "\", " + iv + "}", "Invalid key file: \"key\" is shorter than 32 bytes\n"},
        {"a short IV", "{" + key + ", \"IV\": \"\\u0000\"}", "Invalid key file: \"IV\" is shorter than 32 bytes\n"},
    };
    // Nothing here ends the loop early, so one run reports each case that fails, by its name.
    for (const auto& c : cases) {
        const auto content = parse(c.text);
        EXPECT_FALSE(content.ok) << c.name;
        EXPECT_EQ(content.error, c.error) << c.name;
    }
}

TEST(KeyFile, ExportKeyNamesTheFileAfterTheInputsStem) {
    TempDir dir;
    // Only the last extension is dropped: "report.final.pdf" has the stem "report.final". Nothing
    // is imported, so the exported key and IV are the engine's own.
    cf::crypt engine(dir / "report.final.pdf");
    EXPECT_EQ(engine.exportKey(), dir / "report.final.key");
    // The stored path is unchanged: the ciphertext shares the key file's stem.
    EXPECT_EQ(engine.writeFile(bytesOf(kKey), 0), dir / "report.final.enc");
    const std::string text = readBytes(dir / "report.final.key");
    const auto content = parse(text);
    ASSERT_TRUE(content.ok);
    EXPECT_EQ(keyOf(content), blockOf(engine, true));
    EXPECT_EQ(ivOf(content), blockOf(engine, false));
}

}  // namespace

namespace {

TEST(KeyFileRecognition, OnlyWhatTheWriterWritesIsAKeyFileOfThisSystem) {
    // Encipher replaces an existing key file only if it holds exactly what
    // the writer gives; every such text also reads back through the reader.
    for (unsigned seed = 0; seed < 64; ++seed) {
        // The key's seeds run from 0 to 63 and the IV's from 100 to 163, so the two never share a
        // seed.
        const std::string key = patternBytes(32, seed), iv = patternBytes(32, seed + 100);
        const std::string text = compose(key, iv);
        EXPECT_TRUE(cf::isComposedKeyFile(text.data(), text.size())) << seed;
        const auto read = parse(text);
        ASSERT_TRUE(read.ok);
        EXPECT_EQ(keyOf(read), key);
    }
    // JSON that the reader takes as a key file, but that this system did not
    // write: another program's file, or one edited by hand.
    const std::string text = compose(kKey, kIv);
    const std::string others[] = {
        text + "\n",
        "{\"IV\": \"" + kIv + "\", \"key\": \"" + kKey + "\"}",
        "{\n\t\"key\" : \"" + kKey + "\",\n\t\"IV\" : \"" + kIv + "\"\n}",
        "{\n\t\"IV\" : \"" + kIv + "\",\n\t\"key\" : \"" + kKey + "and more\"\n}",
        "{\n\t\"IV\" : \"\\u0030" + kIv.substr(1) + "\",\n\t\"key\" : \"" + kKey + "\"\n}",
        "{\n\t\"IV\" : \"" + kIv + "\",\n\t\"key\" : \"" + kKey + "\",\n\t\"note\" : 1\n}",
    };
    for (const auto& other : others) {
        // Parsing first shows that the text is a usable key file, so the refusal that follows can
        // only be about its form.
        EXPECT_TRUE(parse(other).ok) << other;
        EXPECT_FALSE(cf::isComposedKeyFile(other.data(), other.size())) << other;
    }
    // Escapes as the writer writes them, and as it does not.
    std::string controls(32, 'k');
    controls[0] = '\x1b';
    controls[1] = '\n';
    const std::string escaped = compose(controls, kIv);
    EXPECT_TRUE(cf::isComposedKeyFile(escaped.data(), escaped.size()));
    std::string lower = escaped;
    // Both spellings are six characters, so only the case of one hex digit changes. Were the
    // escape not there, find would give npos and replace would throw, so the check below cannot
    // pass on unaltered text.
    lower.replace(lower.find("\\u001B"), 6, "\\u001b");
    EXPECT_FALSE(cf::isComposedKeyFile(lower.data(), lower.size()));
    // Tries every proper prefix, from empty to 90 bytes. The rest of the text still follows in
    // memory, so a check that read past the size it was given would accept a cut file and fail
    // here.
    for (std::size_t cut = 0; cut < text.size(); ++cut) EXPECT_FALSE(cf::isComposedKeyFile(text.data(), cut)) << cut;
}

}  // namespace

namespace {

TEST(KeyFileReader, WipesEveryStringOfTheDocumentInPlace) {
    // The strings of a parsed document, at every depth, as the reader left
    // them in the document's own storage.
    const std::string text = "{\"IV\": \"" + kIv + "\", \"key\": \"" + kKey +
                             "\", \"more\": [\"" + kKey + "\", {\"deep\": [[\"" + kIv + "\"]]}, 12, null, \"\"]}";
    Json::Value root;
    std::string errors;
    const Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors;
    std::vector<std::pair<const char*, const char*>> strings;
    // getString gives pointers into the values' own storage, not copies. They stay usable only
    // while these values are neither reassigned nor destroyed. Each string picked is 32 bytes
    // long; the empty one in "more" is there just for the wipe to pass over.
    for (const Json::Value* v : {&root["IV"], &root["key"], &root["more"][0], &root["more"][1]["deep"][0][0]}) {
        const char* begin = nullptr;
        const char* end = nullptr;
        ASSERT_TRUE(v->getString(&begin, &end));
        strings.emplace_back(begin, end);
    }

    cf::keyfile_detail::wipeStrings(root);
    // Reads through the pointers taken before the wipe. That is valid because the wipe overwrites
    // the bytes where they lie; one that assigned new strings would leave the old bytes in freed
    // memory.
    for (const auto& [begin, end] : strings) EXPECT_EQ(std::string(begin, end), std::string(32, '\0'));
    // Values that are not strings must come through the wipe unchanged.
    EXPECT_EQ(root["more"][2].asInt(), 12);
    EXPECT_TRUE(root["more"][3].isNull());
}

TEST(KeyFileReader, TheTextEndsInAZeroByteThatItDoesNotCount) {
    // jsoncpp reads the byte after a final carriage return when it reports
    // where an error is: the reader's text must be followed by a zero byte
    // of its own buffer. Every length up to a few allocator granules, so
    // that some end exactly where the allocator's block would.
    TempDir dir;
    for (std::size_t size = 0; size <= 100; ++size) {
        // Made only of carriage returns, so the text ends in one at every length but zero. At size
        // 0 the zero byte is all that the buffer has to hold.
        const std::string bytes(size, '\r');
        writeBytes(dir / "k.key", bytes);
        const cf::ReadResult text = cf::readKeyFileText((dir / "k.key").c_str());
        ASSERT_EQ(text.status, cf::ReadResult::Ok) << size;
        ASSERT_EQ(text.size, size);
        const char* data = reinterpret_cast<const char*>(text.data.get());
        EXPECT_EQ(std::string(data, size), bytes);
        // Reads one byte past the counted size on purpose: the buffer must be at least size + 1
        // bytes long.
        EXPECT_EQ(data[size], '\0') << size;
    }
    // A missing file has a status of its own and is not taken for an empty text, which reads as Ok
    // above.
    EXPECT_EQ(cf::readKeyFileText((dir / "missing.key").c_str()).status, cf::ReadResult::OpenFailed);
}

// exportKey() writes STEM.key over nothing, a key file of this system or a
// folder's refusal; anything else at the name might be another program's
// key, or is the input itself: the process ends before anything is
// written, and the name keeps what it held.
TEST(KeyFile, ExportKeyReplacesOnlyAKeyFileOfThisSystemThatIsNotTheInput) {
    const std::string ours = cf::composeKeyFile(bytesOf(kKey), bytesOf(kIv));
    const struct {
        const char* name;
        const char* input;                       // in the folder; its stem is "r"
        std::function<void(const TempDir&)> put;  // what r.key holds
        const char* refusal;                     // "" when the key file is written
    } cases[] = {
        {"nothing", "r.pdf", [](const TempDir&) {}, ""},
        {"a key file of ours", "r.pdf", [&](const TempDir& d) { writeBytes(d / "r.key", ours); }, ""},
        {"ours with a line feed more", "r.pdf", [&](const TempDir& d) { writeBytes(d / "r.key", ours + "\n"); },
         "Failed to open file: File exists\n"},
        {"another text", "r.pdf", [](const TempDir& d) { writeBytes(d / "r.key", "{\"key\": 1}"); },
         "Failed to open file: File exists\n"},
        {"the input itself, a key file of ours", "r.key", [&](const TempDir& d) { writeBytes(d / "r.key", ours); },
         "Failed to open file: File exists\n"},
        {"a symbolic link to a key file of ours", "r.pdf",
         [&](const TempDir& d) {
             writeBytes(d / "elsewhere", ours);
             ASSERT_EQ(::symlink("elsewhere", (d / "r.key").c_str()), 0);
         },
         "Failed to open file: File exists\n"},
        {"a folder", "r.pdf", [](const TempDir& d) { ASSERT_EQ(::mkdir((d / "r.key").c_str(), 0700), 0); },
         "Failed to open file: Is a directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.put(dir);
        const auto held = TempDir::listFolder(dir.path());
        const std::string before = exists(dir / "r.key") ? readBytes(dir / "r.key") : "";
        cf::crypt engine(dir / c.input);
        if (*c.refusal == '\0') {
            EXPECT_EQ(engine.exportKey(), dir / "r.key");
            const auto content = parse(readBytes(dir / "r.key"));
            ASSERT_TRUE(content.ok);
            EXPECT_EQ(keyOf(content), blockOf(engine, true));
            continue;
        }
        EXPECT_EXIT(engine.exportKey(), ::testing::ExitedWithCode(1), c.refusal);
        EXPECT_EQ(TempDir::listFolder(dir.path()), held);
        if (!before.empty()) {
            EXPECT_EQ(readBytes(dir / "r.key"), before);
        }
    }
}

}  // namespace
