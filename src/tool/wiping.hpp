// SPDX-License-Identifier: MIT
// What a run leaves of its key and IV outside the engine and the cipher
// context: nothing, once the vector registers that carried them are cleared
// and the stack below is wiped.
//
// The key passes through vector registers wherever it is copied, hashed for
// its display or ciphered, and stays there until other work happens to
// overwrite them. Two things copy those registers into memory without a
// word. The dynamic linker saves every vector register on the stack of a
// thread whose call binds a shared library's function lazily (the first
// call of each: libjsoncpp, libstdc++, libgcc_s, libcrypto where it is
// shared, and libc). And a new thread starts with the registers of the one
// that created it: its own first lazy binding then saves them on its stack.
// Besides, what a finished call kept on the stack (a parser's
// temporaries) stays in the frames below the caller until something
// overwrites them.
//
// So: no thread is created with the key in the creator's registers; the
// registers are cleared after each step that loads the key into them; and
// the stack below is wiped after reading the key file, after the cipher's
// set-up and its last step, before each worker thread ends and at exit.
// The wipe itself (wipeStack, clearVectorRegisters) is the library's, whose
// key file reader makes it too.
#pragma once

#include "cipherfile/wipe.hpp"
