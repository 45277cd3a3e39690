// SPDX-License-Identifier: MIT
// What a running program keeps of its secrets. Stopped at its first write
// to its output, a program's memory is read through /proc/PID/mem and the
// copies of its key and IV are counted; and the program must not be
// dumpable, so that a crash writes none of them to disk. Reading another
// process's memory needs CAP_SYS_PTRACE (root): without it these tests skip
// themselves.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cipherfile/crypt.hpp"
#include "cipherfile/keyfile.hpp"
#include "cli.hpp"
#include "fault/fault.hpp"
#include "support.hpp"

namespace cf = cipherfile;
using testing_support::patternBytes;
using testing_support::readBytes;
using testing_support::TempDir;
using testing_support::writeBytes;

namespace {

// ---- capabilities, without libcap ----

struct Capabilities {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
};

Capabilities ownCapabilities() {
    Capabilities c;
    ::syscall(SYS_capget, &c.header, c.data);
    return c;
}

bool hasEffective(const Capabilities& c, int cap) { return (c.data[cap / 32].effective >> (cap % 32)) & 1u; }

// Drops CAP_SYS_PTRACE from the calling process for good: from its
// bounding set, so that a program it then executes has none, and from its
// own effective and permitted sets. An ordinary user's process, which has
// it in none of its sets, has nothing to drop (and no right to change its
// bounding set): the programs it runs get none either.
bool dropPtraceCapability() {
    Capabilities c = ownCapabilities();
    const std::uint32_t bit = 1u << (CAP_SYS_PTRACE % 32);
    const auto& own = c.data[CAP_SYS_PTRACE / 32];
    if (((own.effective | own.permitted | own.inheritable) & bit) == 0 && ::geteuid() != 0) return true;
    c.data[CAP_SYS_PTRACE / 32].effective &= ~bit;
    c.data[CAP_SYS_PTRACE / 32].permitted &= ~bit;
    c.data[CAP_SYS_PTRACE / 32].inheritable &= ~bit;
    return ::prctl(PR_CAPBSET_DROP, CAP_SYS_PTRACE, 0, 0, 0) == 0 && ::syscall(SYS_capset, &c.header, c.data) == 0;
}

bool mayReadOtherProcesses() { return hasEffective(ownCapabilities(), CAP_SYS_PTRACE); }

// Whether a process of the same user and the same capabilities as `pid`,
// but without CAP_SYS_PTRACE, may open its memory: the kernel allows that
// for a dumpable process and refuses it for one that is not. Tried in a
// child process, which drops the capability first.
bool peerMayOpenMemory(pid_t pid) {
    const pid_t helper = ::fork();
    if (helper == 0) {
        if (!dropPtraceCapability()) ::_exit(2);
        const int fd = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
        ::_exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(helper, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "the helper could not drop CAP_SYS_PTRACE";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- a process's memory ----

struct Mapping {
    std::string name;  // the mapped file, [heap], [stack], or "anonymous"
    bool writable = false;
    std::uint64_t begin = 0;
    std::string bytes;
};

// Every readable mapping of the process, as it is at this moment.
std::vector<Mapping> readMemory(pid_t pid) {
    std::vector<Mapping> memory;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    const cf::Fd mem(::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(mem) << "cannot open the memory of " << pid << ": " << std::strerror(errno);
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, name;
        fields >> range >> perms >> offset >> device >> inode;
        std::getline(fields >> std::ws, name);
        if (perms[0] != 'r' || name == "[vvar]" || name == "[vsyscall]") continue;
        Mapping m;
        m.name = name.empty() ? "anonymous" : name;
        m.writable = perms[1] == 'w';
        m.begin = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        const std::uint64_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        m.bytes.resize(end - m.begin);
        const ssize_t n = ::pread(mem.get(), m.bytes.data(), m.bytes.size(), static_cast<off_t>(m.begin));
        m.bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        memory.push_back(std::move(m));
    }
    return memory;
}

// Where the bytes occur: the mapping's name for each copy.
std::vector<std::string> copiesOf(const std::vector<Mapping>& memory, const std::string& bytes) {
    std::vector<std::string> places;
    for (const auto& m : memory)
        for (auto at = m.bytes.find(bytes); at != std::string::npos; at = m.bytes.find(bytes, at + 1))
            places.push_back(m.name.substr(m.name.rfind('/') + 1));
    return places;
}

std::string joined(const std::vector<std::string>& places) {
    std::string s;
    for (const auto& p : places) s += (s.empty() ? "" : ", ") + p;
    return "[" + s + "]";
}

// A key known by its display only: the 32 bytes at a 16-byte boundary of
// writable memory whose digest the display shows (the C allocator aligns
// an engine's key block so). "" if there are none.
std::string keyWithDisplay(const std::vector<Mapping>& memory, const std::string& display) {
    for (const auto& m : memory) {
        if (!m.writable) continue;
        for (std::size_t at = (16 - m.begin % 16) % 16; at + 32 <= m.bytes.size(); at += 16)
            if (cf::keyDisplay(reinterpret_cast<const unsigned char*>(m.bytes.data()) + at) == display)
                return m.bytes.substr(at, 32);
    }
    return "";
}

// The copies of a key and an IV in a process's memory: raw, and as the key
// file escapes them (counted apart only where escaping changes them).
struct Copies {
    std::vector<std::string> key, iv, keyText, ivText;
};

std::string escaped(const std::string& raw) {
    std::string text;
    cf::appendEscaped(text, reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    return text;
}

Copies copiesOfSecrets(const std::vector<Mapping>& memory, const std::string& key, const std::string& iv) {
    Copies c{copiesOf(memory, key), copiesOf(memory, iv), {}, {}};
    if (escaped(key) != key) c.keyText = copiesOf(memory, escaped(key));
    if (escaped(iv) != iv) c.ivText = copiesOf(memory, escaped(iv));
    return c;
}

// Every trace of one 32-byte secret in a process's memory: its whole
// copies; the copies of its first and of its last 16 bytes, whole copies
// included (the C allocator overwrites the first 16 bytes of a block it
// takes back, so an unwiped copy that was released keeps its last half
// only); and its text as the key file escapes it, whole or by halves,
// where escaping changes it.
struct Traces {
    std::vector<std::string> whole, head, tail, text;
    std::size_t headsAlone() const { return head.size() - std::min(head.size(), whole.size()); }
    std::size_t tailsAlone() const { return tail.size() - std::min(tail.size(), whole.size()); }
};

Traces tracesOf(const std::vector<Mapping>& memory, const std::string& secret) {
    Traces t{copiesOf(memory, secret), copiesOf(memory, secret.substr(0, 16)), copiesOf(memory, secret.substr(16)),
             {}};
    for (const std::string& piece : {secret, secret.substr(0, 16), secret.substr(16)}) {
        const std::string text = escaped(piece);
        if (text == piece) continue;
        const auto at = copiesOf(memory, text);
        t.text.insert(t.text.end(), at.begin(), at.end());
    }
    return t;
}

std::string described(const Traces& t) {
    return std::to_string(t.whole.size()) + " " + joined(t.whole) + ", first half " + std::to_string(t.head.size()) +
           " " + joined(t.head) + ", last half " + std::to_string(t.tail.size()) + " " + joined(t.tail) +
           ", escaped " + std::to_string(t.text.size()) + " " + joined(t.text);
}

// What a secret may leave besides its whole copies: halves that no whole
// copy holds (a decryption context's last round key is the key's first
// half; what jsoncpp released of its decoding keeps a last half), and
// never any of its escaped text.
struct Leftovers {
    std::size_t heads = 0, tails = 0;
};

void expectNoMoreThan(const Traces& t, const Leftovers& allowed, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_LE(t.headsAlone(), allowed.heads) << described(t);
    EXPECT_LE(t.tailsAlone(), allowed.tails) << described(t);
    EXPECT_EQ(t.text.size(), 0u) << described(t);
    std::printf("  %s %s\n", what, described(t).c_str());
}

// A cipher context keeps the IV's first half as it was given and as the
// chain goes on. Decrypt's context keeps the key's first half as its last
// round key, and what jsoncpp released of its decoding of the key file
// (its string temporaries, which it frees unwiped) keeps the last half of
// the key and at times of the IV until the end.
constexpr Leftovers kEncryptingIvLeftovers{2, 0};
constexpr Leftovers kDecryptingKeyLeftovers{1, 1}, kDecryptingIvLeftovers{2, 1};

// In the child: SIGCONT held back, so that the signal that ends the pause
// lets the program go on (and would only continue it if it arrived).
void holdBackSigcont() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCONT);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

const std::string kPlain = patternBytes(100000, 7);

// A key and an IV with bytes that the key file escapes.
std::string secret(unsigned seed) {
    std::string s = patternBytes(32, seed);
    s[3] = '\n';
    s[17] = '"';
    return s;
}

// A folder with report.enc and report.key for a known key and IV.
void writePair(const TempDir& dir, const std::string& key, const std::string& iv) {
    cf::crypt engine("report.pdf");
    engine.setAesKey(reinterpret_cast<const unsigned char*>(key.data()));
    engine.setAesIV(reinterpret_cast<const unsigned char*>(iv.data()));
    unsigned char* out = nullptr;
    const std::int64_t n = engine.aesEncrypt(reinterpret_cast<const unsigned char*>(kPlain.data()), kPlain.size(), &out);
    const cf::Buffer owned(out);
    ASSERT_GT(n, 0);
    writeBytes(dir / "report.enc", std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n)));
    writeBytes(dir / "report.key", cf::composeKeyFile(reinterpret_cast<const unsigned char*>(key.data()),
                                                      reinterpret_cast<const unsigned char*>(iv.data())));
}

#define SKIP_UNLESS_ROOT()                                                                          \
    if (!mayReadOtherProcesses()) GTEST_SKIP() << "reading another process's memory needs CAP_SYS_PTRACE (root)"

TEST(Secrets, EveryProgramPausedAtItsFirstWriteIsNotDumpable) {
    // What the check sees of a dumpable process with the same credentials:
    // a child of these tests, without CAP_SYS_PTRACE, waiting.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t control = ::fork();
    if (control == 0) {
        dropPtraceCapability();
        ::close(ready[1]);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char none;
    const ssize_t ended = ::read(ready[0], &none, 1);  // the end of the file: the child has dropped it
    static_cast<void>(ended);
    ::close(ready[0]);
    const bool controlReadable = peerMayOpenMemory(control);
    ::kill(control, SIGKILL);
    ::waitpid(control, nullptr, 0);
    if (!controlReadable && !mayReadOtherProcesses())
        GTEST_SKIP() << "this user may not open the memory of a process of its own here (kernel.yama.ptrace_scope)";
    ASSERT_TRUE(controlReadable) << "the check cannot tell a dumpable process";

    const struct {
        std::string program;
        std::vector<std::string> args;
    } runs[] = {
        {ROUNDTRIP_PATH, {"report.pdf"}},
        {ENCIPHER_PATH, {"report.pdf"}},
        {DECRYPT_PATH, {"report.enc", "report.key"}},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.program);
        TempDir dir;
        writeBytes(dir / "report.pdf", kPlain);
        writePair(dir, secret(1), secret(2));
        bool readable = true;
        const auto r = fault::runWithPause(
            run.program, run.args, dir.path(), "write:1", SIGKILL,
            [&](pid_t pid) { readable = peerMayOpenMemory(pid); }, [] { dropPtraceCapability(); });
        ASSERT_TRUE(r.paused) << r.err;
        EXPECT_FALSE(readable) << "the program is dumpable";
    }
}

#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_ADDRESS_SANITIZER()                                                                      \
    GTEST_SKIP() << "under AddressSanitizer the memory of a program is terabytes of mappings, and released " \
                    "blocks wait in its quarantine as they were: the copies are counted in the Release build"
#else
#define SKIP_UNDER_ADDRESS_SANITIZER() static_cast<void>(0)
#endif

// Runs the program until it is about to make the call `where`, takes its
// memory there, and lets it finish.
std::vector<Mapping> memoryAt(const std::string& where, const std::string& program,
                              const std::vector<std::string>& args, const TempDir& dir) {
    std::vector<Mapping> memory;
    const auto r = fault::runWithPause(
        program, args, dir.path(), where, SIGCONT, [&](pid_t pid) { memory = readMemory(pid); }, holdBackSigcont);
    EXPECT_TRUE(r.paused) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    return memory;
}

// Runs `program` paused at `where` and gives its memory there, and what it
// printed.
struct Paused {
    std::vector<Mapping> memory;
    testing_support::RunResult result;
};

Paused pausedAt(const std::string& where, const std::string& program, const std::vector<std::string>& args,
                const TempDir& dir) {
    Paused p;
    const auto r = fault::runWithPause(
        program, args, dir.path(), where, SIGCONT, [&](pid_t pid) { p.memory = readMemory(pid); }, holdBackSigcont);
    EXPECT_TRUE(r.paused) << where << ": " << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    p.result = r;
    return p;
}

// The copies that a program may hold while it ciphers: its engine's key
// and IV blocks, and in the cipher context of an encrypting engine one
// more of the key where AES-NI expands it (its first two round keys are
// the key itself). Of what the JSON reader released, glibc's reuse of a
// block overwrites its first 16 bytes: its decoding temporaries keep the
// last 16 bytes of the key and at times of the IV, never a whole copy.
void expectOnlyTheEnginesCopies(const std::vector<Mapping>& memory, const std::string& key, const std::string& iv,
                                std::size_t keysInContext, const Leftovers& keyLeft, const Leftovers& ivLeft) {
    const Copies c = copiesOfSecrets(memory, key, iv);
    EXPECT_GE(c.key.size(), 1u);
    EXPECT_LE(c.key.size(), 1 + keysInContext) << joined(c.key);
    EXPECT_EQ(c.iv.size(), 1u) << joined(c.iv);
    EXPECT_EQ(c.keyText.size(), 0u) << joined(c.keyText);
    EXPECT_EQ(c.ivText.size(), 0u) << joined(c.ivText);
    // Released blocks that held a copy, unwiped, would each keep a last
    // half; text that held the key file, its escaped pieces.
    expectNoMoreThan(tracesOf(memory, key), keyLeft, "key");
    expectNoMoreThan(tracesOf(memory, iv), ivLeft, "IV");
}

TEST(Secrets, DecryptHoldsNoCopyOfItsKeyFileOnceItCiphers) {
    SKIP_UNLESS_ROOT();
    SKIP_UNDER_ADDRESS_SANITIZER();
    // Key files with a few escapes, and with nothing but \u00XX escapes.
    for (const bool controls : {false, true}) {
        for (unsigned seed : {1u, 5u}) {
            std::string key = secret(seed), iv = secret(seed + 1);
            if (controls)
                for (std::string* s : {&key, &iv})
                    for (char& b : *s) b = static_cast<char>((static_cast<unsigned char>(b) % 31) + 1);
            SCOPED_TRACE(cli::hex(key) + " " + cli::hex(iv));
            TempDir dir;
            writePair(dir, key, iv);
            // Its first write is the journal's header, before the key file is
            // read; the second is the first to its output.
            const auto memory = memoryAt("write:2", DECRYPT_PATH, {"report.enc", "report.key"}, dir);
            EXPECT_EQ(readBytes(dir / "report.dec"), kPlain);
            std::printf("Decrypt at its first write to its output, key file of %zu bytes:\n",
                        readBytes(dir / "report.key").size());
            expectOnlyTheEnginesCopies(memory, key, iv, 0, kDecryptingKeyLeftovers, kDecryptingIvLeftovers);
        }
    }
}

TEST(Secrets, RoundtripHoldsOneKeyOnceItsFirstHalfIsDone) {
    SKIP_UNLESS_ROOT();
    SKIP_UNDER_ADDRESS_SANITIZER();
    TempDir dir;
    writeBytes(dir / "report.pdf", kPlain);
    // Stopped at its last link, the plaintext's: the decrypting engine holds
    // the key, the encrypting one is gone. Its IV is shown nowhere: only
    // the key is counted.
    int links = 0;
    {
        TempDir counting;
        writeBytes(counting / "report.pdf", kPlain);
        links = fault::countCalls(ROUNDTRIP_PATH, {"report.pdf"}, counting.path())["linkat"];
    }
    ASSERT_GE(links, 2);
    std::vector<Mapping> memory;
    const auto r = fault::runWithPause(
        ROUNDTRIP_PATH, {"report.pdf"}, dir.path(), "linkat:" + std::to_string(links), SIGCONT,
        [&](pid_t pid) { memory = readMemory(pid); }, holdBackSigcont);
    ASSERT_TRUE(r.paused) << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string key = keyWithDisplay(memory, cli::keyDisplayIn(r.err));
    ASSERT_EQ(key.size(), 32u) << "no key in the memory of roundtrip has the display it showed";
    const auto copies = copiesOf(memory, key);
    std::printf("roundtrip as it gives its plaintext its name:\n  key %zu %s\n", copies.size(), joined(copies).c_str());
    EXPECT_EQ(copies.size(), 1u) << joined(copies);
    expectNoMoreThan(tracesOf(memory, key), {}, "key");
}

TEST(Secrets, EncipherHoldsNoCopyOfItsKeyFileOnceItIsWritten) {
    SKIP_UNLESS_ROOT();
    SKIP_UNDER_ADDRESS_SANITIZER();
    TempDir dir;
    writeBytes(dir / "report.pdf", kPlain);
    // The key file's link gives it its name, written whole by then (the
    // first link of the run is its journal's, before the pass).
    const auto memory = memoryAt("linkat@report.key:1", ENCIPHER_PATH, {"report.pdf"}, dir);
    const auto [key, iv] = cli::keyFileMaterial(dir / "report.key");
    std::printf("Encipher as it gives its key file its name:\n");
    expectOnlyTheEnginesCopies(memory, key, iv, 1, {}, kEncryptingIvLeftovers);
}

// Encipher over a pair that it wrote before reads the old key file twice
// to tell that it may replace it: before the pass and as the pair takes
// its names. Each reading decodes the old key and IV and composes their
// text again to compare. Just after the second, as the new key file takes
// the old one's name, and at exit, nothing of the old key or IV is left,
// and of the new ones no more than the engine's copies.
TEST(Secrets, EncipherOverItsOwnPairKeepsNothingOfTheOldKey) {
    SKIP_UNLESS_ROOT();
    SKIP_UNDER_ADDRESS_SANITIZER();
    const std::string oldKey = secret(6), oldIv = secret(7);
    for (const std::string where : {"renameat2@report.key:1", "exit:1"}) {
        SCOPED_TRACE(where);
        TempDir dir;
        writeBytes(dir / "report.pdf", kPlain);
        writePair(dir, oldKey, oldIv);
        const Paused p = pausedAt(where, ENCIPHER_PATH, {"report.pdf"}, dir);
        const auto [key, iv] = cli::keyFileMaterial(dir / "report.key");
        ASSERT_NE(key, oldKey) << "the old key file was not replaced";
        std::printf("Encipher over its own pair, at %s:\n", where.c_str());
        expectNoMoreThan(tracesOf(p.memory, oldKey), {}, "old key");
        expectNoMoreThan(tracesOf(p.memory, oldIv), {}, "old IV");
        expectNoMoreThan(tracesOf(p.memory, key), {}, "key");
        expectNoMoreThan(tracesOf(p.memory, iv), kEncryptingIvLeftovers, "IV");
        EXPECT_EQ(copiesOf(p.memory, oldKey), std::vector<std::string>{});
        EXPECT_EQ(copiesOf(p.memory, oldIv), std::vector<std::string>{});
        if (where == "exit:1") {
            EXPECT_EQ(copiesOf(p.memory, key), std::vector<std::string>{});
            EXPECT_EQ(copiesOf(p.memory, iv), std::vector<std::string>{});
        }
    }
}

// ---- mid-pass, at the commit and at exit, every thread's stack included ----

const std::string kLargePlain = patternBytes((std::size_t{5} << 20) + 33, 11);

// The places where a copy of the key or IV may be: the engine's blocks and
// the cipher context, both in the heap of the main thread. A copy anywhere
// else (a thread's stack, the main stack, another arena) is a leak.
std::vector<std::string> outsideTheHeap(const std::vector<std::string>& places) {
    std::vector<std::string> outside;
    for (const auto& p : places)
        if (p != "[heap]") outside.push_back(p);
    return outside;
}

// A copy of the key at a 16-byte boundary of writable memory, found by its
// display: "" if there is none. For roundtrip, whose key the tests cannot
// know once its engines are gone.
std::string alignedKeyWithDisplay(const std::vector<Mapping>& memory, const std::string& display) {
    return keyWithDisplay(memory, display);
}

// Issue 24: the lazy binding of the dynamic linker saves every vector
// register on the stack of the thread that binds, and a new thread starts
// with its creator's registers: copies of the key turned up on a worker's
// stack mid-pass, and on the stacks of both workers and of the main thread
// at the commit and at exit. At each of those three points, with the
// shared libraries bound lazily as they are linked, the key and the IV are
// in the heap only (the engine, the cipher context), and at exit nowhere.
TEST(Secrets, MidPassAtTheCommitAndAtExitTheKeyIsInTheHeapOnly) {
    SKIP_UNLESS_ROOT();
    SKIP_UNDER_ADDRESS_SANITIZER();
    struct Run {
        std::string program;
        std::vector<std::string> args;
        std::size_t keysInContext;
        Leftovers keyLeft, ivLeft;
    };
    const Run runs[] = {
        {DECRYPT_PATH, {"report.enc", "report.key"}, 0, kDecryptingKeyLeftovers, kDecryptingIvLeftovers},
        {ENCIPHER_PATH, {"report.pdf"}, 1, {}, kEncryptingIvLeftovers},
        {ROUNDTRIP_PATH, {"report.pdf"}, 1, {}, {}},
    };
    const std::string key = secret(3), iv = secret(4);
    for (const auto& run : runs) {
        SCOPED_TRACE(run.program);
        const auto layOut = [&](const TempDir& dir) {
            if (run.program == DECRYPT_PATH) {
                cf::crypt engine("report.pdf");
                engine.setAesKey(reinterpret_cast<const unsigned char*>(key.data()));
                engine.setAesIV(reinterpret_cast<const unsigned char*>(iv.data()));
                unsigned char* out = nullptr;
                const std::int64_t n = engine.aesEncrypt(reinterpret_cast<const unsigned char*>(kLargePlain.data()),
                                                         kLargePlain.size(), &out);
                const cf::Buffer owned(out);
                ASSERT_GT(n, 0);
                writeBytes(dir / "report.enc", std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n)));
                writeBytes(dir / "report.key", cf::composeKeyFile(reinterpret_cast<const unsigned char*>(key.data()),
                                                                  reinterpret_cast<const unsigned char*>(iv.data())));
            } else {
                writeBytes(dir / "report.pdf", kLargePlain);
            }
        };
        TempDir counting;
        layOut(counting);
        auto counts = fault::countCalls(run.program, run.args, counting.path());
        ASSERT_GE(counts["read"], 4);
        ASSERT_GE(counts["linkat"], 1);
        const struct {
            std::string name;
            std::string where;
        } points[] = {
            {"mid-pass", "read:" + std::to_string(counts["read"] / 2)},
            {"at the commit", "linkat:" + std::to_string(counts["linkat"])},
            {"at exit", "exit:1"},
        };
        std::string knownKey, knownIv;
        for (const auto& point : points) {
            SCOPED_TRACE(point.name);
            TempDir dir;
            layOut(dir);
            const Paused p = pausedAt(point.where, run.program, run.args, dir);
            if (run.program == DECRYPT_PATH) {
                knownKey = key;
                knownIv = iv;
            } else if (run.program == ENCIPHER_PATH) {
                std::tie(knownKey, knownIv) = cli::keyFileMaterial(dir / "report.key");
            } else {
                // Its key is found by the display it showed; its IV is shown
                // nowhere and is not counted.
                knownKey = alignedKeyWithDisplay(p.memory, cli::keyDisplayIn(p.result.err));
                knownIv.clear();
                if (point.name == "at exit") {
                    EXPECT_EQ(knownKey, "") << "a copy of the key is left at exit";
                    std::printf("roundtrip %s: %s\n", point.name.c_str(),
                                knownKey.empty() ? "no copy at a 16-byte boundary" : "a copy");
                    continue;
                }
                ASSERT_EQ(knownKey.size(), 32u) << "no key in the memory of roundtrip has the display it showed";
            }
            const auto keys = copiesOf(p.memory, knownKey);
            const auto ivs = knownIv.empty() ? std::vector<std::string>{} : copiesOf(p.memory, knownIv);
            std::printf("%s %s: key %zu %s, IV %zu %s\n", run.program.substr(run.program.rfind('/') + 1).c_str(),
                        point.name.c_str(), keys.size(), joined(keys).c_str(), ivs.size(), joined(ivs).c_str());
            expectNoMoreThan(tracesOf(p.memory, knownKey), run.keyLeft, "key");
            if (!knownIv.empty()) expectNoMoreThan(tracesOf(p.memory, knownIv), run.ivLeft, "IV");
            EXPECT_EQ(outsideTheHeap(keys), std::vector<std::string>{}) << joined(keys);
            EXPECT_EQ(outsideTheHeap(ivs), std::vector<std::string>{}) << joined(ivs);
            if (point.name == "at exit") {
                EXPECT_EQ(keys.size(), 0u) << joined(keys);
                EXPECT_EQ(ivs.size(), 0u) << joined(ivs);
            } else {
                EXPECT_LE(keys.size(), 1 + run.keysInContext) << joined(keys);
                EXPECT_LE(ivs.size(), 1u) << joined(ivs);
            }
        }
    }
}

