// Native part of the propagation benchmark, on DE440 caches built by the module's own toolkit copy.
//
// 1. 30 days of a 100 km polar lunar orbit from 2025 JAN 01 00:00:00 TDB (Moon point mass, Earth
//    and Sun third bodies from the cache): propagate_compiled_core PD78 over a tol sweep, and
//    Boost.Odeint's controlled Runge-Kutta-Fehlberg 7(8) on the same right-hand side
//    (CompiledForcesRhs) over an absolute-tolerance sweep; each one's final position error against
//    its own tight run. Wall time best of 5.
// 2. 64 one-day LEO segments (Earth point mass, Moon and Sun from the cache) by run_segment_batch
//    on pools of 1, 2, 4, 8 threads, beside a batch of the same segments under the Earth's point
//    mass alone over six days (no ephemeris: pure computation of about the same serial length, the
//    machine's ceiling for this kind of work), timed in the same run: nine rounds of every
//    configuration in turn, the best of each kept.
//
// Usage: bench_propagation DE440_PATH (the toolkit copy liborvik_cspice.so beside the executable).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include <boost/numeric/odeint.hpp>

#include "core/propagation/compiled_propagation.hpp"
#include "core/propagation/segment_batch.hpp"
#include "core/spice/ephem_cache_build.hpp"
#include "core/spice/kernel_list.hpp"
#include "core/support/parallel.hpp"

using namespace orvik;
using namespace orvik::propagation;
using forces::ForceList;

