// Native part of the STM and low-thrust propagation benchmark, on a DE440 cache built by the
// module's own toolkit copy.
//
// 1. One day of a LEO (Earth point mass, Moon and Sun third bodies from the cache) with its STM:
//    propagate_compiled_stm_no_sens PD78 over an rtol sweep, and Boost.Odeint's controlled
//    Runge-Kutta-Fehlberg 7(8) on the same right-hand side (CompiledStmRhs, 42 components) over an
//    absolute-tolerance sweep; each one's final position error and largest STM error (relative to
//    the largest entry) against our RK89 run at rtol 1e-15. Wall time best of 5.
// 2. The cost of one step: the 42-state STM run against the 6-state propagate_compiled_core run,
//    and the 64-state low-thrust sensitivity run against the 7-state low-thrust run, on the same
//    orbit and forces, each as time per step attempt.
//
// Usage: bench_stm DE440_PATH (the toolkit copy liborvik_cspice.so beside the executable).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include <boost/numeric/odeint.hpp>

#include "core/propagation/compiled_propagation.hpp"
#include "core/propagation/lowthrust_propagation.hpp"
#include "core/propagation/stm_propagation.hpp"
#include "core/spice/ephem_cache_build.hpp"
#include "core/spice/kernel_list.hpp"

using namespace orvik;
using namespace orvik::propagation;
using forces::ForceList;

namespace {

constexpr double DAY = 86400.0;
constexpr double ET0 = 788961600.0;  // 2025 JAN 01 00:00:00 TDB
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

void check(const Result<void>& r, const char* what) {
    if (!r) throw std::runtime_error(std::string(what) + ": " + r.error());
}

using Stm42 = std::array<double, 42>;

// Final position error [km] and largest STM error relative to the largest reference entry.
std::pair<double, double> errors(const Stm42& y, const Stm42& reference) {
    double dr = 0.0, dphi = 0.0, scale = 0.0;
    for (std::size_t i = 0; i < 3; ++i) dr += (y[i] - reference[i]) * (y[i] - reference[i]);
    for (std::size_t i = 6; i < 42; ++i) {
        dphi = std::max(dphi, std::abs(y[i] - reference[i]));
        scale = std::max(scale, std::abs(reference[i]));
    }
    return {std::sqrt(dr), dphi / scale};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_stm DE440_PATH\n");
        return 2;
    }
    check(spice::spice_furnsh(argv[1]), "furnsh");
    // RK89 has a stage at 4/3 of the step: the cache reaches well past the end.
    const std::vector<spice::NamePair> pairs{{"MOON", "EARTH"}, {"SUN", "EARTH"}};
    check(spice::enable_ephem_cache(pairs, {}, {}, ET0 - 3600.0, ET0 + 2.0 * DAY, 600.0), "cache");
    ForceList forces{forces::PointMass{GM_EARTH}, forces::ThirdBody("MOON", GM_MOON), forces::ThirdBody("SUN", GM_SUN)};
    forces::bind_ephemeris(forces, "EARTH");
    const double r = 7000.0, v = std::sqrt(GM_EARTH / r);
    const State6 x0{r, 0.0, 0.0, 0.0, v * std::cos(0.5), v * std::sin(0.5)};
    const std::vector<double> t_eval{ET0, ET0 + DAY};

    auto ours = [&](RkMethod method, double rtol, std::uint64_t* steps = nullptr) {
        LastRecord<42> last;
        auto counts = propagate_compiled_stm_no_sens(forces, "EARTH", {ET0, ET0 + DAY}, t_eval, x0, rtol, rtol / 10,
                                                     std::nullopt, std::nullopt, method, last);
        if (!counts) throw std::runtime_error(counts.error());
        if (steps) *steps = counts->n_steps;
        return last.y;
    };
    const Stm42 reference = ours(RkMethod::RK89, 1e-15);
    std::printf("One day of a LEO with its STM (Earth point mass, Moon and Sun from the cache), against our "
                "RK89 at rtol 1e-15; best of 5.\n\n");
    std::printf("| run | tol | position error [km] | STM error (relative) | steps | time [ms] |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (double rtol : {1e-9, 1e-10, 1e-11, 1e-12}) {
        Stm42 y{};
        std::uint64_t steps = 0;
        const double s = best_seconds(5, [&] { y = ours(RkMethod::PD78, rtol, &steps); });
        const auto [dr, dphi] = errors(y, reference);
        std::printf("| propagate_compiled_stm_no_sens PD78 | %.0e | %.2e | %.2e | %llu | %.2f |\n", rtol, dr, dphi,
                    static_cast<unsigned long long>(steps), s * 1e3);
    }

