// SPDX-License-Identifier: MIT
// The stack wipe: what calls that have returned left of a key in the dead
// frames below the caller, and in the vector registers, overwritten.
//
// Calls that return leave what they handled in frames that are dead but
// still hold it; among them the dynamic linker's, which saves every vector
// register there when it binds a function of a shared library (jsoncpp's,
// say) at its first call, and those registers can hold bytes just copied
// from a key file. The key file reader wipes after it has parsed; the
// programs after each step that handles the key.
#pragma once

#include <cstddef>
#include <cstring>

namespace cipherfile {

// How far below its caller wipeStack() clears: more than the deepest of
// the calls that handle the key (the JSON reader's is a few KiB).
constexpr std::size_t kStackWipe = std::size_t{64} << 10;

// Clears the vector registers of the calling thread (x86-64: every XMM,
// YMM and ZMM register the processor has). Not inlined: at a call every
// vector register may be overwritten, which is all the compiler needs to
// know.
[[gnu::noinline]] inline void clearVectorRegisters() noexcept {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) {
        asm volatile(
            "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
            "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
            "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
            "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
            "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
            "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
            "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
            "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31\n\t"
            "vzeroall" ::: "memory");
    } else if (__builtin_cpu_supports("avx")) {
        asm volatile("vzeroall" ::: "memory");
    } else {
        asm volatile(
            "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
            "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\tpxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
            "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
            "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\tpxor %%xmm15, %%xmm15" ::
                : "memory");
    }
#endif
}

// Clears the registers, then kStackWipe bytes of the stack below the
// caller. Not inlined, so that its frame lies below the caller's.
[[gnu::noinline]] inline void wipeStack() noexcept {
    clearVectorRegisters();
    unsigned char below[kStackWipe];
    ::explicit_bzero(below, sizeof below);
    asm volatile("" : : "r"(below) : "memory");
}

}  // namespace cipherfile
