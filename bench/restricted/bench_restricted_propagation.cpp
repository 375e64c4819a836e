// Restricted-problem propagation as the periodic-orbit correctors and transfer searches run it.
// Build and run from the repository root (Release flags of the project):
//   g++ -std=c++23 -O3 -ffp-contract=off -fno-math-errno -Isrc src/core/restricted/*.cpp src/core/support/format.cpp \
//       src/core/ode/butcher_tables.cpp bench/restricted/bench_restricted_propagation.cpp \
//       -lbenchmark -lpthread -o /tmp/bench_restricted && /tmp/bench_restricted
#include "bench_support.hpp"

#include <vector>

#include "core/restricted/bcr4bp_propagation.hpp"
#include "core/restricted/cr3bp_propagation.hpp"

using namespace orvik;

namespace {

constexpr double MU = 0.012150585609624;
constexpr Bcr4bpParams SUN{MU, 328900.54, 388.81114, -0.925195985520347, 0.7};
const State6 LYAPUNOV_L1{0.8234, 0, 0, 0, 0.1262316940396041, 0};
constexpr double PERIOD = 2.7429120843288004;

// One period of the corrector's propagation: 1000 output times, only the end state and STM kept.
void Cr3bpStmLastOf1000(benchmark::State& state) {
    const auto t_eval = grid(PERIOD, 1000);
    run_bench(state, [&] {
        LastRecord<42> last;
        auto r = propagate_cr3bp_stm(MU, 0.0, PERIOD, t_eval, LYAPUNOV_L1, 1e-12, 0.0, std::nullopt, std::nullopt, last);
        benchmark::DoNotOptimize(last.y);
        return r->n_steps;
    });
}

void Cr3bpStmFullOf1000(benchmark::State& state) {
    const auto t_eval = grid(PERIOD, 1000);
    run_bench(state, [&] {
        auto r = propagate_cr3bp_stm(MU, 0.0, PERIOD, t_eval, LYAPUNOV_L1, 1e-12, 0.0, std::nullopt, std::nullopt);
        benchmark::DoNotOptimize(r->stm.data());
        return r->n_steps;
    });
}

// Free adaptive steps: only the end point requested.
void Cr3bpStmEndOnly(benchmark::State& state) {
    const auto t_eval = grid(PERIOD, 2);
    run_bench(state, [&] {
        LastRecord<42> last;
        auto r = propagate_cr3bp_stm(MU, 0.0, PERIOD, t_eval, LYAPUNOV_L1, 1e-12, 0.0, std::nullopt, std::nullopt, last);
        benchmark::DoNotOptimize(last.y);
        return r->n_steps;
    });
}

void Cr3bpEndOnly(benchmark::State& state) {
    const auto t_eval = grid(PERIOD, 2);
    run_bench(state, [&] {
        LastRecord<6> last;
        auto r = propagate_cr3bp(MU, 0.0, PERIOD, t_eval, LYAPUNOV_L1, 1e-12, 0.0, std::nullopt, std::nullopt, last);
        benchmark::DoNotOptimize(last.y);
        return r->n_steps;
    });
}

void Bcr4bpEndOnly(benchmark::State& state) {
    const auto t_eval = grid(PERIOD, 2);
    run_bench(state, [&] {
        LastRecord<6> last;
        auto r = propagate_bcr4bp(SUN, 0.0, PERIOD, t_eval, LYAPUNOV_L1, 1e-12, 0.0, std::nullopt, std::nullopt, last);
        benchmark::DoNotOptimize(last.y);
        return r->n_steps;
    });
}

BENCHMARK(Cr3bpStmLastOf1000);
BENCHMARK(Cr3bpStmFullOf1000);
BENCHMARK(Cr3bpStmEndOnly);
BENCHMARK(Cr3bpEndOnly);
BENCHMARK(Bcr4bpEndOnly);

}  // namespace

BENCHMARK_MAIN();
