// SPDX-License-Identifier: MIT
// The console: file names as the programs show them, and standard output
// and standard error written without ever going deaf to signals.
#pragma once

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <iostream>
#include <new>
#include <string>

#include <ext/stdio_sync_filebuf.h>
#include <poll.h>
#include <unistd.h>

#include "tool/signals.hpp"

namespace cipherfile {

namespace console_detail {

// The length of the well-formed UTF-8 sequence that starts at `p`, of the
// `left` bytes there: 1 to 4, or 0 where none starts (a byte that cannot
// begin one, a sequence cut short, an overlong form, a surrogate, a code
// point past U+10FFFF).
inline std::size_t utf8Length(const unsigned char* p, std::size_t left) noexcept {
    const unsigned char b = p[0];
    if (b < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // what the second byte may be
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        if (b == 0xE0) low = 0xA0;
        if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        if (b == 0xF0) low = 0x90;
        if (b == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (left < length || p[1] < low || p[1] > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    return length;
}

}  // namespace console_detail

// A name as a message shows it: each control byte (below 0x20, 0x7F, and
// both bytes of the UTF-8 encodings of U+0080 to U+009F, 0xC2 0x80 to 0xC2
// 0x9F) and each byte that is not part of well-formed UTF-8 (a Latin-1
// name's letters among them, and a lone 0x9B, which a terminal may take for
// CSI) as a backslash and three octal digits, a backslash as two, every
// other byte as it is. No name can move the cursor or rewrite the
// terminal, no two names are shown alike, and ordinary names, UTF-8
// included, are shown unchanged.
inline std::string consoleName(const std::string& name) {
    std::string shown;
    shown.reserve(name.size());
    const auto octal = [&shown](unsigned char b) {
        shown += '\\';
        shown += static_cast<char>('0' + (b >> 6));
        shown += static_cast<char>('0' + ((b >> 3) & 7));
        shown += static_cast<char>('0' + (b & 7));
    };
    const auto* bytes = reinterpret_cast<const unsigned char*>(name.data());
    for (std::size_t i = 0; i < name.size();) {
        const unsigned char b = bytes[i];
        const std::size_t length = console_detail::utf8Length(bytes + i, name.size() - i);
        if (length == 0 || b < 0x20 || b == 0x7F) {
            octal(b);
        } else if (b == '\\') {
            shown += "\\\\";
        } else if (b == 0xC2 && bytes[i + 1] <= 0x9F) {
            octal(b);
            octal(bytes[i + 1]);
        } else {
            shown.append(name, i, length);
        }
        i += length == 0 ? 1 : length;
    }
    return shown;
}

namespace console_detail {

// The write of a console stream: the bytes go to the standard stream
// `cookie` once its descriptor takes them without waiting, at most
// PIPE_BUF at a time (what a pipe with room takes whole). Until then the
// run looks for signals every kSignalCheck: a reader that stopped reading
// (a full pipe, a terminal on hold) must not keep a run deaf to them while
// it holds its stem's lock. The descriptor itself stays blocking: it is
// often the shell's, shared with other programs.
inline ssize_t writeWhenReady(void* cookie, const char* data, std::size_t size) {
    FILE* to = static_cast<FILE*>(cookie);
    pollfd console{::fileno(to), POLLOUT, 0};
    while (console.fd >= 0) {
        const int ready = ::poll(&console, 1, static_cast<int>(kSignalCheck.count()));
        if (ready > 0 || (ready < 0 && errno != EINTR)) break;  // an error is the write's to report
        stopIfSignalled();
    }
    const std::size_t written = std::fwrite(data, 1, std::min<std::size_t>(size, PIPE_BUF), to);
    return written > 0 ? static_cast<ssize_t>(written) : -1;
}

// `standard` replaced by a stream that writes through it as above, with
// the same buffering; the C++ stream `cxx` writes into the new one.
inline void waitingStream(FILE*& standard, int mode, std::ostream& cxx) {
    FILE* const original = standard;
    FILE* const waiting = ::fopencookie(original, "w", cookie_io_functions_t{nullptr, writeWhenReady, nullptr, nullptr});
    if (!waiting) return;
    // Never freed: std::cout and std::cerr are flushed after every static
    // object is gone.
    auto* const buffer = new (std::nothrow) __gnu_cxx::stdio_sync_filebuf<char>(waiting);
    if (!buffer) {
        std::fclose(waiting);
        return;  // without memory, the console stays as it was
    }
    std::setvbuf(original, nullptr, _IONBF, 0);
    std::setvbuf(waiting, nullptr, mode, BUFSIZ);
    standard = waiting;
    cxx.rdbuf(buffer);
}

}  // namespace console_detail

// From here on, standard output and standard error (through stdio and
// through std::cout and std::cerr) are written as console_detail says.
// Called once, at start-up, before anything is printed.
inline void writeConsoleCheckingSignals() {
    console_detail::waitingStream(stdout, ::isatty(STDOUT_FILENO) == 1 ? _IOLBF : _IOFBF, std::cout);
    console_detail::waitingStream(stderr, _IONBF, std::cerr);
}

}  // namespace cipherfile
