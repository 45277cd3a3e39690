// SPDX-License-Identifier: MIT
// The pass in pieces against the whole-buffer operations, in both
// directions: the engines' piece forms over any sequence of piece sizes
// (empty pieces included), and the programs' pass from a file into a staged
// file with any piece size, must give exactly the bytes of aesEncrypt or
// aesDecrypt on the whole message, and fail exactly where they fail.
//
// Input: a mode byte, two bytes that choose the pass's piece size, a count
// byte and 15 bytes of piece sizes for the piece forms, 32 key bytes and
// 32 IV bytes (missing ones are zeros), then the message, of which the
// first kLongestMessage bytes are used. The low two bits of the mode byte:
//   1  decrypt (else encrypt)
//   2  when decrypting, decrypt the message's ciphertext (else the message
//      itself, which is mostly refused: wrong length or padding)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cipher_support.hpp"
#include "tool/pass.hpp"

namespace cf = cipherfile;
using fuzz_support::bytesOf;
using fuzz_support::cipher;
using fuzz_support::expectSame;
using fuzz_support::Outcome;

namespace {

constexpr std::size_t kLongestMessage = 4096;
constexpr std::size_t kHeader = 1 + 2 + 1 + 15 + 32 + 32;

// Appends what one step wrote into its buffer of exactly `room` bytes, so
// that AddressSanitizer catches a step that writes more than it may.
template <class Step>
bool append(std::string& out, std::size_t room, Step step) {
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[room]);
    const std::int64_t n = step(buffer.get());
    if (n < 0) return false;
    FUZZ_CHECK(static_cast<std::size_t>(n) <= room,
               "a step wrote " + std::to_string(n) + " bytes into room for " + std::to_string(room));
    out.append(reinterpret_cast<const char*>(buffer.get()), static_cast<std::size_t>(n));
    return true;
}

// The piece forms: begin, one piece call per size (cycling through
// `sizes`), end. A piece may write its length plus 16 bytes, the end 16.
template <class Begin, class Piece, class End>
Outcome inPieces(const std::string& in, const std::vector<std::size_t>& sizes, Begin begin, Piece piece, End end) {
    if (!begin()) return {};
    Outcome o{true, ""};
    std::size_t done = 0, step = 0, empty = 0;
    while (done < in.size()) {
        std::size_t n = sizes.empty() ? in.size() : std::min(sizes[step++ % sizes.size()], in.size() - done);
        // A whole round of empty pieces: the rest goes in one.
        if (n == 0 && ++empty > sizes.size()) n = in.size() - done;
        if (n > 0) empty = 0;
        const unsigned char* p = bytesOf(in) + done;
        o.ok = o.ok && append(o.bytes, n + 16, [&](unsigned char* out) { return piece(p, n, out); });
        done += n;
    }
    o.ok = o.ok && append(o.bytes, 16, end);
    if (!o.ok) o.bytes.clear();
    return o;
}

Outcome inPieces(cf::crypt& engine, const std::string& in, const std::vector<std::size_t>& sizes) {
    return inPieces(
        in, sizes, [&] { return engine.aesEncryptBegin(); },
        [&](const unsigned char* p, std::size_t n, unsigned char* out) { return engine.aesEncryptPiece(p, n, out); },
        [&](unsigned char* out) { return engine.aesEncryptEnd(out); });
}

Outcome inPieces(cf::decrypt& engine, const std::string& in, const std::vector<std::size_t>& sizes) {
    return inPieces(
        in, sizes, [&] { return engine.aesDecryptBegin(); },
        [&](const unsigned char* p, std::size_t n, unsigned char* out) { return engine.aesDecryptPiece(p, n, out); },
        [&](unsigned char* out) { return engine.aesDecryptEnd(out); });
}

// The folder of the staged outputs, which leave nothing in it.
const std::string& scratchFolder() {
    static const std::string folder = [] {
        char pattern[] = "/tmp/cipherfile-fuzz-pass-XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        static std::string made = pattern;
        std::atexit([] { ::rmdir(made.c_str()); });
        return made;
    }();
    return folder;
}

cf::PassResult pass(cf::crypt& engine, cf::InputFile& in, cf::StagedFile& out, std::size_t piece) {
    return cf::encryptPass(engine, in, out, "encrypting", piece);
}

cf::PassResult pass(cf::decrypt& engine, cf::InputFile& in, cf::StagedFile& out, std::size_t piece) {
    return cf::decryptPass(engine, in, out, "decrypting", piece);
}

// The programs' pass: the message from a file, the result into a staged
// file, read back from it.
template <class Engine>
Outcome throughFiles(Engine& engine, const std::string& message, std::size_t piece) {
    const cf::Fd input(::memfd_create("message", MFD_CLOEXEC));
    FUZZ_CHECK(input && ::pwrite(input.get(), message.data(), message.size(), 0) ==
                            static_cast<ssize_t>(message.size()),
               "memfd_create or pwrite failed");
    cf::InputFile in = cf::InputFile::of(input.get());
    cf::WriteResult created;
    cf::StagedFile out = cf::StagedFile::create(scratchFolder() + "/out", cf::Permissions::LikeFopen, created);
    FUZZ_CHECK(created, "the staged file could not be created");
    const cf::PassResult r = pass(engine, in, out, piece);
    FUZZ_CHECK(r.status == cf::ReadResult::Ok && r.in == message.size() && out.status(),
               "the pass read " + std::to_string(r.in) + " of " + std::to_string(message.size()) + " bytes");
    if (r.out < 0) return {};
    const cf::Fd back = out.reader();
    struct stat st {};
    FUZZ_CHECK(::fstat(back.get(), &st) == 0 && st.st_size == r.out,
               "the pass gave " + std::to_string(r.out) + " bytes and wrote " + std::to_string(st.st_size));
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    FUZZ_CHECK(::pread(back.get(), bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()),
               "the staged file could not be read back");
    return {true, bytes};
}

// One engine through all three, in this order: it must come out of each
// ready for the next.
template <class Engine>
void compare(Engine& engine, const std::string& in, const std::vector<std::size_t>& sizes, std::size_t piece) {
    const Outcome expected = cipher(engine, in);
    expectSame(inPieces(engine, in, sizes), expected, "piece forms", in);
    expectSame(throughFiles(engine, in, piece), expected, "pass with pieces of " + std::to_string(piece), in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    unsigned char header[kHeader] = {};
    std::copy(data, data + std::min(size, kHeader), header);
    const unsigned mode = header[0];
    const std::string message =
        size > kHeader ? std::string(reinterpret_cast<const char*>(data) + kHeader, std::min(size - kHeader, kLongestMessage))
                       : "";
    // From one byte to a few blocks more than the message.
    const std::size_t piece = 1 + (header[1] | header[2] << 8) % (message.size() + 48);
    std::vector<std::size_t> sizes(header + 4, header + 4 + std::min<unsigned>(header[3] % 16, 15));
    const unsigned char* key = header + 19;
    const unsigned char* iv = header + 51;

    if (mode & 1) {
        std::string in = message;
        if (mode & 2) {
            cf::crypt encrypting("fuzz.bin");
            encrypting.setAesKey(key);
            encrypting.setAesIV(iv);
            in = cipher(encrypting, message).bytes;
        }
        cf::decrypt engine("fuzz.enc", key, iv);
        compare(engine, in, sizes, piece);
    } else {
        cf::crypt engine("fuzz.bin");
        engine.setAesKey(key);
        engine.setAesIV(iv);
        compare(engine, message, sizes, piece);
    }
    return 0;
}
