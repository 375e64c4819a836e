/*
 * Computes Q-law steering from a Cartesian state. The state becomes classical elements, and the
 * largest element rates over the orbit scale the proximity quotient Q. Central differences of Q
 * through the Gauss equations at the current anomaly give the thrust direction as Q's steepest
 * descent in radial, transverse and normal axes, which is then rotated into inertial axes. steer
 * does this once for both the direction and the evaluation, and qlaw_eom_7d adds the resulting
 * thrust to two-body gravity for the adaptive propagation.
 */
#include "core/correction/qlaw.hpp"

#include <algorithm>
#include <numbers>

#include "core/forces/thrust_eom.hpp"

namespace orvik {

namespace {

constexpr double TWO_PI = 2.0 * std::numbers::pi;

double dot(const QlawVec3& a, const QlawVec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const QlawVec3& a) { return std::sqrt(dot(a, a)); }
QlawVec3 cross(const QlawVec3& a, const QlawVec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// acos of the clamped cosine, reflected to 2π − X when the sign quantity is negative.
double angle(double cosine, double sign) {
    // Clamping keeps acos defined when rounding pushes the cosine just past ±1; the sign test
    // picks the half of the turn, so results run from 0 to 2π.
    const double x = std::acos(std::clamp(cosine, -1.0, 1.0));
    return sign < 0.0 ? TWO_PI - x : x;
}

// Semi-latus rectum and the angular momentum taken from it (not from |r × v|).
struct OrbitShape {
    double p, h;
};

OrbitShape orbit_shape(const QlawElements& el, double mu) {
    // p comes from a and e, so h here matches the elements rather than the state.
    const double p = el.a * (1.0 - el.e * el.e);
    return {p, std::sqrt(mu * p)};
}

// Thrust in N over mass in kg gives m/s²; dividing by 1000 gives km/s², the units of the states.
double thrust_acceleration(double t_max, double m) { return t_max / m / 1000.0; }

}  // namespace

QlawElements qlaw_orbital_elements(const QlawVec3& r, const QlawVec3& v, double mu) {
    const double rn = norm(r), vn = norm(v);
    const QlawVec3 h = cross(r, v);
    const double hn = norm(h);
    // The node vector is ẑ × h; its length n vanishes for an equatorial orbit, which selects the
    // branches below.
    const QlawVec3 node{-h[1], h[0], 0.0};
    const double n = std::sqrt(h[0] * h[0] + h[1] * h[1]);
    const double rv = dot(r, v);
    const double c1 = vn * vn - mu / rn;
    QlawVec3 ev;
    for (int k = 0; k < 3; ++k) ev[k] = (c1 * r[k] - rv * v[k]) / mu;
    const double e = norm(ev);

    QlawElements el{};
    // Semi-major axis from the vis-viva energy: negative for a hyperbolic state, infinite at
    // exactly parabolic energy.
    el.a = -mu / (2.0 * (vn * vn / 2.0 - mu / rn));
    el.e = e;
    el.i = std::acos(std::clamp(h[2] / hn, -1.0, 1.0));
    // Angles a branch does not set stay 0 from the value-initialised el: a circular orbit keeps
    // argp = 0, an equatorial one raan = 0, and nu then holds the angle the branch notes.
    const bool inclined = n > 1e-12, eccentric = e > 1e-10;
    if (inclined) el.raan = angle(-h[1] / n, h[0]);
    if (inclined && eccentric) {
        el.argp = angle(dot(node, ev) / (n * e), ev[2]);
        el.nu = angle(dot(ev, r) / (e * rn), rv);
    } else if (inclined) {
        el.nu = angle(dot(node, r) / (n * rn), r[2]);  // argument of latitude
    } else if (eccentric) {
        el.argp = angle(ev[0] / e, ev[1]);  // longitude of periapsis
        el.nu = angle(dot(ev, r) / (e * rn), rv);
    } else {
        el.nu = angle(r[0] / rn, r[1]);  // true longitude
    }
    return el;
}

QlawMaxRates qlaw_max_rates(const QlawElements& el, double mu, double F) {
    // With unit rates every Q term stays in and divides by 1.
    if (F <= 0.0) return {1.0, 1.0, 1.0};
    const auto [p, h] = orbit_shape(el, mu);
    const double a2 = 2.0 * el.a * el.a;
    double A = 0.0, E = 0.0, I = 0.0;
    // NaN samples fail the comparison and never enter a maximum.
    auto keep_max = [](double& best, double sample) {
        if (sample > best) best = sample;
    };
    // Samples at θ = 0°, 20°, …, 340° (k = 9 is apoapsis); each bound is the norm of that
    // element's Gauss-matrix row, the rate along the best direction per unit acceleration, scaled
    // by F at the end.
    for (int k = 0; k < 18; ++k) {
        const double theta = static_cast<double>(k) * TWO_PI / 18.0;
        const double s = std::sin(theta), c = std::cos(theta);
        const double r = p / (1.0 + el.e * c);
        const double ar = a2 * p / (h * r), as = a2 * el.e * s / h;
        const double er = p * s / h, et = ((p + r) * c + el.e * r) / h;
        keep_max(A, std::sqrt(ar * ar + as * as));
        keep_max(E, std::sqrt(er * er + et * et));
        keep_max(I, std::abs(r * std::cos(theta + el.argp) / h));
    }
    return {A * F, E * F, I * F};
}

double qlaw_q(double a, double e, double i, const QlawTarget& target, const QlawMaxRates& rates) {
    double q = 0.0;
    auto term = [&q](double value, double goal, double rate) {
        if (rate > 0.0) {
            // Example: a = 7000 km, target 7100 km, A = 50 gives d = −2 and adds 4 to Q.
            const double d = (value - goal) / rate;
            q += d * d;
        }
    };
    term(a, target.a, rates.A);
    term(e, target.e, rates.E);
    term(i, target.i, rates.I);
    return q;
}

namespace {

// The direction and the quantities qlaw_evaluate reports with it, from one element conversion.
struct Steering {
    QlawElements elements;
    QlawMaxRates rates;
    QlawDirection direction;
};

Steering steer(const QlawState& state, const QlawTarget& target, double mu, double t_max) {
    const QlawVec3 r{state[0], state[1], state[2]}, v{state[3], state[4], state[5]};
    const QlawElements el = qlaw_orbital_elements(r, v, mu);
    const auto [p, h] = orbit_shape(el, mu);
    const double rn = norm(r);
    const double F = thrust_acceleration(t_max, state[6]);
    const QlawMaxRates rates = qlaw_max_rates(el, mu, F);

    auto Q = [&](double a, double e, double i) { return qlaw_q(a, e, i, target, rates); };
    // Central differences with the rates held fixed; the a step is 0.1 % of a but at least 1 km (7
    // km at a = 7000 km, 1 km below a = 1000 km).
    const double da = std::max(0.001 * el.a, 1.0);
    const double dQ_da = (Q(el.a + da, el.e, el.i) - Q(el.a - da, el.e, el.i)) / (2.0 * da);
    const double dQ_de = (Q(el.a, el.e + 1e-6, el.i) - Q(el.a, el.e - 1e-6, el.i)) / 2e-6;
    const double dQ_di = (Q(el.a, el.e, el.i + 1e-8) - Q(el.a, el.e, el.i - 1e-8)) / 2e-8;

    // Gauss matrix at the current anomaly: rows a, e, i; columns radial, transverse, normal.
    const double a2 = 2.0 * el.a * el.a;
    const double s = std::sin(el.nu), c = std::cos(el.nu);
    const double B_ar = a2 * el.e * s / h, B_at = a2 * p / (h * rn);
    const double B_er = p * s / h, B_et = ((p + rn) * c + rn * el.e) / h;
    const double B_in = rn * std::cos(el.argp + el.nu) / h;
    // D is dQ/dt per unit acceleration along each local axis: the gradient of Q through the
    // transposed Gauss matrix, with i driven only by normal thrust.
    const QlawVec3 D{B_ar * dQ_da + B_er * dQ_de, B_at * dQ_da + B_et * dQ_de, B_in * dQ_di};

    // Pure transverse thrust is kept when |D| is below 1e-15, as when the elements sit on the
    // target.
    QlawDirection dir{0.0, 1.0, 0.0, F};
    const double Dn = norm(D);
    if (!(Dn < 1e-15)) {
        // Thrust along −D lowers Q fastest; dividing by un only rescales a vector that is already
        // unit length.
        const QlawVec3 u{-D[0] / Dn, -D[1] / Dn, -D[2] / Dn};
        const double un = norm(u);
        if (!(un < 1e-15)) dir = {u[0] / un, u[1] / un, u[2] / un, F};
    }
    return {el, rates, dir};
}

}  // namespace

QlawDirection qlaw_thrust_direction(const QlawState& state, const QlawTarget& target, double mu, double t_max) {
    return steer(state, target, mu, t_max).direction;
}

QlawVec3 qlaw_inertial_direction(const QlawState& state, const QlawDirection& d) {
    const QlawVec3 r{state[0], state[1], state[2]}, v{state[3], state[4], state[5]};
    const double rn = norm(r);
    // R, T = H × R and H form the right-handed radial, transverse, normal frame of the state.
    const QlawVec3 R{r[0] / rn, r[1] / rn, r[2] / rn};
    const QlawVec3 hv = cross(r, v);
    const double hn = norm(hv);
    if (hn < 1e-15) return {d.u_r * R[0], d.u_r * R[1], d.u_r * R[2]};
    const QlawVec3 H{hv[0] / hn, hv[1] / hn, hv[2] / hn};
    const QlawVec3 T = cross(H, R);
    QlawVec3 u;
    for (int k = 0; k < 3; ++k) u[k] = d.u_r * R[k] + d.u_t * T[k] + d.u_n * H[k];
    return u;
}

QlawEvaluation qlaw_evaluate(const QlawState& state, const QlawTarget& target, double mu, double t_max) {
    const Steering s = steer(state, target, mu, t_max);
    const QlawElements& el = s.elements;
    // Q uses the same rates as the direction, so the one element conversion in steer serves both.
    return {el.a, el.e, el.i, qlaw_q(el.a, el.e, el.i, target, s.rates), qlaw_inertial_direction(state, s.direction)};
}

void qlaw_eom_7d(std::span<const double, 7> y, std::span<double, 7> dy, const QlawTarget& target, double mu,
                 double t_max, double isp) {
    QlawState state;
    std::copy(y.begin(), y.end(), state.begin());
    // The full steering runs at every right-hand-side evaluation, so each integrator stage gets
    // its own direction.
    const QlawVec3 u = qlaw_inertial_direction(state, qlaw_thrust_direction(state, target, mu, t_max));
    const double a_thrust = thrust_acceleration(t_max, state[6]);
    const double rn = norm({state[0], state[1], state[2]});
    const double r3 = rn * rn * rn;
    for (int k = 0; k < 3; ++k) {
        dy[k] = state[3 + k];
        dy[3 + k] = -mu * state[k] / r3 + a_thrust * u[k];
    }
    // The mass rate depends only on t_max and isp, never on the state, matching the thrust applied
    // at every evaluation.
    dy[6] = t_max / (isp * (-forces::THRUST_G0));
}

Result<QlawTrajectory> qlaw_propagate(double t0, double tf, const QlawState& y0, const QlawTarget& target, double mu,
                                      double t_max, double isp, double h_init, double tol,
                                      std::uint64_t max_steps) {
    return qlaw_propagate_with(t0, tf, y0, h_init, tol, max_steps,
                               [&](double, std::span<const double, 7> y, std::span<double, 7> dy) {
                                   qlaw_eom_7d(y, dy, target, mu, t_max, isp);
                               });
}

}  // namespace orvik
