// SPDX-License-Identifier: MIT
// Runs a program under the fault library (inject.c, loaded with LD_PRELOAD
// into that program alone): counts its libc file calls, makes its Nth call
// of a function fail or come back short, kills it there, or stops it there
// and signals it.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support.hpp"

#ifndef CIPHERFILE_INJECT_PATH
#error "CIPHERFILE_INJECT_PATH must name the built cipherfile_inject library"
#endif

namespace fault {

struct RunResult : testing_support::RunResult {
    bool injected = false;  // the fault log names the fault: it took effect
    bool paused = false;    // runWithPause: the program stopped at the pause
    std::string trace;      // runWithFault(..., traced) and runTraced: the calls' trace (inject.c)
};

inline std::string preloadPath() { return CIPHERFILE_INJECT_PATH; }

// Whether the library counts and fails malloc, calloc and realloc: not in
// a build with AddressSanitizer, whose allocator its wrappers would bypass.
#ifdef CIPHERFILE_INJECT_ALLOCATIONS
inline constexpr bool kAllocationsCounted = true;
#else
inline constexpr bool kAllocationsCounted = false;
#endif

// How time runs for the program: as it does, or fast (inject.c's
// CIPHERFILE_FAULT_CLOCK): its sleeps are cut to a thousandth and its
// monotonic clock runs on by the whole of each, so that a run's wait for
// another run's lock ends at its bound within a moment.
enum class Clock { Real, Fast };

inline bool isAllocation(const std::string& function) {
    return function == "malloc" || function == "calloc" || function == "realloc";
}

namespace detail {

inline std::string inherited(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

inline std::string joined(const std::string& first, const std::string& rest, char separator) {
    return rest.empty() ? first : first + separator + rest;
}

// The preload, in front of any the tests already have. ASan insists on
// coming first in the list of libraries, which a preload breaks: its check
// is turned off for the child (a no-op in a build without ASan).
inline testing_support::RunOptions options(const std::string& cwd, std::map<std::string, std::string> variables,
                                           std::function<void()> beforeExec = {}) {
    testing_support::RunOptions o;
    o.cwd = cwd;
    o.beforeExec = std::move(beforeExec);
    o.environment = std::move(variables);
    o.environment["LD_PRELOAD"] = joined(preloadPath(), inherited("LD_PRELOAD"), ':');
    const std::string asan = inherited("ASAN_OPTIONS");
    o.environment["ASAN_OPTIONS"] = asan.empty() ? "verify_asan_link_order=0" : asan + ":verify_asan_link_order=0";
    // A fault chosen by the tests' own environment must not reach the child.
    for (const char* name : {"CIPHERFILE_FAULT", "CIPHERFILE_FAULT_COUNT", "CIPHERFILE_FAULT_LOG",
                             "CIPHERFILE_FAULT_PAUSED", "CIPHERFILE_FAULT_TRACE", "CIPHERFILE_FAULT_CLOCK"})
        o.environment.emplace(name, "");
    return o;
}

inline std::map<std::string, std::string> clockVariables(Clock clock) {
    if (clock == Clock::Fast) return {{"CIPHERFILE_FAULT_CLOCK", "fast"}};
    return {};
}

inline std::string contentOr(const std::string& path, const std::string& otherwise) {
    return testing_support::exists(path) ? testing_support::readBytes(path) : otherwise;
}

// Whether the log has the line "function N action" for this fault (given
// as "function:N:action" or "function@name:N:action"). The library logs only the one fault it was
// given, under its own name for the function (open for open64): the call
// number and the action are what identify the line.
inline bool logged(const std::string& log, const std::string& fault) {
    // Several faults: each of them.
    if (const auto comma = fault.find(','); comma != std::string::npos)
        return logged(log, fault.substr(0, comma)) && logged(log, fault.substr(comma + 1));
    std::istringstream lines(log);
    const auto first = fault.find(':');
    const auto second = fault.find(':', first + 1);
    std::string n = fault.substr(first + 1, second - first - 1);
    if (!n.empty() && n.back() == '+') n.pop_back();  // from that call on: logged from that call
    const std::string action = fault.substr(second + 1);
    for (std::string name, nth, done; lines >> name >> nth >> done;)
        if (nth == n && done == action) return true;
    return false;
}

}  // namespace detail

// Options that start the program under the library without a fault, its
// time running fast; `beforeExec` runs in the child before exec.
inline testing_support::RunOptions withFastClock(const std::string& cwd, std::function<void()> beforeExec = {}) {
    return detail::options(cwd, detail::clockVariables(Clock::Fast), std::move(beforeExec));
}

// Runs the program once and gives how often it called each function the
// library counts (functions it never called are absent). `extraSetup` runs
// in the child before exec, like RunOptions::beforeExec.
inline std::map<std::string, int> countCalls(const std::string& program, const std::vector<std::string>& args,
                                             const std::string& cwd, std::function<void()> extraSetup = {}) {
    testing_support::TempDir own;
    const std::string countFile = own / "counts";
    testing_support::run(program, args,
                         detail::options(cwd, {{"CIPHERFILE_FAULT_COUNT", countFile}}, std::move(extraSetup)));
    std::map<std::string, int> counts;
    std::istringstream lines(detail::contentOr(countFile, ""));
    std::string name;
    for (int n; lines >> name >> n;) counts[name] += n;
    return counts;
}

// Runs the program with one fault, "function:N:action": the Nth call of
// that function does the action instead (an errno name, short, zero, or
// kill: the program dies of SIGKILL before that call). As
// "function@name:N:action", the Nth of its calls that name the entry `name`
// (a path of the call ends in it): a step picked by what it acts on, not by
// how many calls of its kind came before, which the privileges of the user
// may change. Several faults, separated by commas, are each made where
// their call comes; `injected` then tells that all of them took effect.
// With `traced`, the result holds the trace of the calls made before it
// ended; with Clock::Fast, time runs fast for it.
inline RunResult runWithFault(const std::string& program, const std::vector<std::string>& args,
                              const std::string& cwd, const std::string& fault, bool traced = false,
                              Clock clock = Clock::Real) {
    testing_support::TempDir own;
    const std::string log = own / "log";
    const std::string trace = traced ? own / "trace" : "";
    auto variables = detail::clockVariables(clock);
    variables.insert({{"CIPHERFILE_FAULT", fault}, {"CIPHERFILE_FAULT_LOG", log}, {"CIPHERFILE_FAULT_TRACE", trace}});
    RunResult r;
    // A run that hangs ends with SIGALRM instead of stopping the tests.
    static_cast<testing_support::RunResult&>(r) =
        testing_support::run(program, args, detail::options(cwd, std::move(variables), [] { ::alarm(60); }));
    r.injected = detail::logged(detail::contentOr(log, ""), fault);
    if (traced) r.trace = detail::contentOr(trace, "");
    return r;
}

// Runs the program without a fault and gives the trace of its calls.
// `beforeExec` runs in the child before exec, like RunOptions::beforeExec.
inline RunResult runTraced(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                           std::function<void()> beforeExec = {}) {
    testing_support::TempDir own;
    const std::string trace = own / "trace";
    RunResult r;
    static_cast<testing_support::RunResult&>(r) = testing_support::run(
        program, args, detail::options(cwd, {{"CIPHERFILE_FAULT_TRACE", trace}}, std::move(beforeExec)));
    r.trace = detail::contentOr(trace, "");
    return r;
}

// Starts the program so that it stops before its Nth call of a function
// (`where` is "function:N", or "function@name:N" as above), waits up to 10 s for it to get there, sends
// it `signal` and waits for it to end. If it ends without getting there,
// `paused` is false; if it is still on its way after 10 s, it is killed.
// `whilePaused` is called with the program's process id while it waits
// there, before the signal; `beforeExec` runs in the child before exec,
// like RunOptions::beforeExec.
inline RunResult runWithPause(const std::string& program, const std::vector<std::string>& args,
                              const std::string& cwd, const std::string& where, int signal,
                              const std::function<void(pid_t)>& whilePaused = {},
                              std::function<void()> beforeExec = {}) {
    testing_support::TempDir own;
    const std::string log = own / "log";
    const std::string marker = own / "paused";
    const std::string fault = where + ":pause";
    testing_support::Started child(
        program, args,
        detail::options(cwd, {{"CIPHERFILE_FAULT", fault}, {"CIPHERFILE_FAULT_LOG", log},
                              {"CIPHERFILE_FAULT_PAUSED", marker}}, std::move(beforeExec)));
    RunResult r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!child.ended()) {
        // The library writes the marker under another name and renames it,
        // so a marker that exists is complete.
        if (testing_support::exists(marker) &&
            std::stol(testing_support::readBytes(marker)) == static_cast<long>(child.pid())) {
            r.paused = true;
            if (whilePaused) whilePaused(child.pid());
            ::kill(child.pid(), signal);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child.pid(), SIGKILL);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    static_cast<testing_support::RunResult&>(r) = child.wait();
    r.injected = detail::logged(detail::contentOr(log, ""), fault);
    return r;
}

}  // namespace fault
