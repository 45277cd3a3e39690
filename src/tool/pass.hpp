// SPDX-License-Identifier: MIT
// The programs' one pass over a file: the input read piece by piece, every
// piece through one cipher context in order, and every result piece written
// into the output's unnamed file. Memory stays at a few pieces whatever the
// size of the file, and the bytes are those of the whole-buffer operations.
//
// The pass overlaps its three steps: a reader thread reads ahead, the
// calling thread ciphers, and a writer thread writes, and at the end makes
// the output durable, behind it. Where its threads or its buffers cannot be
// had, and for the programs' inputs of one piece, the same steps run one
// after the other on the calling thread. What the cipher leaves of the key
// in registers and on the stack goes after each of its steps (wiping.hpp).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cipherfile/aes.hpp"
#include "tool/commit.hpp"
#include "cipherfile/crypt.hpp"
#include "cipherfile/decrypt.hpp"
#include "cipherfile/fileio.hpp"
#include "tool/pipeline.hpp"
#include "tool/progress.hpp"
#include "tool/signals.hpp"
#include "tool/wiping.hpp"

namespace cipherfile {

// Measured on 256 MiB (Encipher, Decrypt, roundtrip, mean of 9 runs):
// 128 KiB pieces 472, 232, 653 ms; 1 MiB 455, 204, 596 ms; 8 MiB 513, 240,
// 668 ms. Smaller pieces cost system calls, larger ones cache misses.
constexpr std::size_t kPassPiece = std::size_t{1} << 20;

// Pieces in flight between the reader and the cipher, and again between the
// cipher and the writer.
constexpr std::size_t kPassPiecesInFlight = 3;

// A cipher piece writes at most 16 bytes more than it is given, the end 16.
constexpr std::size_t kCipherSlack = 32;

struct PassResult {
    ReadResult::Status status = ReadResult::Ok;  // of reading the input
    int error = 0;
    std::uint64_t in = 0;   // the bytes that the input delivered
    std::int64_t out = 0;   // the bytes that the cipher gave, or -1
};

// How a pass runs: its steps overlapped in threads, or one after the other.
enum class PassMode { Overlapped, Serial };

namespace pass_detail {

// A small file needs no more than its own size: it is read in one piece.
inline std::size_t fittedPiece(const InputFile& in, std::size_t pieceSize) {
    if (!in.sizeKnown()) return pieceSize;
    return static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize, std::max<std::uint64_t>(in.size(), 16)));
}

// After a write failed, the rest of a regular input is neither read nor
// ciphered: the run will fail anyway, and a large input on a full disk
// would keep it going for as long as the whole pass. Its counts are still
// those of the whole pass: the input's size, and what the cipher gives
// for its last blocks alone (the cipher started again, on the last two
// whole blocks and what follows them: CBC decrypts the last block from the
// one before it, whose own result is not used), plus a byte for each byte
// before them. An input that has shrunk meanwhile fails its read.
template <class Begin, class CipherPiece, class End>
void countTheRest(InputFile& in, Begin begin, CipherPiece piece, End end, PassResult& r) {
    const std::uint64_t size = in.size();
    const auto tail = static_cast<std::size_t>(std::min<std::uint64_t>(size, 32 + size % 16));
    const PieceBuffer bytes(tail + 1), out(tail + kCipherSlack);
    if (!bytes || !out) {
        r.status = ReadResult::NoMemory;
        return;
    }
    if (!in.readAt(size - tail, bytes.get(), tail)) {
        r.status = in.status();
        return;
    }
    const std::int64_t pieceOut = begin() ? piece(bytes.get(), tail, out.get()) : -1;
    clearVectorRegisters();
    const std::int64_t endOut = pieceOut >= 0 ? end(out.get()) : -1;
    wipeStack();
    r.in = size;
    r.out = endOut >= 0 ? static_cast<std::int64_t>(size - tail) + pieceOut + endOut : -1;
}

template <class Begin, class CipherPiece, class End>
PassResult serialPass(InputFile& in, StagedFile& out, const char* phase, std::size_t pieceSize, Begin begin,
                      CipherPiece piece, End end) {
    PassResult r;
    pieceSize = fittedPiece(in, pieceSize);
    const PieceBuffer inBuffer(pieceSize);
    const PieceBuffer outBuffer(pieceSize + kCipherSlack);
    if (!inBuffer || !outBuffer) {
        r.status = ReadResult::NoMemory;
        return r;
    }
    Progress progress(phase, in.size(), in.sizeKnown());
    bool ciphering = begin();
    wipeStack();
    std::int64_t produced = 0;
    auto emit = [&](std::int64_t n) {
        clearVectorRegisters();
        if (n < 0) {
            ciphering = false;
            return;
        }
        out.write(outBuffer.get(), static_cast<std::size_t>(n));
        produced += n;
    };
    for (;;) {
        const std::size_t n = in.read(inBuffer.get(), pieceSize);
        if (in.status() != ReadResult::Ok) {
            r.status = in.status();
            r.error = in.error();
            return r;
        }
        if (n == 0) break;
        if (ciphering) emit(piece(inBuffer.get(), n, outBuffer.get()));
        progress.update(in.delivered());
        stopIfSignalled();
        if (!out.status() && in.regular() && in.delivered() < in.size()) {
            countTheRest(in, begin, piece, end, r);
            return r;
        }
    }
    if (ciphering) emit(end(outBuffer.get()));
    wipeStack();
    if (ciphering) out.flush();
    r.in = in.delivered();
    r.out = ciphering ? produced : -1;
    return r;
}

