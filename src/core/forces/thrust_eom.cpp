/*
 * Computes the time derivatives of a thrusting spacecraft's position, velocity and mass, and of
 * the 64-component variational state that appends a 6x6 state transition matrix and a 7x3
 * sensitivity to the control [throttle, theta1, theta2]. Force accelerations come from the
 * compiled force terms. The thrust adds (t_max/m)·throttle/1000 along its direction, where the
 * /1000 turns N/kg (m/s²) into km/s². thrust_params builds the ThrustParams that the 7-D equations
 * read, while the 64-D equations rebuild the direction from the angles. Both return the first
 * force failure unchanged.
 */
#include "core/forces/thrust_eom.hpp"

#include <cmath>

#include "core/forces/evaluate.hpp"
#include "core/support/format.hpp"

namespace orvik::forces {

Vec3 thrust_direction(double theta1, double theta2) {
    // Example: theta1 = 0, theta2 = 0 gives (1, 0, 0); theta2 = π/2 gives (0, 0, 1) up to the
    // rounding of cos.
    return {std::cos(theta2) * std::cos(theta1), std::cos(theta2) * std::sin(theta1), std::sin(theta2)};
}

ThrustParams thrust_params(const ThrustControl& control, double t_max, double isp) {
    return {t_max, isp, control[0], thrust_direction(control[1], control[2])};
}

Result<State7> augmented_eom_7d(std::span<const CompiledForce> forces, std::string_view observer, double t,
                                const State7& state, const ThrustParams& thrust) {
    const State6 rv{state[0], state[1], state[2], state[3], state[4], state[5]};
    const double m = state[6];
    Vec3 sum{};
    for (const CompiledForce& term : forces) {
        auto a = acceleration_with_mass(term, t, rv, m, observer);
        if (!a) return fail(std::move(a.error()));
        for (int i = 0; i < 3; ++i) sum[i] += (*a)[i];
    }
    // Thrust acceleration in km/s²: t_max = 1 N, m = 1000 kg and throttle 1 give 1e-3 m/s², so s =
    // 1e-6.
    const double s = (thrust.t_max / m) * thrust.throttle / 1000.0;
    State7 out;
    for (int i = 0; i < 3; ++i) {
        out[i] = state[3 + i];
        out[3 + i] = s * thrust.direction[i] + sum[i];
    }
    // The mass rate is negative: t_max = 1 N, throttle 1 and isp = 3000 s give 1/(3000·(-9.81)) ≈
    // -3.4e-5 kg/s.
    out[6] = (thrust.t_max * thrust.throttle) / (thrust.isp * (-THRUST_G0));
    return out;
}

Result<State64> augmented_eom_64d(std::span<const CompiledForce> forces, std::string_view observer, double t,
                                  const State64& y, const ThrustParams& thrust, double theta1, double theta2) {
    const State6 rv{y[0], y[1], y[2], y[3], y[4], y[5]};
    const double m = y[6];
    // One call gives the summed force acceleration J.a together with its position and velocity
    // partials, which fill the STM rows and A below.
    auto jacobian = total_acceleration_and_jacobian_with_mass(forces, t, rv, m, observer);
    if (!jacobian) return fail(std::move(jacobian.error()));
    const AccelJacobian& J = *jacobian;

    // d a_F / d m: only the radiation pressure of a variable mass depends on it, as a/m.
    Vec3 da_dm_forces{};
    if (!forces.empty()) {
        if (m <= 0.0) return fail("spacecraft mass must be positive, got " + fmt_float(m));
        for (const CompiledForce& term : forces) {
            if (!std::holds_alternative<SRPVariableMass>(term)) continue;
            auto a = acceleration_with_mass(term, t, rv, m, observer);
            if (!a) return fail(std::move(a.error()));
            // For a term that goes as c/m, the mass partial is -c/m² = -a/m, so the acceleration
            // just evaluated gives it directly.
            for (int i = 0; i < 3; ++i) da_dm_forces[i] += -(*a)[i] / m;
        }
    }

    const double c1 = std::cos(theta1), s1 = std::sin(theta1), c2 = std::cos(theta2), s2 = std::sin(theta2);
    const Vec3 u{c2 * c1, c2 * s1, s2};
    const double T = thrust.t_max * thrust.throttle;
    const double s = (thrust.t_max / m) * thrust.throttle / 1000.0;
    const double dT_dm = -T / (m * m) / 1000.0;
    Vec3 da_dm;
    for (int i = 0; i < 3; ++i) da_dm[i] = u[i] * dT_dm + da_dm_forces[i];

    State64 out;
    for (int i = 0; i < 3; ++i) {
        out[i] = y[3 + i];
        out[3 + i] = J.a[i] + s * u[i];
    }
    out[6] = thrust.t_max * (-thrust.throttle) / (thrust.isp * THRUST_G0);

    // Phi' = A6 Phi: rows 0-2 are rows 3-5 of Phi; row 3+i sums, for k = 0, 1, 2, the position
    // term before the velocity term.
    const double* phi = y.data() + 7;
    double* dphi = out.data() + 7;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 6; ++j) dphi[i * 6 + j] = phi[(3 + i) * 6 + j];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 6; ++j) {
            double acc = 0.0;
            for (int k = 0; k < 3; ++k) {
                acc += J.da_dr[i * 3 + k] * phi[k * 6 + j];
                acc += J.da_dv[i * 3 + k] * phi[(3 + k) * 6 + j];
            }
            dphi[(3 + i) * 6 + j] = acc;
        }

    // S' = A S + B, the full 7x7 product accumulated over k = 0..6, B added last.
    std::array<double, 49> A{};
    // Row 3+i holds the partials of acceleration i by position, velocity and mass, and rows 0-2
    // hold the identity block of dr/dt = v. Row 6 stays zero because the mass rate does not depend
    // on the state.
    for (int i = 0; i < 3; ++i) {
        A[i * 7 + 3 + i] = 1.0;
        for (int k = 0; k < 3; ++k) {
            A[(3 + i) * 7 + k] = J.da_dr[i * 3 + k];
            A[(3 + i) * 7 + 3 + k] = J.da_dv[i * 3 + k];
        }
        A[(3 + i) * 7 + 6] = da_dm[i];
    }
    const double Tm = thrust.t_max / m / 1000.0;  // thrust acceleration per unit throttle
    const double sp = T / m / 1000.0;             // thrust acceleration magnitude
    std::array<double, 21> B{};
    // B is the partial of the derivative by (throttle, theta1, theta2). The throttle column uses
    // Tm, and the angle columns differentiate u and scale by sp. z does not depend on theta1, so
    // B[5*3+1] stays zero, and only the throttle moves the mass rate.
    B[3 * 3 + 0] = c2 * c1 * Tm;
    B[3 * 3 + 1] = -c2 * s1 * sp;
    B[3 * 3 + 2] = -c1 * s2 * sp;
    B[4 * 3 + 0] = c2 * s1 * Tm;
    B[4 * 3 + 1] = c2 * c1 * sp;
    B[4 * 3 + 2] = -s1 * s2 * sp;
    B[5 * 3 + 0] = s2 * Tm;
    B[5 * 3 + 2] = c2 * sp;
    B[6 * 3 + 0] = -thrust.t_max / (thrust.isp * THRUST_G0);
    const double* S = y.data() + 43;
    double* dS = out.data() + 43;
    for (int i = 0; i < 7; ++i)
        for (int j = 0; j < 3; ++j) {
            double acc = 0.0;
            for (int k = 0; k < 7; ++k) acc += A[i * 7 + k] * S[k * 3 + j];
            dS[i * 3 + j] = acc + B[i * 3 + j];
        }
    return out;
}

}  // namespace orvik::forces
