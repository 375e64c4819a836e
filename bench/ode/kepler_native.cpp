// The Runge-Kutta core with a native right-hand side: the eccentric Kepler orbit of
// bench_solve_ivp.py, integrated by solve_ivp (PD78) for a sweep of tolerances. One line per
// tolerance: "tol err seconds nfev steps" (err = final position error against the analytic
// orbit, seconds = best wall time of one solve, nfev = right-hand-side calls, steps = attempted steps).
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <span>
#include <vector>

#include "core/ode/solve_ivp.hpp"

namespace {

constexpr double MU = 1.0, A = 1.0, ECC = 0.5, INC = 0.5;  // inclination in radians
constexpr int PERIODS = 10;
const double MEAN_MOTION = std::sqrt(MU / (A * A * A));
const double T_END = PERIODS * 2.0 * M_PI / MEAN_MOTION;

// Periapsis on the x axis, the orbit plane tilted by INC about it.
std::array<double, 6> initial_state() {
    double r = A * (1.0 - ECC);
    double v = std::sqrt(MU * (1.0 + ECC) / r);
    return {r, 0.0, 0.0, 0.0, v * std::cos(INC), v * std::sin(INC)};
}

std::array<double, 3> kepler_position(double t) {
    double m = std::remainder(MEAN_MOTION * t, 2.0 * M_PI);
    double e = m + ECC * std::sin(m);
    for (int it = 0; it < 50; ++it) {
        double de = (e - ECC * std::sin(e) - m) / (1.0 - ECC * std::cos(e));
        e -= de;
        if (std::abs(de) < 1e-16) break;
    }
    double x = A * (std::cos(e) - ECC), y = A * std::sqrt(1.0 - ECC * ECC) * std::sin(e);
    return {x, y * std::cos(INC), y * std::sin(INC)};
}

struct KeplerRhs {
    std::size_t calls = 0;
    void operator()(double, std::span<const double> y, std::span<double> dy) {
        ++calls;
        double r2 = y[0] * y[0] + y[1] * y[1] + y[2] * y[2];
        double k = -MU / (r2 * std::sqrt(r2));
        dy[0] = y[3];
        dy[1] = y[4];
        dy[2] = y[5];
        dy[3] = k * y[0];
        dy[4] = k * y[1];
        dy[5] = k * y[2];
    }
};

}  // namespace

int main() {
    const auto y0 = initial_state();
    const std::array<double, 1> t_eval{T_END};
    const auto truth = kepler_position(T_END);
    std::printf("# tol err seconds nfev steps\n");
    for (int j = 0; j <= 16; ++j) {
        double tol = std::pow(10.0, -5.0 - 0.5 * j);
        orvik::IvpSolution sol;
        KeplerRhs rhs;
        double best = INFINITY, spent = 0.0;
        for (int rep = 0; rep < 3 || spent < 0.2; ++rep) {  // 0.2 s of runs: a busy spell spoils few
            rhs.calls = 0;
            auto start = std::chrono::steady_clock::now();
            sol = orvik::solve_ivp(orvik::PD78_TABLE, rhs, 0.0, T_END, y0, t_eval, tol, tol, INFINITY,
                                   orvik::MAX_ADAPTIVE_STEPS, std::nullopt);
            double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            best = std::min(best, s);
            spent += s;
        }
        if (!sol.success) {
            std::printf("# tol %.3g failed: %s\n", tol, sol.message.c_str());
            continue;
        }
        const auto& y = sol.states.back();
        double err = std::hypot(y[0] - truth[0], y[1] - truth[1], y[2] - truth[2]);
        std::printf("%.6e %.6e %.6e %zu %zu\n", tol, err, best, rhs.calls, sol.n_steps);
    }
}