// Issue 24: pieces of plaintext freed without being wiped stayed in the
// heap of a paused roundtrip (46 of 80 sampled blocks). Once the passes are
// over, at the commit and at exit, no block of the plaintext is anywhere in
// a program's memory: for a last block that holds plaintext and padding,
// for a plaintext of whole blocks (its ciphertext ends in a block of
// padding alone), and for a ciphertext of whole pieces, whose reader ends
// on a read of nothing.
TEST(Secrets, OnceThePassIsOverNoPlaintextIsLeftInMemory) {
    SKIP_UNLESS_ROOT();
    SKIP_UNDER_ADDRESS_SANITIZER();
    const struct {
        const char* what;
        std::size_t size;
    } lengths[] = {
        {"a last block of plaintext and padding", kLargePlain.size()},
        {"whole blocks and a block of padding", std::size_t{5} << 20},
        {"a ciphertext of whole pieces", (std::size_t{5} << 20) - 1},
        {"one piece of whole blocks", 100000},
    };
    for (const auto& length : lengths) {
        SCOPED_TRACE(length.what);
        const std::string plain = kLargePlain.substr(0, length.size);
        std::vector<std::string> samples;
        for (std::size_t i = 0; i < 80; ++i) samples.push_back(plain.substr((i * 65599 + 7) % (plain.size() - 32), 32));
        TempDir made;
        writeBytes(made / "report.pdf", plain);
        testing_support::RunOptions o;
        o.cwd = made.path();
        ASSERT_EQ(testing_support::run(ENCIPHER_PATH, {"report.pdf"}, o).status, 0);
        const struct {
            std::string program;
            std::vector<std::string> args;
        } runs[] = {
            {ENCIPHER_PATH, {"report.pdf"}},
            {DECRYPT_PATH, {"report.enc", "report.key"}},
            {ROUNDTRIP_PATH, {"report.pdf"}},
        };
        for (const auto& run : runs) {
            SCOPED_TRACE(run.program);
            const auto layOut = [&](const TempDir& dir) {
                const std::vector<std::string> inputs = run.program == DECRYPT_PATH
                                                            ? std::vector<std::string>{"report.enc", "report.key"}
                                                            : std::vector<std::string>{"report.pdf"};
                for (const auto& name : inputs) writeBytes(dir / name, readBytes(made / name));
            };
            TempDir counting;
            layOut(counting);
            auto counts = fault::countCalls(run.program, run.args, counting.path());
            for (const std::string& where : {"linkat:" + std::to_string(counts["linkat"]), std::string("exit:1")}) {
                SCOPED_TRACE(where);
                TempDir dir;
                layOut(dir);
                const Paused p = pausedAt(where, run.program, run.args, dir);
                std::size_t found = 0;
                std::vector<std::string> places;
                for (const auto& sample : samples) {
                    const auto at = copiesOf(p.memory, sample);
                    found += at.empty() ? 0 : 1;
                    places.insert(places.end(), at.begin(), at.end());
                }
                std::printf("%s at %s: %zu of %zu sampled plaintext blocks in memory %s\n",
                            run.program.substr(run.program.rfind('/') + 1).c_str(), where.c_str(), found, samples.size(),
                            joined(places).c_str());
                EXPECT_EQ(found, 0u) << joined(places);
            }
        }
    }
}

}  // namespace
