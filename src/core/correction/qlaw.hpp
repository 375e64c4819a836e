// Q-law feedback steering around one central body and the propagation it steers. States are
// [x, y, z, vx, vy, vz, m] (km, km/s, kg) in an inertial frame centred on the body; mu in
// km^3/s^2, thrust in N, specific impulse in s.
//
// The steering is plain arithmetic on fixed arrays: no allocation, no shared state, no error
// values (degenerate geometry has fallbacks; unphysical input gives the numbers it computes).
#pragma once

#include <array>
#include <cmath>
#include <optional>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/ode/butcher.hpp"
#include "core/ode/epoch_time.hpp"
#include "core/support/format.hpp"
#include "core/support/result.hpp"

namespace orvik {

using QlawState = std::array<double, 7>;
using QlawVec3 = std::array<double, 3>;

struct QlawTarget {
    double a, e, i;  // km, -, rad
};

struct QlawElements {
    double a, e, i, raan, argp, nu;  // km, -, rad …
};

struct QlawMaxRates {
    double A, E, I;
};

struct QlawDirection {
    double u_r, u_t, u_n;  // unit, radial / transverse / normal
    double F;              // thrust acceleration, km/s^2
};

struct QlawEvaluation {
    double a, e, i, q_value;
    QlawVec3 u_inertial;
};

QlawElements qlaw_orbital_elements(const QlawVec3& r, const QlawVec3& v, double mu);

// The largest rates of a, e, i at thrust acceleration F over the current orbit (1, 1, 1 when
// F <= 0), sampled every 20 degrees of true anomaly.
QlawMaxRates qlaw_max_rates(const QlawElements& elements, double mu, double F);

// The proximity quotient of (a, e, i) against the target with the rates held fixed; a term whose
// rate is not positive is left out.
double qlaw_q(double a, double e, double i, const QlawTarget& target, const QlawMaxRates& rates);

QlawDirection qlaw_thrust_direction(const QlawState& state, const QlawTarget& target, double mu, double t_max);

// u_r R + u_t T + u_n H in inertial axes; only u_r R when the angular momentum vanishes.
QlawVec3 qlaw_inertial_direction(const QlawState& state, const QlawDirection& direction);

QlawEvaluation qlaw_evaluate(const QlawState& state, const QlawTarget& target, double mu, double t_max);

// Two-body gravity plus the Q-law-steered thrust; the mass falls at t_max / (isp·9.81).
void qlaw_eom_7d(std::span<const double, 7> y, std::span<double, 7> dy, const QlawTarget& target, double mu,
                 double t_max, double isp);

struct QlawTrajectory {
    std::vector<double> time;          // t0, then every accepted step's end
    std::vector<QlawState> states;     // y0, then every accepted step's state
};

inline constexpr std::size_t QLAW_MAX_CONSECUTIVE_REJECTIONS = 100;

// The adaptive PD45 loop of the Q-law propagation over any 7-D right-hand side rhs(t, y, dy):
// absolute tolerance on the step error over position and velocity, every accepted step recorded.
// Time is an epoch: the clock is an EpochTime, so that no step rounds it.
template <class Rhs>
Result<QlawTrajectory> qlaw_propagate_with(double t0, double tf, const QlawState& y0, double h_init, double tol,
                                           std::uint64_t max_steps, Rhs&& rhs) {
    QlawTrajectory out;
    out.time.push_back(t0);
    out.states.push_back(y0);
    RkWorkspace<7> ws;
    QlawState y = y0, y_new;
    EpochTime t(t0);
    double h = h_init;
    std::uint64_t attempts = 0;
    std::size_t rejected_in_a_row = 0;
    while (time_since(t, tf) < 0.0 && attempts < max_steps) {
        const bool cut = time_plus(t, h) > tf;
        if (cut) h = time_until(tf, t);
        const double error = butcher_step<7>(PD45_TABLE, t, y, h, rhs, y_new, ws, 6);
        ++attempts;
        bool finite = std::isfinite(error);
        for (double value : y_new) finite = finite && std::isfinite(value);
        if (!finite) return fail("Q-law propagation produced non-finite values");
        if (error <= tol) {
            time_advance(t, h, cut ? std::optional<double>(tf) : std::nullopt);
            y = y_new;
            out.time.push_back(time_value(t));
            out.states.push_back(y);
            h = step_size_factor(h, error, tol, 4).first;
            rejected_in_a_row = 0;
        } else {
            h = step_size_factor(h, error, tol, 4).first;
            if (++rejected_in_a_row >= QLAW_MAX_CONSECUTIVE_REJECTIONS)
                return fail(std::to_string(rejected_in_a_row) + " consecutive rejected steps at t=" +
                            fmt_fixed(time_value(t), 6) +
                            " (h=" + fmt_fixed(h, 3) + "); trajectory diverges");
        }
        if (h < 1e-6 && time_until(tf, t) > 1e-6)
            return fail("step size collapsed below 1e-6 at t=" + fmt_fixed(time_value(t), 6));
    }
    if (time_since(t, tf) < -1e-9)
        return fail("step budget (" + std::to_string(max_steps) + ") exhausted at t=" + fmt_fixed(time_value(t), 6) +
                    " < tf=" + fmt_fixed(tf, 6));
    return out;
}

Result<QlawTrajectory> qlaw_propagate(double t0, double tf, const QlawState& y0, const QlawTarget& target, double mu,
                                      double t_max, double isp, double h_init, double tol, std::uint64_t max_steps);

}  // namespace orvik
