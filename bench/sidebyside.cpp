// SPDX-License-Identifier: MIT
// Times Encipher, Decrypt and roundtrip side by side with what users would
// pick instead (`openssl enc` with the same key and IV, age), with the
// bench's own same-safety baseline, with copies of the programs built with
// the serial pass and without the flushes of durable outputs, and prints
// one table of medians per loop, then the table of figures and targets.
//
// Every loop runs its commands interleaved: one warm-up round, then RUNS
// counted rounds, each starting one command later in the list, each command
// after an untimed sync (and whatever it prepares, untimed too).
//
// Usage: sidebyside BUILD-FOLDER WORK-FOLDER RUNS OPENSSL AGE AGE-IDENTITY AGE-RECIPIENT [LOOP...]
// BUILD-FOLDER is the bench build (build/bench); LOOP is one of warm256,
// warm1g, cold1g, big, small, cores (default: all of them).
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cipherfile/keyfile.hpp"

namespace {

constexpr unsigned long long KiB = 1ULL << 10, MiB = 1ULL << 20, GiB = 1ULL << 30;

struct Sample {
    double wall = 0, user = 0, sys = 0;
    long maxRssKiB = 0;
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "sidebyside: %s\n", what.c_str());
    std::exit(1);
}

// Runs a command in `cwd` with its output discarded, on the first two cores
// when `twoCores`; exits on failure.
Sample runOnce(const std::vector<std::string>& command, const std::string& cwd, bool twoCores = false) {
    std::vector<char*> argv;
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (twoCores) {
            // What `taskset -c 0,1` does.
            cpu_set_t cpus;
            CPU_ZERO(&cpus);
            CPU_SET(0, &cpus);
            CPU_SET(1, &cpus);
            if (sched_setaffinity(0, sizeof cpus, &cpus) != 0) _exit(125);
        }
        if (chdir(cwd.c_str()) != 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string line = "command failed (status " + std::to_string(status) + "):";
        for (const auto& a : command) line += " " + a;
        fail(line);
    }
    Sample s;
    s.wall = static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
    s.user = seconds(usage.ru_utime);
    s.sys = seconds(usage.ru_stime);
    s.maxRssKiB = usage.ru_maxrss;
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string label(unsigned long long n) {
    if (n >= GiB && n % GiB == 0) return std::to_string(n / GiB) + " GiB";
    if (n >= MiB && n % MiB == 0) return std::to_string(n / MiB) + " MiB";
    if (n >= KiB && n % KiB == 0) return std::to_string(n / KiB) + " KiB";
    return std::to_string(n) + " B";
}

void writeRandomFile(const std::string& path, unsigned long long size) {
    std::mt19937_64 random(size);
    std::vector<unsigned long long> block(1 << 17);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (unsigned long long left = size; left > 0;) {
        for (auto& w : block) w = random();
        const auto n = std::min<unsigned long long>(left, block.size() * sizeof block[0]);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        left -= n;
    }
    if (!out.flush()) fail("cannot write " + path);
}

std::string hex(const unsigned char* bytes, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s.push_back(digits[bytes[i] >> 4]);
        s.push_back(digits[bytes[i] & 15]);
    }
    return s;
}

// Drops the cached pages of a file (clean after the sync before every run),
// so that the command that follows reads it from the disk.
void dropCachedPages(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) fail("cannot open " + path);
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

struct Command {
    Command(std::string name_, std::vector<std::string> argv_, std::function<void()> prepare_ = {},
            bool ours_ = false, bool twoCores_ = false)
        : name(std::move(name_)), argv(std::move(argv_)), prepare(std::move(prepare_)), ours(ours_),
          twoCores(twoCores_) {}
    std::string name;
    std::vector<std::string> argv;
    std::function<void()> prepare;  // untimed, before every run
    bool ours;                      // one of the programs: its peak memory counts
    bool twoCores;
};

// The commands of one loop and their samples, by name.
struct Loop {
    std::string title;
    unsigned long long size = 0;
    int runs = 0;
    std::vector<Command> commands;
    std::map<std::string, std::vector<Sample>> samples;

    std::vector<double> walls(const std::string& name) const {
        std::vector<double> w;
        for (const auto& s : samples.at(name)) w.push_back(s.wall);
        return w;
    }
    double wall(const std::string& name) const { return median(walls(name)); }
};

std::string heading(const Loop& loop) {
    return label(loop.size) + (loop.title.empty() ? "" : " " + loop.title) + ": ";
}

