#include "core/forces/drag.hpp"

#include <algorithm>
#include <cmath>

#include "core/forces/ephem_source.hpp"

namespace orvik::forces {

namespace {

constexpr double RELATIVE_STEP = 1.4901161193847656e-8;  // 2^-26

// The density of one evaluation with what it was computed from. A Jacobian's velocity columns
// keep the position and (the lookups being deterministic) find the same rotation: they reuse it.
struct Density {
    Mat3 rotation;
    double x, y, z;
    double rho;

    bool holds(const Mat3& m, const State6& state) const {
        return rotation == m && x == state[0] && y == state[1] && z == state[2];
    }
};

// The rotation ITRF93 -> frame, by a pair resolved once for the thirteen lookups of a Jacobian.
// `known` is a density to reuse when it applies; `computed`, if given, receives this one's.
Result<Vec3, SpiceFfiError> drag_with(const spice::FrameHandle& rotation, double t, const State6& state, double area,
                                      double mass, double cd, double f107, double ap, const Density* known = nullptr,
                                      Density* computed = nullptr) {
    auto R = ephem_rotation(rotation, t);
    if (!R) return std::unexpected(std::move(R.error()));
    const Mat3& m = *R;
    Vec3 v_b;  // R^T v: the Earth-fixed components
    for (int i = 0; i < 3; ++i) v_b[i] = m[0 * 3 + i] * state[3] + m[1 * 3 + i] * state[4] + m[2 * 3 + i] * state[5];
    double rho;
    if (known && known->holds(m, state)) {
        rho = known->rho;
    } else {
        Vec3 r_b;
        for (int i = 0; i < 3; ++i)
            r_b[i] = m[0 * 3 + i] * state[0] + m[1 * 3 + i] * state[1] + m[2 * 3 + i] * state[2];
        const double h = std::sqrt(r_b[0] * r_b[0] + r_b[1] * r_b[1] + r_b[2] * r_b[2]) - DRAG_EARTH_RADIUS;
        rho = exponential_atmosphere_density(h, f107, ap);
    }
    if (computed) *computed = Density{m, state[0], state[1], state[2], rho};
    const double v2 = v_b[0] * v_b[0] + v_b[1] * v_b[1] + v_b[2] * v_b[2];
    if (rho == 0.0 || v2 == 0.0) return Vec3{};
    // (kg/m^3)(m^2/kg)(km/s)^2 = 1e6 m/s^2: the factor 1000 makes it km/s^2.
    const double k = rho * -0.5 * (cd * area / mass) * 1000.0 * std::sqrt(v2);
    const Vec3 a_b{k * v_b[0], k * v_b[1], k * v_b[2]};
    Vec3 a;
    for (int i = 0; i < 3; ++i) a[i] = m[i * 3 + 0] * a_b[0] + m[i * 3 + 1] * a_b[1] + m[i * 3 + 2] * a_b[2];
    return a;
}

spice::FrameHandle earth_fixed_to(std::string_view frame) { return {"ITRF93", std::string(frame)}; }

}  // namespace

double exponential_atmosphere_density(double h, double f107, double ap) {
    if (!(h > 0.0)) h = 0.0;  // below the surface, or NaN
    if (h >= 1000.0) return 0.0;
    const auto above = std::upper_bound(ATMOSPHERE_TABLE.begin(), ATMOSPHERE_TABLE.end(), h,
                                        [](double x, const AtmosphereRow& row) { return x < row.h0; });
    const AtmosphereRow& row = *(above - 1);
    return row.rho0 * std::exp((row.h0 - h) / row.H) * (1.0 + 0.5 * (f107 - 150.0) / 150.0) *
           (1.0 + 0.1 * (ap - 15.0) / 15.0);
}

Result<Vec3, SpiceFfiError> drag_accel(double t, const State6& state, double area, double mass, double cd,
                                       double f107, double ap, std::string_view frame) {
    return drag_with(earth_fixed_to(frame), t, state, area, mass, cd, f107, ap);
}

Result<AccelJacobian, SpiceFfiError> drag_jacobian(double t, const State6& state, double area, double mass,
                                                   double cd, double f107, double ap, std::string_view frame) {
    const spice::FrameHandle rotation = earth_fixed_to(frame);
    AccelJacobian out;
    Density base;
    auto a0 = drag_with(rotation, t, state, area, mass, cd, f107, ap, nullptr, &base);
    if (!a0) return std::unexpected(std::move(a0.error()));
    out.a = *a0;
    for (int k = 0; k < 6; ++k) {
        const double h = std::max(std::max(std::abs(state[k]), 1.0) * RELATIVE_STEP, 1e-6);
        State6 plus = state, minus = state;
        plus[k] = state[k] + h;
        minus[k] = state[k] - h;
        auto a_plus = drag_with(rotation, t, plus, area, mass, cd, f107, ap, &base);
        if (!a_plus) return std::unexpected(std::move(a_plus.error()));
        auto am = drag_with(rotation, t, minus, area, mass, cd, f107, ap, &base);
        if (!am) return std::unexpected(std::move(am.error()));
        Mat3& block = k < 3 ? out.da_dr : out.da_dv;
        for (int i = 0; i < 3; ++i) block[i * 3 + k % 3] = ((*a_plus)[i] - (*am)[i]) / (2.0 * h);
    }
    return out;
}

}  // namespace orvik::forces