    namespace odeint = boost::numeric::odeint;
    const CompiledStmRhs rhs{forces, "EARTH", {}};
    auto system = [&](const Stm42& x, Stm42& dxdt, double t) {
        if (!rhs(t, std::span<const double, 42>(x), std::span<double, 42>(dxdt))) throw std::runtime_error("rhs");
    };
    Stm42 start{};
    std::copy(x0.begin(), x0.end(), start.begin());
    for (std::size_t k = 0; k < 6; ++k) start[6 + 7 * k] = 1.0;
    for (double tol : {1e-9, 1e-10, 1e-11, 1e-12, 1e-13}) {
        Stm42 x{};
        std::size_t steps = 0;
        const double s = best_seconds(5, [&] {
            x = start;
            auto stepper = odeint::make_controlled(tol, 0.0, odeint::runge_kutta_fehlberg78<Stm42>());
            steps = odeint::integrate_adaptive(stepper, system, x, ET0, ET0 + DAY, 60.0);
        });
        const auto [dr, dphi] = errors(x, reference);
        std::printf("| Odeint runge_kutta_fehlberg78 (abs tol, 42 components) | %.0e | %.2e | %.2e | %zu | %.2f |\n",
                    tol, dr, dphi, steps, s * 1e3);
    }

    // Cost per step attempt.
    std::printf("\nCost of one step attempt, same orbit and forces, PD78, best of 5:\n\n");
    std::printf("| run | state size | steps | time per step [us] |\n|---|---|---|---|\n");
    auto per_step = [](const char* name, int size, std::uint64_t steps, double seconds) {
        std::printf("| %s | %d | %llu | %.3f |\n", name, size, static_cast<unsigned long long>(steps),
                    seconds / static_cast<double>(steps) * 1e6);
    };
    {
        CompiledTrajectory run;
        const double s = best_seconds(5, [&] {
            run = propagate_compiled_core(RkMethod::PD78, ET0, x0, 600.0, 1e-10, t_eval, "EARTH", forces, 500000).value();
        });
        per_step("propagate_compiled_core, tol 1e-10", 6, run.n_steps, s);
        std::uint64_t steps = 0;
        const double s42 = best_seconds(5, [&] { ours(RkMethod::PD78, 1e-10, &steps); });
        per_step("propagate_compiled_stm_no_sens, rtol 1e-10", 42, steps, s42);
    }
    {
        const State7 m0{x0[0], x0[1], x0[2], x0[3], x0[4], x0[5], 1000.0};
        const forces::ThrustParams thrust{0.5, 3000.0, 0.8, forces::thrust_direction(0.3, 0.2)};
        LowThrustTrajectory run7, run64;
        const double s7 = best_seconds(5, [&] {
            run7 = propagate_lowthrust(RkMethod::PD78, ET0, m0, 600.0, 1e-10, t_eval, "EARTH", forces, thrust, 500000)
                       .value();
        });
        const double s64 = best_seconds(5, [&] {
            run64 = propagate_lowthrust_sensitivity(RkMethod::PD78, ET0, m0, 600.0, 1e-10, t_eval, "EARTH", forces,
                                                    thrust, 0.3, 0.2, 500000)
                        .value();
        });
        per_step("propagate_lowthrust, tol 1e-10", 7, run7.n_steps, s7);
        per_step("propagate_lowthrust_sensitivity, tol 1e-10", 64, run64.n_steps, s64);
    }
    spice::clear_ephem_cache();
    return 0;
}
