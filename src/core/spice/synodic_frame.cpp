/*
 * Builds the Earth-Moon rotating frame at an epoch and converts states between it and geocentric
 * J2000. synodic_frame_at queries the Moon's state at et, et-1 and et+1. It forms the axes matrix
 * from each query and estimates rot_dot from the outer two by a central difference. The
 * conversions scale by l_c and t_c, rotate with rot, and add or remove the transport term
 * rot_dot·rho. Each batch sample builds its own frame, so a batch costs three toolkit queries per
 * sample.
 */
#include "core/spice/synodic_frame.hpp"

#include <cmath>

#include "core/support/panic.hpp"

namespace orvik::spice {

namespace {

using Vec = std::array<double, 3>;

Vec cross(const Vec& a, const Vec& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

double norm(const Vec& a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }

Vec divided(const Vec& a, double s) { return {a[0] / s, a[1] / s, a[2] / s}; }

// The axes as the columns of A, from the Moon's position and velocity relative to the Earth.
Mat3 axes(const std::array<double, 6>& moon) {
    // x is the unit Earth-Moon vector and z the unit angular momentum r×v. y = z×x is already unit
    // length because z is perpendicular to x. A zero r, or an r parallel to v, divides by a zero
    // norm and yields non-finite entries.
    const Vec r{moon[0], moon[1], moon[2]}, v{moon[3], moon[4], moon[5]};
    const Vec x = divided(r, norm(r));
    const Vec h = cross(r, v);
    const Vec z = divided(h, norm(h));
    const Vec y = cross(z, x);
    Mat3 a;
    // Axes go into the columns, so rot times a synodic vector gives its J2000 components.
    for (int i = 0; i < 3; ++i) {
        a[i * 3 + 0] = x[i];
        a[i * 3 + 1] = y[i];
        a[i * 3 + 2] = z[i];
    }
    return a;
}

Result<std::array<double, 6>, spice_ffi::SpiceFfiError> moon_state(double et) {
    spice_ffi::register_bodies_once();
    auto state = spice_ffi::spkezr("MOON", et, "J2000", "NONE", "EARTH");
    if (!state) return std::unexpected(std::move(state.error()));
    return state->state;
}

Vec times(const Mat3& m, const Vec& v) {
    Vec out;
    for (int i = 0; i < 3; ++i) out[i] = m[i * 3] * v[0] + m[i * 3 + 1] * v[1] + m[i * 3 + 2] * v[2];
    return out;
}

// Computes mᵀ·v, which is the inverse of rot because its columns are orthonormal.
Vec transposed_times(const Mat3& m, const Vec& v) {
    Vec out;
    for (int i = 0; i < 3; ++i) out[i] = m[i] * v[0] + m[3 + i] * v[1] + m[6 + i] * v[2];
    return out;
}

template <class Convert>
Result<std::vector<double>, spice_ffi::SpiceFfiError> convert_batch(std::span<const double> states,
                                                                   std::span<const double> t_syn, double et0,
                                                                   double t_c, Convert convert) {
    // For example, two times need exactly 12 state values.
    ensure(states.size() == 6 * t_syn.size(), "a state batch needs 6 values per time");
    std::vector<double> out;
    out.reserve(states.size());
    for (std::size_t i = 0; i < t_syn.size(); ++i) {
        // For example, t_syn[i] = 0.5, t_c = 400000 and et0 = 1e8 give et = 0.5·400000 + 1e8 =
        // 100200000.
        auto frame = synodic_frame_at(t_syn[i] * t_c + et0);
        if (!frame) return std::unexpected(std::move(frame.error()));
        State6 s;
        for (int k = 0; k < 6; ++k) s[k] = states[6 * i + k];
        const State6 converted = convert(*frame, s);
        out.insert(out.end(), converted.begin(), converted.end());
    }
    return out;
}

}  // namespace

Result<SynodicFrame, spice_ffi::SpiceFfiError> synodic_frame_at(double et) {
    auto now = moon_state(et);
    if (!now) return std::unexpected(std::move(now.error()));
    auto before = moon_state(et - 1.0);
    if (!before) return std::unexpected(std::move(before.error()));
    auto after = moon_state(et + 1.0);
    if (!after) return std::unexpected(std::move(after.error()));
    SynodicFrame frame;
    frame.rot = axes(*now);
    const Mat3 a0 = axes(*before), a1 = axes(*after);
    // The samples lie 2 s apart, so half their difference is the rate per second.
    for (int k = 0; k < 9; ++k) frame.rot_dot[k] = (a1[k] - a0[k]) * 0.5;
    // The length unit comes from the centre query only.
    frame.l_c = norm({(*now)[0], (*now)[1], (*now)[2]});
    return frame;
}

State6 synodic_to_j2000(const SynodicFrame& f, const State6& s, double mu, double t_c) {
    // Adding mu moves the origin from the barycentre to the Earth, so s[0] = -mu maps to rho = 0.
    // The J2000 velocity is the derivative of rot·rho, which is rot·nu + rot_dot·rho.
    const Vec rho{(s[0] + mu) * f.l_c, s[1] * f.l_c, s[2] * f.l_c};
    const Vec nu{s[3] * f.l_c / t_c, s[4] * f.l_c / t_c, s[5] * f.l_c / t_c};
    const Vec r = times(f.rot, rho);
    const Vec turned = times(f.rot, nu), turning = times(f.rot_dot, rho);
    return {r[0], r[1], r[2], turned[0] + turning[0], turned[1] + turning[1], turned[2] + turning[2]};
}

State6 j2000_to_synodic(const SynodicFrame& f, const State6& s, double mu, double t_c) {
    // Undoes synodic_to_j2000 in reverse order: q is the Earth-centred position in synodic axes
    // (km). The transport term rot_dot·q is removed before rotating back, then the result is
    // scaled by l_c and t_c and the origin is shifted by -mu.
    const Vec q = transposed_times(f.rot, {s[0], s[1], s[2]});
    const Vec turning = times(f.rot_dot, q);
    const Vec w{s[3] - turning[0], s[4] - turning[1], s[5] - turning[2]};
    const Vec u = transposed_times(f.rot, w);
    return {q[0] / f.l_c - mu, q[1] / f.l_c, q[2] / f.l_c, u[0] * t_c / f.l_c, u[1] * t_c / f.l_c, u[2] * t_c / f.l_c};
}

Result<std::vector<double>, spice_ffi::SpiceFfiError> batch_synodic_to_j2000(std::span<const double> states,
                                                                            std::span<const double> t_syn,
                                                                            double et0, double mu, double t_c) {
    return convert_batch(states, t_syn, et0, t_c,
                         [&](const SynodicFrame& f, const State6& s) { return synodic_to_j2000(f, s, mu, t_c); });
}

Result<std::vector<double>, spice_ffi::SpiceFfiError> batch_j2000_to_synodic(std::span<const double> states,
                                                                            std::span<const double> t_syn,
                                                                            double et0, double mu, double t_c) {
    return convert_batch(states, t_syn, et0, t_c,
                         [&](const SynodicFrame& f, const State6& s) { return j2000_to_synodic(f, s, mu, t_c); });
}

}  // namespace orvik::spice
