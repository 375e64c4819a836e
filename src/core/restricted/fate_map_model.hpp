// The geocentric model of the fate map, in km and s: the Earth a point mass at the origin of an
// inertial frame, the Moon (and optionally the Sun) on fixed Kepler ellipses about it, pulling on
// the spacecraft as third bodies with their indirect terms. The 16-component state carries the
// MEGNO tangent vector and accumulators: 0-5 the state, 6-11 δ, 12 y_acc, 13 w_acc, 14-15 unused.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "core/restricted/megno.hpp"

namespace orvik {

using Vec3 = std::array<double, 3>;
using FateState = std::array<double, 16>;

// One perturbing body: its GM (km³/s²) and geocentric elements (km, rad), mean anomaly at t = 0.
struct KeplerBody {
    double gm;
    double a_km;
    double ecc;
    double inc_rad;
    double raan_rad;
    double argp_rad;
    double m0_rad;
};

// sqrt(mu/a³), rad/s.
inline double mean_motion(const KeplerBody& body, double mu) {
    return std::sqrt(mu / ((body.a_km * body.a_km) * body.a_km));
}

// What a body's position needs that does not change with time: the mean motion sqrt(mu/a³) and
// the perifocal axes P, Q in the inertial frame.
class KeplerOrbit {
public:
    KeplerOrbit(const KeplerBody& body, double mu);
    Vec3 position(double t) const;

private:
    double n_, m0_, a_, e_, sqrt_1_e2_;
    Vec3 p_, q_;
};

// The position at t seconds of a body whose mean motion is set by mu. Eight Newton iterations on
// Kepler's equation, started at the mean anomaly, converge to rounding for e well below 1.
inline Vec3 kepler_body_position(const KeplerBody& body, double t, double mu) {
    return KeplerOrbit(body, mu).position(t);
}

// The description of one fate-map cell.
struct FateMapModel {
    double earth_gm;
    KeplerBody moon;
    std::optional<KeplerBody> sun;  // the Earth-Moon-Sun model when present
    double earth_radius_km;         // re-entry radius
    double moon_radius_km;          // lunar impact radius
    double hill_earth_km;           // escape radius, geocentric
    double hill_moon_km;            // the Moon's Hill sphere, for counting entries
    double span_s;                  // the integration window [0, span_s]
    std::uint64_t n_out;            // requested output states
    bool stop_on_terminal;
};

// A body with its position at the last time asked for: a step's last two stages, the distance
// check after it and the next step's first stage all fall on the same time, so 3 of the 14
// positions of an accepted step (the cost of a cell) are looked up instead of solved again.
struct Perturber {
    double gm;
    KeplerOrbit orbit;

    Perturber(double gm_, const KeplerOrbit& orbit_) : gm(gm_), orbit(orbit_) {}
    Vec3 position(double t) const {
        if (t != last_t_) {
            last_t_ = t;
            last_ = orbit.position(t);
        }
        return last_;
    }

private:
    mutable double last_t_ = std::numeric_limits<double>::quiet_NaN();
    mutable Vec3 last_{};
};

// Each body moves on its two-body relative orbit about the Earth, with mean motion
// sqrt((earth_gm + gm)/a³). Built per run: its bodies remember their last position.
struct FateMapDynamics {
    double earth_gm;
    Perturber moon;
    std::optional<Perturber> sun;

    explicit FateMapDynamics(const FateMapModel& model);
};

// 1/ρ³ and 1/ρ⁵ of a relative position, the distance floored at 1e-9 km (its square at 1e-18).
struct InverseCube {
    double k, l;

    explicit InverseCube(const Vec3& v) {
        const double q = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
        const double rho = std::max(std::sqrt(q), 1e-9);
        k = 1.0 / ((rho * rho) * rho);
        l = k / std::max(q, 1e-18);
    }
};

// Acceleration (with the indirect term) and gravity gradient applied to δ_r, of a third body at
// r_b, added into a and g_delta.
inline void add_third_body(const Perturber& body, double t, const Vec3& r, const Vec3& dr, Vec3& a, Vec3& g_delta) {
    const Vec3 rb = body.position(t);
    const Vec3 d{r[0] - rb[0], r[1] - rb[1], r[2] - rb[2]};
    const InverseCube near(d);
    const double rho_b = std::max(std::hypot(rb[0], rb[1], rb[2]), 1e-9);
    const double k_b = 1.0 / ((rho_b * rho_b) * rho_b);
    const double d_dot = d[0] * dr[0] + d[1] * dr[1] + d[2] * dr[2];
    for (int i = 0; i < 3; ++i) {
        a[i] = a[i] + body.gm * (-near.k * d[i] - k_b * rb[i]);
        g_delta[i] = g_delta[i] - body.gm * (near.k * dr[i] - 3.0 * near.l * d[i] * d_dot);
    }
}

// Components 12 and 13 follow the MEGNO accumulators, τ = t since every cell starts at t = 0.
inline void geocentric_fate_rhs(const FateMapDynamics& dyn, double t, std::span<const double, 16> s,
                                std::span<double, 16> ds) {
    const Vec3 r{s[0], s[1], s[2]}, dr{s[6], s[7], s[8]};
    const InverseCube earth(r);
    const double r_dot = r[0] * dr[0] + r[1] * dr[1] + r[2] * dr[2];
    Vec3 a, g_delta;
    for (int i = 0; i < 3; ++i) {
        a[i] = -dyn.earth_gm * earth.k * r[i];
        g_delta[i] = -dyn.earth_gm * (earth.k * dr[i] - 3.0 * earth.l * r[i] * r_dot);
    }
    add_third_body(dyn.moon, t, r, dr, a, g_delta);
    if (dyn.sun) add_third_body(*dyn.sun, t, r, dr, a, g_delta);
    for (int i = 0; i < 3; ++i) {
        ds[i] = s[3 + i];
        ds[3 + i] = a[i];
        ds[6 + i] = s[9 + i];
        ds[9 + i] = g_delta[i];
    }
    megno_accumulator_rates(s.subspan<6, 6>(), std::span<const double, 6>(ds.subspan<6, 6>()), s[12], t, ds[12],
                            ds[13]);
    ds[14] = 0.0;
    ds[15] = 0.0;
}

}  // namespace orvik