void run(Loop& loop, const std::string& cwd) {
    std::printf("# %s%zu commands, 1 + %d rounds\n", heading(loop).c_str(), loop.commands.size(), loop.runs);
    std::fflush(stdout);
    const std::size_t n = loop.commands.size();
    // Round -1 warms up and is not counted. Each round starts one command
    // later in the list, so that no command always follows the same one.
    for (int round = -1; round < loop.runs; ++round)
        for (std::size_t i = 0; i < n; ++i) {
            const Command& c = loop.commands[(i + static_cast<std::size_t>(round + 1)) % n];
            // The previous run's writeback would otherwise land on whichever
            // command comes next.
            sync();
            if (c.prepare) {
                c.prepare();
                sync();
            }
            const Sample s = runOnce(c.argv, cwd, c.twoCores);
            if (round >= 0) loop.samples[c.name].push_back(s);
        }
    std::printf("%-10s %-30s %9s %8s %8s %9s\n", "size", "command", "wall s", "user s", "sys s", "peak MiB");
    for (const Command& c : loop.commands) {
        std::vector<double> u, s;
        long rss = 0;
        for (const auto& x : loop.samples[c.name]) {
            u.push_back(x.user);
            s.push_back(x.sys);
            rss = std::max(rss, x.maxRssKiB);
        }
        std::printf("%-10s %-30s %9.4f %8.4f %8.4f %9.1f\n", label(loop.size).c_str(), c.name.c_str(),
                    loop.wall(c.name), median(u), median(s), static_cast<double>(rss) / 1024);
    }
    std::printf("\n");
    std::fflush(stdout);
}

// One line of the figures table.
struct Figure {
    std::string what;
    double value = 0;
    double low = 0, high = 0;  // the spread: the lowest and highest round
    int runs = 0;
    double target = 0;     // 0: no target
    bool memory = false;   // a peak in MiB, not a ratio
};

std::vector<Figure> figures;

// The ratio of the medians of two commands (or of one command and the sum
// of two), with the spread of the ratios round by round.
void ratio(const Loop& loop, const std::string& what, const std::string& a, std::vector<std::string> bs,
           double target = 0) {
    const std::vector<double> wa = loop.walls(a);
    std::vector<double> wb(wa.size(), 0.0);
    double mb = 0;
    for (const auto& b : bs) {
        const std::vector<double> w = loop.walls(b);
        for (std::size_t i = 0; i < wb.size(); ++i) wb[i] += w[i];
        mb += loop.wall(b);
    }
    Figure f{heading(loop) + what, median(wa) / mb, 1e9, 0, loop.runs, target, false};
    for (std::size_t i = 0; i < wa.size(); ++i) {
        f.low = std::min(f.low, wa[i] / wb[i]);
        f.high = std::max(f.high, wa[i] / wb[i]);
    }
    figures.push_back(f);
}

// The largest resident set of the programs' runs in a loop.
void peakMemory(const Loop& loop) {
    long peak = 0;
    int runs = 0;
    for (const Command& c : loop.commands)
        if (c.ours)
            for (const auto& s : loop.samples.at(c.name)) {
                peak = std::max(peak, s.maxRssKiB);
                ++runs;
            }
    const double mib = static_cast<double>(peak) / 1024;
    figures.push_back({heading(loop) + "peak memory of the programs, MiB", mib, mib, mib, runs,
                       16, true});
}

// The journal commits of the file system that holds `folder`, if it keeps
// a journal that the kernel reports on; -1 when it keeps none.
std::optional<long> journalCommits(const std::string& folder) {
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) return std::nullopt;
    char link[64];
    std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(st.st_dev), minor(st.st_dev));
    char target[4096] = {};
    if (readlink(link, target, sizeof target - 1) <= 0) return std::nullopt;
    const std::string device = std::string(target).substr(std::string(target).rfind('/') + 1);
    std::ifstream task("/sys/fs/ext4/" + device + "/journal_task");
    std::string name;
    if (task >> name && name == "<none>") return -1;
    std::ifstream info("/proc/fs/jbd2/" + device + "-8/info");
    long transactions = 0;
    if (info >> transactions) return transactions;
    return std::nullopt;
}

std::string journalNote;

