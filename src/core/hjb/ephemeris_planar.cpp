/*
 * Builds, at each solver time, a pulsating Earth–Moon frame from cached ephemeris lookups, and
 * evaluates gravity and the planar drift in its scaled coordinates. The constructor validates the
 * force list and engine parameters, records which frame body each ThirdBody term reads, and checks
 * that the cache covers the solve window. pulsating_frame_at comes first: frame_gravity and drift
 * take its PulsatingFrame, whose body list is indexed through body_of_force_. Lookup failures
 * panic rather than return an error.
 */
#include "core/hjb/ephemeris_planar.hpp"

#include <cmath>

#include "core/spice/ephem_cache_lookup.hpp"
#include "core/support/format.hpp"

namespace orvik::hjb {

namespace {

double dot(const V3& a, const V3& b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }
V3 cross(const V3& a, const V3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double norm(const V3& a) { return std::sqrt(dot(a, a)); }

enum class Quantity { Position, Velocity, Acceleration };

// One lookup relative to the Earth; a failure or a missing cache ends the solve.
V3 lookup(Quantity what, const std::string& body, double et) {
    const auto answer = what == Quantity::Position   ? spice::cached_body_position(body, "EARTH", et)
                        : what == Quantity::Velocity ? spice::cached_body_velocity(body, "EARTH", et)
                                                     : spice::cached_body_acceleration(body, "EARTH", et);
    // Success needs a lookup that did not fail and a present value. A failed lookup panics with
    // the cache's error message, and an absent value panics as a disabled cache. Position messages
    // name both bodies; the other messages name only the body.
    if (answer && *answer) return **answer;
    const std::string at = fmt_float(et);
    if (what == Quantity::Position) {
        if (!answer)
            panic(fill("EphemCache 查 ({}, {}) et={} 失败：{}",
                       {body, "EARTH", at, spice::ephem_cache_error_message(answer.error())}));
        panic(fill("EphemCache 未启用：查询 ({}, {}) et={} 失败", {body, "EARTH", at}));
    }
    const bool velocity = what == Quantity::Velocity;
    if (!answer)
        panic(fill(velocity ? "EphemCache 查速度 {} et={} 失败：{}" : "EphemCache 查加速度 {} et={} 失败：{}",
                   {body, at, spice::ephem_cache_error_message(answer.error())}));
    panic(fill(velocity ? "EphemCache 未启用：查询速度 {} et={} 失败" : "EphemCache 未启用：查加速度 {} et={} 失败",
               {body, at}));
}

}  // namespace

EphemerisPlanar::EphemerisPlanar(ForceList forces, double et0, double t0, double tf, double thrust, double isp,
                                 double g0, double fuel_weight, bool mass_mode, double fixed_mass)
    : forces_(std::move(forces)),
      et0_(et0),
      thrust_(thrust),
      isp_(isp),
      g0_(g0),
      fuel_weight_(fuel_weight),
      fixed_mass_(fixed_mass),
      mass_flow_(thrust / (isp * g0)),
      mass_mode_(mass_mode) {
    if (forces_.empty()) panic("力模型列表不能为空");
    std::vector<std::string> names;
    for (const auto& force : forces_) {
        if (std::holds_alternative<PointMass>(force)) {
            // A PointMass term gets a placeholder index, because frame_gravity handles it without
            // reading a frame body.
            body_of_force_.push_back(0);
        } else if (const auto* third = std::get_if<ThirdBody>(&force)) {
            // The first body of that name, as the frame's linear search by name would find it.
            std::size_t k = 0;
            while (k < names.size() && names[k] != third->body) ++k;
            // names holds one entry per ThirdBody term, matching the frame's bodies list, so k
            // indexes that list. For example, [PointMass, SUN, MOON, SUN] gives [0, 0, 1, 0].
            body_of_force_.push_back(k);
            names.push_back(third->body);
        } else {
            panic("EphemerisPlanar 只接受 PointMass 与 ThirdBody");
        }
    }
    if (!positive_finite(thrust)) panic("thrust 必须为正的有限值");
    if (!positive_finite(isp)) panic("isp 必须为正的有限值");
    if (!positive_finite(g0)) panic("g0 必须为正的有限值");
    if (!non_negative_finite(fuel_weight)) panic("fuel_weight 必须为非负有限值");
    if (!mass_mode && !positive_finite(fixed_mass)) panic("4 维模式 fixed_mass 必须为正的有限值");
    const double start = et0 + t0, end = et0 + tf;
    const auto coverage = spice::ephem_cache_coverage();
    if (!coverage) panic(fill("EphemCache 未启用：求解前须 enable 覆盖 [{}, {}]", {fmt_float(start), fmt_float(end)}));
    const auto [t_min, t_max] = *coverage;
    // Both ends of [et0 + t0, et0 + tf] must lie inside the coverage, and a NaN end also fails
    // this test.
    if (!(start >= t_min && end <= t_max))
        panic(fill("EphemCache 覆盖 [{}, {}] 不含求解窗 [{}, {}]",
                   {fmt_float(t_min), fmt_float(t_max), fmt_float(start), fmt_float(end)}));
}

PulsatingFrame EphemerisPlanar::pulsating_frame_at(double t) const {
    const double et = et0_ + t;
    const V3 r = lookup(Quantity::Position, "MOON", et);
    const V3 v = lookup(Quantity::Velocity, "MOON", et);
    const V3 a_moon = lookup(Quantity::Acceleration, "MOON", et);
    std::vector<FrameBody> looked_up;
    for (const auto& force : forces_)
        if (const auto* third = std::get_if<ThirdBody>(&force); third && third->body != "MOON")
            looked_up.push_back({third->body, lookup(Quantity::Position, third->body, et)});

    const double r2 = r[2] * r[2] + (r[1] * r[1] + r[0] * r[0]);
    if (!(r2 > 0.0)) panic("月地距为零，无法定义会合系");
    const V3 h = cross(r, v);
    const double h2 = dot(h, h);
    if (!(h2 > 0.0)) panic("月球速度与位置共线，轨道面退化");
    const double h_norm = std::sqrt(h2);
    // n is the unit normal of the Moon's orbital plane. The two checks above keep l and |h|
    // nonzero before the divisions.
    const V3 n{h[0] / h_norm, h[1] / h_norm, h[2] / h_norm};

    PulsatingFrame f;
    for (const auto& force : forces_) {
        const auto* third = std::get_if<ThirdBody>(&force);
        if (!third) continue;
        V3 p = r;
        if (third->body != "MOON") {
            for (const auto& body : looked_up)
                if (body.name == third->body) {
                    p = body.position;
                    break;
                }
        }
        const double along = dot(p, n);
        // Each body is projected into the Moon's plane by removing its component along n. r lies
        // in that plane, so Moon terms keep it up to rounding.
        f.bodies.push_back({third->body, {p[0] - along * n[0], p[1] - along * n[1], p[2] - along * n[2]}});
    }
    const double l = std::sqrt(r2);
    const double ldot = dot(r, v) / l;
    f.l = l;
    f.omega = h_norm / (l * l);
    // omega = |h|/l². Because dh/dt = r × a_moon, its derivative is (r × a)·n/l² minus
    // 2·omega·ldot/l.
    f.omega_dot = dot(cross(r, a_moon), n) / (l * l) - 2.0 * f.omega * ldot / l;
    // This follows from l·ldot = r·v, whose derivative is ldot² + l·lddot = v·v + r·a.
    const double lddot = (dot(v, v) + dot(r, a_moon)) / l - ldot * ldot / l;
    f.ldot_over_l = ldot / l;
    f.lddot_over_l = lddot / l;
    f.e1 = {r[0] / l, r[1] / l, r[2] / l};
    f.e2 = cross(n, f.e1);
    return f;
}

FrameGravity EphemerisPlanar::frame_gravity(const PulsatingFrame& f, double x, double y) const {
    FrameGravity g;
    // Frame coordinates are in units of l, so the inertial position in km is l·(x e1 + y e2).
    for (int i = 0; i < 3; ++i) g.r[i] = f.l * (x * f.e1[i] + y * f.e2[i]);
    V3 a{0.0, 0.0, 0.0};
    const double r_norm = norm(g.r);
    for (std::size_t i = 0; i < forces_.size(); ++i) {
        if (const auto* point = std::get_if<PointMass>(&forces_[i])) {
            // Within 1e-6 km of the Earth, the central term is skipped rather than divided by a
            // near-zero cube.
            if (r_norm >= 1e-6) {
                const double k = point->mu / ((r_norm * r_norm) * r_norm);
                for (int j = 0; j < 3; ++j) a[j] -= k * g.r[j];
            }
            continue;
        }
        const double mu = std::get<ThirdBody>(forces_[i]).mu;
        const V3& p = f.bodies[body_of_force_[i]].position;
        const V3 d{g.r[0] - p[0], g.r[1] - p[1], g.r[2] - p[2]};
        const double rho = norm(d), p_norm = norm(p);
        const double q = p_norm >= 1e-6 ? p_norm : 1e-6;
        const double q3 = (q * q) * q;
        if (rho >= 1e-6) {
            const double rho3 = (rho * rho) * rho;
            // This is the direct pull towards the body plus the indirect term for the Earth's own
            // acceleration by it, with |p| floored at 1e-6 km. Within 1e-6 km of the body, only
            // the indirect term remains.
            for (int j = 0; j < 3; ++j) a[j] -= mu * (d[j] / rho3 + p[j] / q3);
        } else {
            for (int j = 0; j < 3; ++j) a[j] -= mu * (p[j] / q3);
        }
    }
    g.a1 = dot(a, f.e1);
    g.a2 = dot(a, f.e2);
    return g;
}

std::array<double, 2> EphemerisPlanar::drift(const PulsatingFrame& f, double x, double y, double vx,
                                             double vy) const {
    const FrameGravity g = frame_gravity(f, x, y);
    // Gravity is divided by l to match the scaled coordinates. The Coriolis, omega_dot and
    // 2·ldot/l damping terms then complete ax and ay.
    const double w = f.omega, stretch = w * w - f.lddot_over_l, damp = 2.0 * f.ldot_over_l;
    const double ax = (stretch * x + (f.omega_dot * y + (2.0 * w * vy + g.a1 / f.l))) - damp * (vx - w * y);
    const double ay = (stretch * y + ((g.a2 / f.l - 2.0 * w * vx) - f.omega_dot * x)) - damp * (w * x + vy);
    return {ax, ay};
}

}  // namespace orvik::hjb