namespace {

constexpr double DAY = 86400.0;
constexpr double ET0 = 788961600.0;  // 2025 JAN 01 00:00:00 TDB
constexpr double SPAN = 30.0 * DAY;
constexpr double GM_EARTH = 398600.435507, GM_MOON = 4902.800118, GM_SUN = 132712440018.0;  // DE440

template <class F>
double best_seconds(int runs, F&& f) {
    double best = 1e300;
    for (int r = 0; r < runs; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

double distance(const State6& a, const State6& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

void check(const Result<void>& r, const char* what) {
    if (!r) throw std::runtime_error(std::string(what) + ": " + r.error());
}

void lunar_orbit() {
    const std::vector<spice::NamePair> pairs{{"EARTH", "MOON"}, {"SUN", "MOON"}};
    check(spice::enable_ephem_cache(pairs, {}, {}, ET0 - DAY, ET0 + SPAN + DAY, 3600.0), "cache");
    ForceList forces{forces::PointMass{GM_MOON}, forces::ThirdBody("EARTH", GM_EARTH), forces::ThirdBody("SUN", GM_SUN)};
    forces::bind_ephemeris(forces, "MOON");
    const double r = 1737.4 + 100.0, v = std::sqrt(GM_MOON / r);
    const State6 x0{r, 0.0, 0.0, 0.0, 0.0, v};  // polar: the orbit plane holds the J2000 z axis
    const std::vector<double> t_eval{ET0, ET0 + SPAN};

    auto ours = [&](RkMethod method, double tol) {
        return propagate_compiled_core(method, ET0, x0, 600.0, tol, t_eval, "MOON", forces, 10'000'000).value();
    };
    const State6 our_reference = ours(RkMethod::RK89, 1e-15).states.back();
    std::printf("propagate_compiled_core PD78, h_init 600 s, against RK89 at tol 1e-15:\n\n");
    std::printf("| tol | final error [km] | steps | time [ms] |\n|---|---|---|---|\n");
    for (double tol : {1e-8, 1e-9, 1e-10, 1e-11, 1e-12, 1e-13}) {
        CompiledTrajectory run;
        const double s = best_seconds(5, [&] { run = ours(RkMethod::PD78, tol); });
        std::printf("| %.0e | %.2e | %llu | %.1f |\n", tol, distance(run.states.back(), our_reference),
                    static_cast<unsigned long long>(run.n_steps), s * 1e3);
    }

    namespace odeint = boost::numeric::odeint;
    using State = std::array<double, 6>;
    const CompiledForcesRhs rhs{forces, "MOON"};
    auto system = [&](const State& x, State& dxdt, double t) {
        if (!rhs(t, std::span<const double, 6>(x), std::span<double, 6>(dxdt))) throw std::runtime_error("rhs");
    };
    auto theirs = [&](double abs_tol, std::size_t& steps) {
        State x = x0;
        auto stepper = odeint::make_controlled(abs_tol, 0.0, odeint::runge_kutta_fehlberg78<State>());
        steps = odeint::integrate_adaptive(stepper, system, x, ET0, ET0 + SPAN, 60.0);
        return x;
    };
    std::size_t steps = 0;
    const State odeint_reference = theirs(1e-15, steps);
    std::printf("\nBoost.Odeint runge_kutta_fehlberg78, controlled (absolute tolerance, relative 0), first step "
                "60 s, against itself at 1e-15; its reference is %.2e km from ours:\n\n",
                distance(odeint_reference, our_reference));
    std::printf("| abs tol | final error [km] | steps | time [ms] |\n|---|---|---|---|\n");
    for (double tol : {1e-9, 1e-10, 1e-11, 1e-12, 1e-13}) {
        State x{};
        const double s = best_seconds(5, [&] { x = theirs(tol, steps); });
        std::printf("| %.0e | %.2e | %zu | %.1f |\n", tol, distance(x, odeint_reference), steps, s * 1e3);
    }
    spice::clear_ephem_cache();
}

void segment_batches() {
    const std::vector<spice::NamePair> pairs{{"MOON", "EARTH"}, {"SUN", "EARTH"}};
    const std::size_t n = 64;
    // The point-mass segments run this many days, so that both batches take about as long.
    constexpr int PURE_DAYS = 6;
    check(spice::enable_ephem_cache(pairs, {}, {}, ET0 - DAY, ET0 + (n / 8 + 2) * DAY, 3600.0), "cache");
    ForceList with_ephemeris{forces::PointMass{GM_EARTH}, forces::ThirdBody("MOON", GM_MOON),
                             forces::ThirdBody("SUN", GM_SUN)};
    forces::bind_ephemeris(with_ephemeris, "EARTH");
    const ForceList pure{forces::PointMass{GM_EARTH}};
    std::vector<double> t0, t1;
    std::vector<State6> states;
    std::vector<std::vector<double>> t_eval, t_eval_pure;
    for (std::size_t k = 0; k < n; ++k) {
        const double s = ET0 + 10800.0 * static_cast<double>(k), a = 0.1 * static_cast<double>(k);
        const double r = 6778.0 + 5.0 * static_cast<double>(k), v = std::sqrt(GM_EARTH / r);
        t0.push_back(s);
        t1.push_back(s + DAY);
        states.push_back({r * std::cos(a), r * std::sin(a), 0.0, -v * std::sin(a) * 0.8, v * std::cos(a) * 0.8,
                          v * 0.6});
        std::vector<double> grid;
        for (int h = 0; h <= 24 * PURE_DAYS; ++h) grid.push_back(s + 3600.0 * h);
        t_eval_pure.push_back(grid);
        grid.resize(25);
        t_eval.push_back(std::move(grid));
    }
    auto batch = [&](const ForceList& forces) {
        return SegmentBatch{forces, "EARTH", t0, t1, states, &forces == &pure ? t_eval_pure : t_eval, 1e-10, 500000,
                            RkMethod::PD78};
    };
    // Every configuration once per round, rounds repeated, the best of each kept: a load that drifts
    // during the run touches all configurations alike.
    const std::vector<std::optional<std::size_t>> pools{std::nullopt, 1, 2, 4, 8};
    std::vector<double> batch_s(pools.size(), 1e300), pure_s(pools.size(), 1e300);
    for (int round = 0; round < 9; ++round) {
        for (std::size_t p = 0; p < pools.size(); ++p) {
            for (const ForceList* forces : {static_cast<const ForceList*>(&with_ephemeris), &pure}) {
                const double s = best_seconds(1, [&] {
                    auto out = run_in_pool(pools[p], [&] { return run_segment_batch(batch(*forces), pools[p].has_value()); });
                    if (!out || !*out) throw std::runtime_error("batch failed");
                });
                double& best = forces == &pure ? pure_s[p] : batch_s[p];
                best = std::min(best, s);
            }
        }
    }
    std::printf("\n64 one-day LEO segments, PD78 at tol 1e-10, 25 outputs each; serial run %.1f ms (pure: %d days "
                "each, %.1f ms); speed-ups against the pool of one thread:\n\n",
                batch_s[0] * 1e3, PURE_DAYS, pure_s[0] * 1e3);
    std::printf("| threads | batch [ms] | speed-up | pure-compute speed-up (ceiling) | share of the ceiling |\n"
                "|---|---|---|---|---|\n");
    for (std::size_t p = 1; p < pools.size(); ++p) {
        const double speedup = batch_s[1] / batch_s[p], ceiling = pure_s[1] / pure_s[p];
        std::printf("| %zu | %.1f | %.2f | %.2f | %.2f |\n", *pools[p], batch_s[p] * 1e3, speedup, ceiling,
                    speedup / ceiling);
    }
    spice::clear_ephem_cache();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DE440_PATH\n", argv[0]);
        return 2;
    }
    check(spice::spice_furnsh(argv[1]), "furnsh");
    lunar_orbit();
    segment_batches();
    return 0;
}