// ---- the overlapped pass ----

// The reader thread's task: the input read ahead into `ring`, piece by
// piece, and the ring closed after the last piece, complete when the input
// came to its end and not when a read failed.
inline void readAhead(InputFile& in, PieceRing& ring, std::size_t pieceSize) {
    while (Piece* p = ring.vacant(Waiting::Quietly)) {
        p->size = in.read(p->buffer.get(), pieceSize);
        if (p->size == 0) {
            ring.close(in.status() == ReadResult::Ok);
            return;
        }
        p->delivered = in.delivered();
        ring.publish();
    }
}

// The writer thread's task: the cipher's pieces written from `ring`, and
// the output made durable once the ring closes complete. A failed write
// sticks in `out` and is told through `failed`; the writer goes on taking
// pieces until the ring closes.
inline void writeBehind(StagedFile& out, PieceRing& ring, std::atomic<bool>& failed) {
    while (const Piece* p = ring.next(Waiting::Quietly)) {
        if (!out.write(p->buffer.get(), p->size)) failed.store(true, std::memory_order_relaxed);
        ring.release();
    }
    if (ring.complete()) out.flush();
}

// The two rings of the pass and the threads at their far ends: the reader
// fills `read` from the input, the writer empties `written` into the
// output. Only the reader touches the input, and only the writer the
// output, until both threads have ended; whatever happens, neither
// outlives the object.
class PassThreads {
public:
    explicit PassThreads(std::size_t pieceSize)
        : read_(kPassPiecesInFlight, pieceSize), written_(kPassPiecesInFlight, pieceSize + kCipherSlack) {}
    PassThreads(const PassThreads&) = delete;
    PassThreads& operator=(const PassThreads&) = delete;
    ~PassThreads() {
        read_.abandon();
        written_.abandon();
        reader_.join(Waiting::Quietly);
        writer_.join(Waiting::Quietly);
    }

    // False when the buffers or the threads could not be had, before
    // anything was read or written.
    bool start(InputFile& in, StagedFile& out, std::size_t pieceSize) {
        if (!read_ || !written_) return false;
        return writer_.start([this, &out] { writeBehind(out, written_, writeFailed_); }) &&
               reader_.start([this, &in, pieceSize] { readAhead(in, read_, pieceSize); });
    }

    PieceRing& read() noexcept { return read_; }
    PieceRing& written() noexcept { return written_; }
    bool writeFailed() const noexcept { return writeFailed_.load(std::memory_order_relaxed); }

    // Once the cipher has taken its last piece: whether the reader read the
    // whole input (never when the rest was `skipped`). Its ring is
    // abandoned: the reader has closed it by now; should it not have, it
    // must not wait.
    bool stopReading(bool skipped) {
        const bool whole = !skipped && read_.complete();
        read_.abandon();
        return whole;
    }

    // The writer given its last piece (`complete`: the output is whole, to
    // be made durable), and both threads ended.
    void finish(bool complete) {
        written_.close(complete);
        writer_.join(Waiting::CheckingSignals);
        reader_.join(Waiting::CheckingSignals);
    }

private:
    PieceRing read_;
    PieceRing written_;
    std::atomic<bool> writeFailed_{false};
    Worker writer_;
    Worker reader_;
};

// The calling thread's share: cipher steps, each into the writer's next
// piece, until one fails; the cipher then stops, and the rest of the input
// is only read.
class CipherIntoRing {
public:
    CipherIntoRing(PieceRing& written, bool begun) noexcept : written_(written), ciphering_(begun) {}

    // `cipherStep(output)` gives the bytes it wrote there, or -1.
    template <class Step>
    void step(Step cipherStep) {
        if (!ciphering_) return;
        Piece* o = written_.vacant(Waiting::CheckingSignals);
        const std::int64_t n = cipherStep(o->buffer.get());
        clearVectorRegisters();
        if (n < 0) {
            ciphering_ = false;
            return;
        }
        o->size = static_cast<std::size_t>(n);
        produced_ += n;
        written_.publish();
    }

    bool ciphering() const noexcept { return ciphering_; }
    std::int64_t produced() const noexcept { return produced_; }

private:
    PieceRing& written_;
    bool ciphering_;
    std::int64_t produced_ = 0;
};

// The reader's pieces through the cipher, until the input ends; or until,
// after a failed write, the rest of a regular input need not be ciphered:
// true then.
template <class CipherPiece>
bool cipherThePieces(PassThreads& threads, CipherIntoRing& cipher, CipherPiece& piece, const InputFile& in,
                     Progress& progress) {
    PieceRing& read = threads.read();
    while (const Piece* p = read.next(Waiting::CheckingSignals)) {
        cipher.step([&](unsigned char* o) { return piece(p->buffer.get(), p->size, o); });
        progress.update(p->delivered);
        const bool rest = p->delivered < in.size();
        read.release();
        stopIfSignalled();
        if (threads.writeFailed() && in.regular() && rest) return true;
    }
    return false;
}

