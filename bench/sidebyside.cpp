// SPDX-License-Identifier: MIT
// Times Encipher, Decrypt and roundtrip side by side with two references,
// `openssl enc` with the same key and IV and the bench's own same-safety
// baseline, and prints one table of medians.
//
// Usage: sidebyside TOOLS-FOLDER BASELINE OPENSSL WORK-FOLDER RUNS SIZE...
// SIZE is a byte count with an optional K, M or G suffix.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cipherfile/keyfile.hpp"

namespace {

struct Sample {
    double wall = 0, user = 0, sys = 0;
    long maxRssKiB = 0;
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// Runs a command in `cwd` with its output discarded; exits on failure.
Sample runOnce(const std::vector<std::string>& command, const std::string& cwd) {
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
        if (chdir(cwd.c_str()) != 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "command failed (status %d):", status);
        for (const auto& a : command) std::fprintf(stderr, " %s", a.c_str());
        std::fprintf(stderr, "\n");
        std::exit(1);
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

unsigned long long parseSize(const std::string& text) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(text.c_str(), &end, 10);
    switch (*end) {
    case 'K': n <<= 10; break;
    case 'M': n <<= 20; break;
    case 'G': n <<= 30; break;
    default: break;
    }
    return n;
}

std::string label(unsigned long long n) {
    if (n >= (1ULL << 30) && n % (1ULL << 30) == 0) return std::to_string(n >> 30) + " GiB";
    if (n >= (1ULL << 20) && n % (1ULL << 20) == 0) return std::to_string(n >> 20) + " MiB";
    if (n >= (1ULL << 10) && n % (1ULL << 10) == 0) return std::to_string(n >> 10) + " KiB";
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

struct Command {
    std::string name;
    std::string group;  // "enc" or "dec": which references it is compared with
    std::vector<std::string> argv;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fputs("usage: sidebyside TOOLS-FOLDER BASELINE OPENSSL WORK-FOLDER RUNS SIZE...\n", stderr);
        return 1;
    }
    const std::string tools = argv[1], baseline = argv[2], openssl = argv[3], work = argv[4];
    const int runs = std::atoi(argv[5]);

    unsigned char key[32], iv[32];
    for (int i = 0; i < 32; ++i) {
        key[i] = static_cast<unsigned char>(37 * i + 11);
        iv[i] = static_cast<unsigned char>(91 * i + 5);
    }
    const std::string keyHex = hex(key, 32), ivHex = hex(iv, 16);

    std::printf("%-10s %-13s %9s %8s %8s %9s %10s %9s %11s\n", "size", "program", "wall s", "user s", "sys s",
                "/baseline", "/openssl", "peak MiB", "limit MiB");
    for (int a = 6; a < argc; ++a) {
        const unsigned long long size = parseSize(argv[a]);
        const std::string dir = work + "/" + std::to_string(size);
        mkdir(dir.c_str(), 0755);
        writeRandomFile(dir + "/in.bin", size);
        // Decrypt's inputs: a ciphertext and a key file under the fixed key.
        {
            std::ofstream k(dir + "/fixed.key", std::ios::binary);
            k << cipherfile::composeKeyFile(key, iv);
        }
        runOnce({openssl, "enc", "-aes-256-cbc", "-K", keyHex, "-iv", ivHex, "-in", "in.bin", "-out", "fixed.enc"}, dir);

        const std::vector<Command> commands = {
            {"Encipher", "enc", {tools + "/Encipher", "in.bin"}},
            {"baseline", "enc", {baseline, "enc", keyHex, ivHex, "in.bin", "base.enc"}},
            {"openssl", "enc", {openssl, "enc", "-aes-256-cbc", "-K", keyHex, "-iv", ivHex, "-in", "in.bin", "-out", "ossl.enc"}},
            {"Decrypt", "dec", {tools + "/Decrypt", "fixed.enc", "fixed.key"}},
            {"baseline", "dec", {baseline, "dec", keyHex, ivHex, "fixed.enc", "base.dec"}},
            {"openssl", "dec", {openssl, "enc", "-d", "-aes-256-cbc", "-K", keyHex, "-iv", ivHex, "-in", "fixed.enc", "-out", "ossl.dec"}},
            {"roundtrip", "both", {tools + "/roundtrip", "in.bin"}},
        };
        std::vector<std::vector<Sample>> samples(commands.size());
        // Run -1 warms up and is not counted. Each run starts one command
        // later in the list, so that no command always follows the same one.
        for (int run = -1; run < runs; ++run)
            for (std::size_t i = 0; i < commands.size(); ++i) {
                const std::size_t c = (i + static_cast<std::size_t>(run + 1)) % commands.size();
                // Untimed: the previous run's writeback would otherwise land
                // on whichever command comes next.
                sync();
                const Sample s = runOnce(commands[c].argv, dir);
                if (run >= 0) samples[c].push_back(s);
            }

        std::map<std::string, double> wall;
        for (std::size_t c = 0; c < commands.size(); ++c) {
            std::vector<double> w;
            for (const auto& s : samples[c]) w.push_back(s.wall);
            wall[commands[c].name + "/" + commands[c].group] = median(w);
        }
        for (std::size_t c = 0; c < commands.size(); ++c) {
            const Command& cmd = commands[c];
            std::vector<double> w, u, s;
            long rss = 0;
            for (const auto& x : samples[c]) {
                w.push_back(x.wall);
                u.push_back(x.user);
                s.push_back(x.sys);
                rss = std::max(rss, x.maxRssKiB);
            }
            const double mw = median(w);
            // roundtrip does both halves: its references are the sums.
            const double base = cmd.group == "both" ? wall["baseline/enc"] + wall["baseline/dec"] : wall["baseline/" + cmd.group];
            const double ossl = cmd.group == "both" ? wall["openssl/enc"] + wall["openssl/dec"] : wall["openssl/" + cmd.group];
            const double limit = 16;  // the pass holds pieces, whatever the size
            std::printf("%-10s %-13s %9.4f %8.4f %8.4f %9.2f %10.2f %9.1f %11.1f\n", label(size).c_str(),
                        (cmd.name + (cmd.name == "baseline" || cmd.name == "openssl" ? " " + cmd.group : "")).c_str(),
                        mw, median(u), median(s), mw / base, mw / ossl, static_cast<double>(rss) / 1024, limit);
        }
        std::fflush(stdout);
        for (const char* f : {"in.bin", "in.key", "in.enc", "in.dec", "fixed.enc", "fixed.key", "fixed.dec", "base.enc",
                              "base.dec", "ossl.enc", "ossl.dec"})
            unlink((dir + "/" + f).c_str());
        rmdir(dir.c_str());
    }
    return 0;
}
