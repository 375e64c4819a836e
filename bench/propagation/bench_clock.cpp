// Cost per step of the epoch-time propagators: propagate_compiled_core (PD78) and
// propagate_compiled_ias15 at a 2026 epoch, on a force that costs almost nothing (the Earth's point
// mass: what the loop and its clock cost shows most) and on a lunar orbit under the Earth and the
// Sun from a DE440 cache (a usual model). Outputs every hour, so that steps are cut to them.
// Prints one line per case: steps and the best of `rounds` wall times per step.
//
// Usage: bench_clock DE440_PATH [rounds] (the toolkit copy liborvik_cspice.so beside the executable).
// run_clock.sh builds it from one or two source trees and runs them in turn.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/propagation/compiled_propagation.hpp"
#include "core/propagation/ias15_propagation.hpp"
#include "core/spice/ephem_cache_build.hpp"
#include "core/spice/kernel_list.hpp"

using namespace orvik;
using namespace orvik::propagation;
using forces::ForceList;

namespace {

constexpr double DAY = 86400.0;
constexpr double ET0 = 820540800.0;  // 2026 JAN 01 00:00:00 TDB
constexpr double GM_EARTH = 398600.435507, GM_MOON = 4902.800118, GM_SUN = 132712440018.0;  // DE440

void check(const Result<void>& r, const char* what) {
    if (!r) throw std::runtime_error(std::string(what) + ": " + r.error());
}

template <class F>
void report(const char* name, int rounds, F&& run) {
    double best = 1e300;
    std::uint64_t steps = 0;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        steps = run();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::printf("| %s | %llu | %.1f |\n", name, static_cast<unsigned long long>(steps), best / steps * 1e9);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DE440_PATH [rounds]\n", argv[0]);
        return 2;
    }
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
    check(spice::spice_furnsh(argv[1]), "furnsh");

    const std::vector<spice::NamePair> pairs{{"EARTH", "MOON"}, {"SUN", "MOON"}};
    check(spice::enable_ephem_cache(pairs, {}, {}, ET0 - DAY, ET0 + 8.0 * DAY, 3600.0), "cache");
    ForceList leo_forces{forces::PointMass{GM_EARTH}};
    ForceList llo_forces{forces::PointMass{GM_MOON}, forces::ThirdBody("EARTH", GM_EARTH),
                         forces::ThirdBody("SUN", GM_SUN)};
    forces::bind_ephemeris(llo_forces, "MOON");

    const double v_leo = std::sqrt(GM_EARTH / 7000.0), r_llo = 1837.4, v_llo = std::sqrt(GM_MOON / r_llo);
    const State6 leo{7000.0, 0.0, 0.0, 0.0, 0.9 * v_leo, 0.45 * v_leo};
    const State6 llo{r_llo, 0.0, 0.0, 0.0, 0.0, v_llo};
    auto hourly = [](double days) {
        std::vector<double> t;
        for (double s = 0.0; s <= days * DAY; s += 3600.0) t.push_back(ET0 + s);
        return t;
    };
    const std::vector<double> leo_t = hourly(7.0), llo_t = hourly(7.0);

    std::printf("| case | steps | ns per step |\n|---|---|---|\n");
    report("PD78 tol 1e-12, Earth point mass, LEO 7 days", rounds, [&] {
        return propagate_compiled_core(RkMethod::PD78, ET0, leo, 60.0, 1e-12, leo_t, "EARTH", leo_forces, 10'000'000)
            .value()
            .n_steps;
    });
    report("PD78 tol 1e-12, Moon + Earth + Sun (cache), LLO 7 days", rounds, [&] {
        return propagate_compiled_core(RkMethod::PD78, ET0, llo, 60.0, 1e-12, llo_t, "MOON", llo_forces, 10'000'000)
            .value()
            .n_steps;
    });
    report("IAS15 tol 1e-13, Earth point mass, LEO 7 days", rounds, [&] {
        return propagate_compiled_ias15(leo_forces, "EARTH", leo_t.front(), leo_t.back(), leo_t, leo, 1e-13,
                                        std::nullopt, std::nullopt, false, {})
            .value()
            .n_steps;
    });
    report("IAS15 tol 1e-13, Moon + Earth + Sun (cache), LLO 7 days", rounds, [&] {
        return propagate_compiled_ias15(llo_forces, "MOON", llo_t.front(), llo_t.back(), llo_t, llo, 1e-13,
                                        std::nullopt, std::nullopt, false, {})
            .value()
            .n_steps;
    });
    return 0;
}