// The overlapped pass; false when its buffers or its threads could not be
// had, before anything was read or written.
template <class Begin, class CipherPiece, class End>
bool overlappedPass(InputFile& in, StagedFile& out, const char* phase, std::size_t pieceSize, Begin begin,
                    CipherPiece piece, End end, PassResult& r) {
    pieceSize = fittedPiece(in, pieceSize);
    PassThreads threads(pieceSize);
    if (!threads.start(in, out, pieceSize)) return false;

    Progress progress(phase, in.size(), in.sizeKnown());
    CipherIntoRing cipher(threads.written(), begin());
    wipeStack();
    const bool skipped = cipherThePieces(threads, cipher, piece, in, progress);
    const bool wholeInput = threads.stopReading(skipped);
    if (wholeInput) cipher.step([&](unsigned char* o) { return end(o); });
    wipeStack();
    threads.finish(wholeInput && cipher.ciphering());

    if (skipped && in.status() == ReadResult::Ok) {
        countTheRest(in, begin, piece, end, r);
    } else if (!wholeInput) {
        r.status = in.status();
        r.error = in.error();
    } else {
        r.in = in.delivered();
        r.out = cipher.ciphering() ? cipher.produced() : -1;
    }
    return true;
}

}  // namespace pass_detail

// The pass, with the engine's three steps (begin, piece, end) as calls. A
// failing output write is kept in `out` for the commit to report; the rest
// of a regular input is then counted, not read (countTheRest), and that of
// any other input is still read and ciphered. A failing cipher step stops
// the cipher, but the input is still read to its end, so that the count of
// its bytes is true. The output is flushed only when the cipher has given
// all of it.
template <class Begin, class CipherPiece, class End>
PassResult runPass(InputFile& in, StagedFile& out, const char* phase, std::size_t pieceSize, Begin begin,
                   CipherPiece piece, End end, PassMode mode = PassMode::Overlapped) {
    PassResult r;
    if (mode == PassMode::Overlapped && pass_detail::overlappedPass(in, out, phase, pieceSize, begin, piece, end, r))
        return r;
    return pass_detail::serialPass(in, out, phase, pieceSize, begin, piece, end);
}

inline PassResult encryptPass(crypt& engine, InputFile& in, StagedFile& out, const char* phase = "encrypting",
                              std::size_t pieceSize = kPassPiece, PassMode mode = PassMode::Overlapped) {
    return runPass(
        in, out, phase, pieceSize, [&] { return engine.aesEncryptBegin(); },
        [&](const unsigned char* p, std::size_t n, unsigned char* o) { return engine.aesEncryptPiece(p, n, o); },
        [&](unsigned char* o) { return engine.aesEncryptEnd(o); }, mode);
}

inline PassResult decryptPass(decrypt& engine, InputFile& in, StagedFile& out, const char* phase = "decrypting",
                              std::size_t pieceSize = kPassPiece, PassMode mode = PassMode::Overlapped) {
    return runPass(
        in, out, phase, pieceSize, [&] { return engine.aesDecryptBegin(); },
        [&](const unsigned char* p, std::size_t n, unsigned char* o) { return engine.aesDecryptPiece(p, n, o); },
        [&](unsigned char* o) { return engine.aesDecryptEnd(o); }, mode);
}

// The programs' pass: overlapped, except on an input of one piece, whose
// read, cipher and write cannot overlap anyway; there the start of the
// threads and the hand-overs between them would cost more than a tenth of
// the run (0.6 of 4 ms on 1 KiB). The bench builds a copy of the programs
// with the serial pass, to compare the two on the same machine.
inline PassMode programPass(const InputFile& in) {
#if defined(CIPHERFILE_BENCH_SERIAL_PASS) && CIPHERFILE_BENCH_SERIAL_PASS
    static_cast<void>(in);
    return PassMode::Serial;
#else
    return in.sizeKnown() && in.size() <= kPassPiece ? PassMode::Serial : PassMode::Overlapped;
#endif
}

// For the programs, which hold their engine as an aes: the pass of a crypt,
// or of a decrypt, ending the process when the input cannot be read.
inline PassResult encryptFile(aes& engine, InputFile& in, StagedFile& out, const char* phase = "encrypting") {
    const PassResult r = encryptPass(dynamic_cast<crypt&>(engine), in, out, phase, kPassPiece, programPass(in));
    aes::exitOnReadFailure(r.status, r.error);
    return r;
}

inline PassResult decryptFile(aes& engine, InputFile& in, StagedFile& out, const char* phase = "decrypting") {
    const PassResult r = decryptPass(dynamic_cast<decrypt&>(engine), in, out, phase, kPassPiece, programPass(in));
    aes::exitOnReadFailure(r.status, r.error);
    return r;
}

}  // namespace cipherfile
