// SPDX-License-Identifier: MIT
// The signals that would end the process at once, held back on the calling
// thread for a scope: a write that must be all or nothing is then never cut
// in half by one. Nothing here installs a handler or touches another thread.
#pragma once

#include <csignal>
#include <initializer_list>


#include <pthread.h>

namespace cipherfile {

// The signals whose default action ends the process and that can wait: not
// those that the process raises against itself by faulting, nor job
// control, nor SIGKILL and SIGSTOP.
inline sigset_t terminatingSignals() noexcept {
    sigset_t set;
    ::sigfillset(&set);
    for (int s : {SIGKILL, SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT, SIGCHLD, SIGWINCH, SIGURG, SIGSEGV, SIGBUS,
                  SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT})
        ::sigdelset(&set, s);
    return set;
}

// Holds back the terminating signals on this thread for its lifetime; a
// signal that arrives meanwhile stays pending and is taken when the
// previous mask comes back.
class SignalBlock {
public:
    SignalBlock() noexcept {
        const sigset_t set = terminatingSignals();
        ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;
    ~SignalBlock() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_;
};

}  // namespace cipherfile
