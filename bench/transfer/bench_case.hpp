// The transfer case every transfer benchmark measures: a departure from a circular orbit of
// radius 0.0172 about the Earth (about 6600 km) sped up by alpha towards the Moon, propagated for
// 5 time units on 2001 output samples, graded against a circular orbit of radius 0.01 about the
// Moon (about 3800 km) sampled 3600 times. mu is the Earth-Moon mass ratio.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

#include "core/restricted/variational_state.hpp"
#include "core/transfer/transfer_point.hpp"

namespace bench {

constexpr double MU = 0.012150585609624;
constexpr double PI = 3.14159265358979323846;

inline orvik::State6 earth_departure(double angle) {
    const double r0 = 0.0172, vc = std::sqrt((1 - MU) / r0);
    const double x = -MU + r0 * std::cos(angle), y = r0 * std::sin(angle);
    return {x, y, 0.0, -vc * std::sin(angle) + y, vc * std::cos(angle) - x, 0.0};
}

inline std::vector<double> lunar_orbit(std::size_t n) {
    const double r = 0.01, vc = std::sqrt(MU / r);
    std::vector<double> out;
    for (std::size_t k = 0; k < n; ++k) {
        const double th = 2 * PI * static_cast<double>(k) / static_cast<double>(n);
        const double x = 1 - MU + r * std::cos(th), y = r * std::sin(th);
        out.insert(out.end(), {x, y, 0.0, -vc * std::sin(th) + y, vc * std::cos(th) - x, 0.0});
    }
    return out;
}

// 2001 samples: 5 / (5 / 2000) truncates to 2000 steps.
inline const orvik::TransferGridConfig CONFIG{MU,     5.0,    5.0 / 2000, 1e-3,   5e-3,
                                              0.0166, 0.0045, 1e-12,      1e-12, 0.05};
inline const orvik::State6 DEPARTURE = earth_departure(2 * PI * 16 / 72);
constexpr double ALPHA = 1.404;

// Best wall time of `repeats` calls, in milliseconds; `cpu_ms`, when given, receives the process
// CPU time (all threads) of that best call, which other jobs on the machine do not inflate.
template <class F>
double best_ms(int repeats, F&& f, double* cpu_ms = nullptr) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const std::clock_t c0 = std::clock();
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (wall < best) {
            best = wall;
            if (cpu_ms) *cpu_ms = 1e3 * static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
        }
    }
    return best;
}

}  // namespace bench
