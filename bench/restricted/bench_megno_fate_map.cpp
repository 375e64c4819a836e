// MEGNO runs and geocentric fate-map cells as a chaos-map sweep runs them, one cell per call.
// Build and run from the repository root (Release flags of the project):
//   g++ -std=c++23 -O3 -ffp-contract=off -fno-math-errno -Isrc src/core/restricted/*.cpp src/core/support/format.cpp \
//       src/core/ode/butcher_tables.cpp bench/restricted/bench_megno_fate_map.cpp \
//       -lbenchmark -lpthread -o /tmp/bench_megno && /tmp/bench_megno
#include "bench_support.hpp"

#include <vector>

#include "core/restricted/cr3bp_propagation.hpp"
#include "core/restricted/fate_map.hpp"
#include "core/restricted/megno_propagation.hpp"

using namespace orvik;

namespace {

constexpr double MU = 0.012150585609624;
constexpr Bcr4bpParams SUN{MU, 328900.54, 388.81114, -0.925195985520347, 0.7};
const State6 DRO{0.8, 0, 0, 0, 0.5263593142959964, 0};

constexpr double GE = 398600.4418;
constexpr KeplerBody MOON{4902.800066, 384400.0, 0.0549, 0.0898, 0.4, 1.1, 2.0};
constexpr KeplerBody SUN_BODY{1.32712440018e11, 149597870.7, 0.0167086342, 0.0, 0.0, 0.0, 0.0};
// A translunar release from a 200 km parking orbit, 30 days, 200 outputs: it loops out past the
// Moon's orbit and back without an event, so the whole window is integrated.
const State6 RELEASE{6578.0, 0, 0, 0, 10.8, 0};

// 200 time units (~60 DRO periods, ~2.4 years in the Earth-Moon system), 2001 outputs.
void Cr3bpMegno200(benchmark::State& state) {
    const auto t_eval = grid(200.0, 2001);
    run_bench(state, [&] {
        auto r = propagate_cr3bp_megno(MU, 0.0, 200.0, t_eval, DRO, std::nullopt, 1e-12, 0.0, std::nullopt, std::nullopt);
        benchmark::DoNotOptimize(r->ybar.data());
        return r->n_steps;
    });
}

void Bcr4bpMegno200(benchmark::State& state) {
    const auto t_eval = grid(200.0, 2001);
    run_bench(state, [&] {
        auto r = propagate_bcr4bp_megno(SUN, 0.0, 200.0, t_eval, DRO, std::nullopt, 1e-12, 0.0, std::nullopt,
                                        std::nullopt);
        benchmark::DoNotOptimize(r->ybar.data());
        return r->n_steps;
    });
}

// The same steps without the tangent vector, for the cost of the indicator.
void Cr3bpPlain200(benchmark::State& state) {
    const auto t_eval = grid(200.0, 2001);
    run_bench(state, [&] {
        auto r = propagate_cr3bp(MU, 0.0, 200.0, t_eval, DRO, 1e-12, 0.0, std::nullopt, std::nullopt);
        benchmark::DoNotOptimize(r->states.data());
        return r->n_steps;
    });
}

void FateMapCell(benchmark::State& state, bool with_sun) {
    std::optional<KeplerBody> sun;
    if (with_sun) sun = SUN_BODY;
    const FateMapModel model{GE, MOON, sun, 6378.137, 1737.4, 1.5e6, 61500.0, 30 * 86400.0, 200, true};
    run_bench(state, [&] {
        auto r = propagate_geocentric_fate_map(model, RELEASE, 1e-8, std::nullopt, std::nullopt);
        benchmark::DoNotOptimize(r->states.data());
        return r->n_steps;
    });
}

void FateMapEarthMoon(benchmark::State& state) { FateMapCell(state, false); }
void FateMapEarthMoonSun(benchmark::State& state) { FateMapCell(state, true); }

BENCHMARK(Cr3bpMegno200)->Unit(benchmark::kMillisecond);
BENCHMARK(Bcr4bpMegno200)->Unit(benchmark::kMillisecond);
BENCHMARK(Cr3bpPlain200)->Unit(benchmark::kMillisecond);
BENCHMARK(FateMapEarthMoon)->Unit(benchmark::kMillisecond);
BENCHMARK(FateMapEarthMoonSun)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
