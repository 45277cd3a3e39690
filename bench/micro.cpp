// SPDX-License-Identifier: MIT
// Micro-benchmarks of the naming rule and the key file codec.
#include <string>

#include <benchmark/benchmark.h>

#include "cipherfile/keyfile.hpp"
#include "cipherfile/naming.hpp"

namespace {

// The shape on which a backtracking regex engine is slowest: no dot can be
// cut, and every one is tried.
std::string worstCaseName() {
    std::string name;
    while (name.size() < 253) name += ".x";
    return name + "a";  // 255 bytes
}

void NamingRuleWorstCase255(benchmark::State& state) {
    const std::string name = worstCaseName();
    for (auto _ : state) benchmark::DoNotOptimize(cipherfile::stemOf(name));
}
BENCHMARK(NamingRuleWorstCase255);

void NamingRuleDeepPath(benchmark::State& state) {
    std::string path;
    for (int i = 0; i < 15; ++i) path += worstCaseName() + "/";
    path += "report.final.pdf";
    for (auto _ : state) benchmark::DoNotOptimize(cipherfile::stemOf(path));
}
BENCHMARK(NamingRuleDeepPath);

unsigned char keyBytes[32], ivBytes[32];

void setUpKeys() {
    for (int i = 0; i < 32; ++i) {
        keyBytes[i] = static_cast<unsigned char>(i * 8);  // control bytes and high bytes alike
        ivBytes[i] = static_cast<unsigned char>(255 - i * 7);
    }
}

void KeyFileCompose(benchmark::State& state) {
    setUpKeys();
    for (auto _ : state) benchmark::DoNotOptimize(cipherfile::composeKeyFile(keyBytes, ivBytes));
}
BENCHMARK(KeyFileCompose);

void KeyFileParse(benchmark::State& state) {
    setUpKeys();
    const std::string text = cipherfile::composeKeyFile(keyBytes, ivBytes);
    for (auto _ : state) {
        auto content = cipherfile::parseKeyFile(text.data(), text.data() + text.size());
        benchmark::DoNotOptimize(content.ok);
    }
}
BENCHMARK(KeyFileParse);

}  // namespace

BENCHMARK_MAIN();
