// Helpers shared by the Google Benchmark programs of the restricted-problem propagators.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

// n evenly spaced output times from 0 to t1, both included.
inline std::vector<double> grid(double t1, std::size_t n) {
    std::vector<double> t(n);
    for (std::size_t k = 0; k < n; ++k) t[k] = t1 * static_cast<double>(k) / static_cast<double>(n - 1);
    return t;
}

// Times `run`, which returns the steps it took, and reports steps per call and time per step.
template <class Run>
void run_bench(benchmark::State& state, Run&& run) {
    std::uint64_t steps = 0;
    for (auto _ : state) steps += run();
    state.counters["steps"] = benchmark::Counter(static_cast<double>(steps) / static_cast<double>(state.iterations()));
    state.counters["time_per_step"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate |
                                                                                       benchmark::Counter::kInvert);
}