// Counts the journal commits of `runs` back-to-back runs of a command, with
// no sync between them (a sync commits the journal itself).
void countJournalCommits(const Command& c, const std::string& cwd, int runs) {
    sync();
    const auto before = journalCommits(cwd);
    if (!before) {
        journalNote = "journal commits: not reported by this kernel";
        return;
    }
    if (*before < 0) {
        journalNote = "journal commits: none, the file system keeps no journal";
        return;
    }
    for (int i = 0; i < runs; ++i) runOnce(c.argv, cwd);
    const auto after = journalCommits(cwd);
    char line[160];
    std::snprintf(line, sizeof line, "journal commits per %s run: %.2f (%d runs)", c.name.c_str(),
                  static_cast<double>(*after - *before) / runs, runs);
    journalNote = line;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 8) {
        std::fputs("usage: sidebyside BUILD-FOLDER WORK-FOLDER RUNS OPENSSL AGE AGE-IDENTITY AGE-RECIPIENT [LOOP...]\n",
                   stderr);
        return 1;
    }
    const std::string build = argv[1], work = argv[2], openssl = argv[4], age = argv[5], identity = argv[6],
                      recipient = argv[7];
    const int runs = std::atoi(argv[3]);
    std::set<std::string> chosen(argv + 8, argv + argc);
    auto wanted = [&](const std::string& loop) { return chosen.empty() || chosen.count(loop) > 0; };

    const std::string tools = build, serial = build + "/bench/serial", noFlush = build + "/bench/without-flushes", baseline = build + "/bench/baseline";
    unsigned char key[32], iv[32];
    for (int i = 0; i < 32; ++i) {
        key[i] = static_cast<unsigned char>(37 * i + 11);
        iv[i] = static_cast<unsigned char>(91 * i + 5);
    }
    const std::string keyHex = hex(key, 32), ivHex = hex(iv, 16);

    // A folder with an input of `size` bytes and Decrypt's inputs (the
    // ciphertext of it under a fixed key, and that key's file). roundtrip
    // reads the same input under a stem of its own (a hard link): beside
    // Encipher's in.key it would refuse to write in.enc.
    auto folderOf = [&](unsigned long long size) {
        const std::string dir = work + "/" + std::to_string(size);
        if (mkdir(dir.c_str(), 0755) == 0) {
            writeRandomFile(dir + "/in.bin", size);
            std::ofstream k(dir + "/fixed.key", std::ios::binary);
            k << cipherfile::composeKeyFile(key, iv);
            k.close();
            runOnce({openssl, "enc", "-aes-256-cbc", "-K", keyHex, "-iv", ivHex, "-in", "in.bin", "-out", "fixed.enc"},
                    dir);
            if (link((dir + "/in.bin").c_str(), (dir + "/trip.bin").c_str()) != 0) {
                std::perror("sidebyside: link trip.bin");
                std::exit(1);
            }
        }
        return dir;
    };
    auto removed = [](const std::string& dir, std::vector<std::string> names) {
        return [dir, names] {
            for (const auto& n : names) unlink((dir + "/" + n).c_str());
        };
    };
    auto dropped = [](const std::string& dir, std::vector<std::string> names) {
        return [dir, names] {
            for (const auto& n : names) dropCachedPages(dir + "/" + n);
        };
    };
    const std::vector<std::string> oencArgs = {openssl, "enc", "-aes-256-cbc", "-K", keyHex, "-iv", ivHex,
                                                "-in", "in.bin", "-out", "ossl.enc"};
    const std::vector<std::string> odecArgs = {openssl, "enc", "-d", "-aes-256-cbc", "-K", keyHex, "-iv", ivHex,
                                                "-in", "fixed.enc", "-out", "ossl.dec"};
    auto encipher = [&](const std::string& folder) { return std::vector<std::string>{folder + "/Encipher", "in.bin"}; };
    auto decrypt = [&](const std::string& folder) {
        return std::vector<std::string>{folder + "/Decrypt", "fixed.enc", "fixed.key"};
    };
    auto roundtrip = [&](const std::string& folder) { return std::vector<std::string>{folder + "/roundtrip", "trip.bin"}; };

    // The warm loops: every command on inputs in the page cache, replacing
    // its earlier output unless it says "new".
    auto warm = [&](unsigned long long size, bool withAge, int loopRuns) {
        const std::string dir = folderOf(size);
        Loop loop{"warm", size, loopRuns, {}, {}};
        loop.commands = {
            {"Encipher", encipher(tools), nullptr, true},
            {"Encipher, new outputs", encipher(tools), removed(dir, {"in.key", "in.enc"}), true},
            {"Encipher without flushes", encipher(noFlush), nullptr, true},
            {"openssl enc", oencArgs},
            {"baseline enc", {baseline, "enc", keyHex, ivHex, "in.bin", "base.enc"}},
            {"Decrypt", decrypt(tools), nullptr, true},
            {"Decrypt, new output", decrypt(tools), removed(dir, {"fixed.dec"}), true},
            {"Decrypt without flushes", decrypt(noFlush), nullptr, true},
            {"openssl dec", odecArgs},
            {"baseline dec", {baseline, "dec", keyHex, ivHex, "fixed.enc", "base.dec"}},
            {"roundtrip", roundtrip(tools), nullptr, true},
            {"roundtrip without flushes", roundtrip(noFlush), nullptr, true},
            {"Encipher, serial pass", encipher(serial), nullptr, true},
            {"Decrypt, serial pass", decrypt(serial), nullptr, true},
            {"roundtrip, serial pass", roundtrip(serial), nullptr, true},
        };
        if (withAge) {
            loop.commands.push_back({"age enc", {age, "-r", recipient, "-o", "age.enc", "in.bin"}});
            loop.commands.push_back({"age dec", {age, "-d", "-i", identity, "-o", "age.dec", "age.enc"}});
            runOnce(loop.commands[loop.commands.size() - 2].argv, dir);  // age.enc for the first age dec
        }
        run(loop, dir);
        ratio(loop, "Encipher / openssl enc", "Encipher", {"openssl enc"}, 0.45);
        ratio(loop, "Decrypt / openssl dec", "Decrypt", {"openssl dec"}, 0.32);
        ratio(loop, "roundtrip / openssl enc + dec", "roundtrip", {"openssl enc", "openssl dec"}, 0.40);
        if (withAge) {
            ratio(loop, "Encipher / age", "Encipher", {"age enc"}, 0.6);
            ratio(loop, "Decrypt / age -d", "Decrypt", {"age dec"}, 0.4);
        }
        ratio(loop, "serial pass: Encipher / openssl enc", "Encipher, serial pass", {"openssl enc"});
        ratio(loop, "serial pass: Decrypt / openssl dec", "Decrypt, serial pass", {"openssl dec"});
        ratio(loop, "serial pass: roundtrip / openssl enc + dec", "roundtrip, serial pass", {"openssl enc", "openssl dec"});
        ratio(loop, "Encipher, new outputs / replacing", "Encipher, new outputs", {"Encipher"});
        ratio(loop, "Decrypt, new output / replacing", "Decrypt, new output", {"Decrypt"});
        ratio(loop, "Encipher durable / without flushes", "Encipher", {"Encipher without flushes"});
        ratio(loop, "Decrypt durable / without flushes", "Decrypt", {"Decrypt without flushes"});
        ratio(loop, "roundtrip durable / without flushes", "roundtrip", {"roundtrip without flushes"});
        peakMemory(loop);
    };

    std::printf("# %ld cores; medians of interleaved rounds after one warm-up, each run after a sync\n\n",
                sysconf(_SC_NPROCESSORS_ONLN));
    if (wanted("small")) {
        const std::string dir = folderOf(KiB);
        Loop loop{"", KiB, std::max(runs, 21), {}, {}};
        loop.commands = {
            {"Encipher", encipher(tools), nullptr, true},
            {"Encipher without flushes", encipher(noFlush), nullptr, true},
            {"openssl enc", oencArgs},
            {"Decrypt", decrypt(tools), nullptr, true},
            {"Decrypt without flushes", decrypt(noFlush), nullptr, true},
            {"openssl dec", odecArgs},
            {"roundtrip", roundtrip(tools), nullptr, true},
            {"roundtrip without flushes", roundtrip(noFlush), nullptr, true},
        };
        run(loop, dir);
        ratio(loop, "Encipher / openssl enc", "Encipher", {"openssl enc"}, 1.0);
        ratio(loop, "Decrypt / openssl dec", "Decrypt", {"openssl dec"});
        ratio(loop, "roundtrip / openssl enc + dec", "roundtrip", {"openssl enc", "openssl dec"});
        ratio(loop, "Encipher durable / without flushes", "Encipher", {"Encipher without flushes"});
        ratio(loop, "Decrypt durable / without flushes", "Decrypt", {"Decrypt without flushes"});
        ratio(loop, "roundtrip durable / without flushes", "roundtrip", {"roundtrip without flushes"});
        peakMemory(loop);
        countJournalCommits(loop.commands[0], dir, 20);
    }
    if (wanted("warm256")) warm(256 * MiB, true, runs);
    if (wanted("warm1g")) warm(GiB, false, runs);
    if (wanted("cold1g")) {
        const std::string dir = folderOf(GiB);
        Loop loop{"cold", GiB, runs, {}, {}};
        loop.commands = {
            {"Encipher", encipher(tools), dropped(dir, {"in.bin"}), true},
            {"openssl enc", oencArgs, dropped(dir, {"in.bin"})},
            {"Decrypt", decrypt(tools), dropped(dir, {"fixed.enc", "fixed.key"}), true},
            {"openssl dec", odecArgs, dropped(dir, {"fixed.enc"})},
            {"Encipher, serial pass", encipher(serial), dropped(dir, {"in.bin"}), true},
            {"Decrypt, serial pass", decrypt(serial), dropped(dir, {"fixed.enc", "fixed.key"}), true},
        };
        run(loop, dir);
        ratio(loop, "Encipher / openssl enc", "Encipher", {"openssl enc"}, 0.45);
        ratio(loop, "Decrypt / openssl dec", "Decrypt", {"openssl dec"}, 0.35);
        ratio(loop, "serial pass: Encipher / openssl enc", "Encipher, serial pass", {"openssl enc"});
        ratio(loop, "serial pass: Decrypt / openssl dec", "Decrypt, serial pass", {"openssl dec"});
        peakMemory(loop);
    }
    if (wanted("big")) {
        const std::string dir = folderOf(4 * GiB);
        Loop loop{"", 4 * GiB, std::min(runs, 3), {}, {}};
        loop.commands = {
            {"Encipher", encipher(tools), nullptr, true}, {"openssl enc", oencArgs},
            {"Decrypt", decrypt(tools), nullptr, true},   {"openssl dec", odecArgs},
            {"roundtrip", roundtrip(tools), nullptr, true},
            {"roundtrip, serial pass", roundtrip(serial), nullptr, true},
        };
        run(loop, dir);
        ratio(loop, "Encipher / openssl enc", "Encipher", {"openssl enc"}, 0.6);
        ratio(loop, "Decrypt / openssl dec", "Decrypt", {"openssl dec"}, 0.6);
        ratio(loop, "roundtrip / openssl enc + dec", "roundtrip", {"openssl enc", "openssl dec"}, 0.6);
        ratio(loop, "roundtrip / serial pass", "roundtrip", {"roundtrip, serial pass"});
        peakMemory(loop);
    }
    if (wanted("cores")) {
        const std::string dir = folderOf(256 * MiB);
        Loop loop{"on 2 cores", 256 * MiB, runs, {}, {}};
        loop.commands = {
            {"Encipher", encipher(tools), nullptr, true, true},
            {"Encipher, serial pass", encipher(serial), nullptr, true, true},
            {"Decrypt", decrypt(tools), nullptr, true, true},
            {"Decrypt, serial pass", decrypt(serial), nullptr, true, true},
            {"roundtrip", roundtrip(tools), nullptr, true, true},
            {"roundtrip, serial pass", roundtrip(serial), nullptr, true, true},
        };
        run(loop, dir);
        ratio(loop, "Encipher / serial pass", "Encipher", {"Encipher, serial pass"}, 1.0);
        ratio(loop, "Decrypt / serial pass", "Decrypt", {"Decrypt, serial pass"}, 1.0);
        ratio(loop, "roundtrip / serial pass", "roundtrip", {"roundtrip, serial pass"}, 1.0);
    }

    // The table of figures: ratios of median wall times (in one loop), with
    // the lowest and highest ratio of a single round.
    std::printf("%-62s %8s %15s %5s %8s\n", "figure", "value", "spread", "runs", "target");
    int missed = 0, targets = 0;
    for (const Figure& f : figures) {
        char spread[32], target[32] = "";
        std::snprintf(spread, sizeof spread, "%.2f-%.2f", f.low, f.high);
        if (f.memory) std::snprintf(spread, sizeof spread, "largest run");
        const bool miss = f.target > 0 && f.value > f.target;
        if (f.target > 0) {
            std::snprintf(target, sizeof target, "<= %.2f", f.target);
            ++targets;
        }
        missed += miss;
        char line[256];
        std::snprintf(line, sizeof line, "%-62s %8.2f %15s %5d %8s%s", f.what.c_str(), f.value, spread, f.runs, target,
                      miss ? "  MISSED" : "");
        std::string text = line;
        text.erase(text.find_last_not_of(' ') + 1);
        std::printf("%s\n", text.c_str());
    }
    if (!journalNote.empty()) std::printf("\n1 KiB: %s\n", journalNote.c_str());
    std::printf("\n%d of %d targets missed\n", missed, targets);
    return 0;
}
