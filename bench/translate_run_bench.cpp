// SPDX-License-Identifier: MIT
// Throughput of each kernel on its own, and of its counting form, on random
// bytes and on Russian text, at the filter's buffer size and at a size that
// stays in the first-level cache. Kernels this CPU lacks are left out and
// named on standard error.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "kernels/translate_run.hpp"

namespace {

std::vector<std::uint8_t> random_bytes(std::size_t length) {
    std::mt19937 generator(7);
    std::vector<std::uint8_t> bytes(length);
    for (auto& byte : bytes) {
        byte = static_cast<std::uint8_t>(generator());
    }
    return bytes;
}

// "Привет, мир! Hello, world. " in CP866, repeated: about half letters.
std::vector<std::uint8_t> text_bytes(std::size_t length) {
    static const std::uint8_t phrase[] = {0x8F, 0xE0, 0xA8, 0xA2, 0xA5, 0xE2, ',', ' ', 0xAC,
                                          0xA8, 0xE0, '!',  ' ',  'H',  'e',  'l', 'l', 'o',
                                          ',',  ' ',  'w',  'o',  'r',  'l',  'd', '.', ' '};
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = phrase[i % sizeof phrase];
    }
    return bytes;
}

void run_kernel(benchmark::State& state, translate_run_kernel run,
                const std::vector<std::uint8_t>& in) {
    std::vector<std::uint8_t> out(in.size());
    for (auto _ : state) {
        run(cp866_to_koi8r_prepared, in.data(), out.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(in.size()));
}

// The bytes 0xC0 to 0xDF, as --guard counts them in a CP866 stream.
constexpr prepared_byte_class counted_letters = [] {
    bool in_class[128] = {};
    for (int i = 0x40; i < 0x60; ++i) {
        in_class[i] = true;
    }
    return prepare_byte_class(in_class);
}();

void run_counting_kernel(benchmark::State& state, translate_count_kernel run,
                         const std::vector<std::uint8_t>& in) {
    std::vector<std::uint8_t> out(in.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            run(cp866_to_koi8r_prepared, counted_letters, in.data(), out.data(), in.size()));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(in.size()));
}

}  // namespace

int main(int argc, char** argv) {
    static const std::vector<std::uint8_t> inputs[] = {random_bytes(128 * 1024),
                                                       text_bytes(128 * 1024), random_bytes(4096)};
    static const char* const input_names[] = {"random/128KiB", "text/128KiB", "random/4KiB"};
    for (std::size_t k = 0; k < translate_run_kernel_count; ++k) {
        const translate_run_kernel_entry& kernel = translate_run_kernels[k];
        if (!kernel.cpu_supports()) {
            std::fprintf(stderr, "skipped: this CPU cannot run the %s kernel\n", kernel.name);
            continue;
        }
        for (std::size_t i = 0; i < 3; ++i) {
            const std::string name = std::string(kernel.name) + "/" + input_names[i];
            benchmark::RegisterBenchmark(name.c_str(), run_kernel, kernel.run, inputs[i]);
            const std::string counting = std::string(kernel.name) + "-counting/" + input_names[i];
            benchmark::RegisterBenchmark(counting.c_str(), run_counting_kernel, kernel.run_counting,
                                         inputs[i]);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
