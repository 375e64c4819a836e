/*
 * Evaluates the force program term by term: accelerations, their sums, acceleration Jacobians,
 * coefficient sensitivities and the next switch time of a thrust window. acceleration and
 * jacobian_into dispatch on the CompiledForce kind through std::visit. Partials are analytic for
 * point mass, gravity field and third body, zero for the indirect term, computed by drag_jacobian
 * for drag, and central differences of the term's acceleration for radiation pressure and low
 * thrust. The sums add terms in list order and return the first failing term's error. Third-body
 * lookups use a bound pair only when it was bound for the observer being evaluated.
 */
#include "core/forces/evaluate.hpp"

#include <algorithm>
#include <cmath>
#include <compare>

#include "core/forces/models.hpp"
#include "core/spice/third_body.hpp"
#include "core/support/format.hpp"

namespace orvik::forces {

namespace {

// Lower bound on distances; at r = 0 point_mass divides a zero numerator by 1e-18 and gives zero
// acceleration instead of a division by zero.
constexpr double DISTANCE_FLOOR = 1e-6;                // km
constexpr double RELATIVE_STEP = 1.4901161193847656e-8;  // 2^-26, about the square root of the epsilon

// Merges the lambdas into one visitor, so std::visit picks the lambda for each alternative.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

double norm(const Vec3& x) { return std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]); }

Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Divides by length: callers pass the vector's own norm to get a unit vector.
Vec3 scaled(const Vec3& x, double length) {
    return {x[0] / length, x[1] / length, x[2] / length};
}

Vec3 position(const State6& s) { return {s[0], s[1], s[2]}; }
Vec3 velocity(const State6& s) { return {s[3], s[4], s[5]}; }

// A model's or helper's failure as the text of its error's debug form.
template <class T, class E>
Result<T> as_text(Result<T, E> result) {
    // Any model error is replaced by its debug text, so all kinds share one error type.
    if (!result) return fail(result.error().debug());
    return std::move(*result);
}

// The bound pair when it was bound for this observer; else the lookups go by name.
const spice::BodyHandle* bound(const BodyEphemeris& ephemeris, std::string_view observer) {
    // A pair bound for another observer is ignored, so the name lookup gives the same result as an
    // unbound list.
    return ephemeris && ephemeris->observer() == observer ? &*ephemeris : nullptr;
}

Result<Vec3> third_body_accel(const ThirdBody& term, double t, const Vec3& r, std::string_view observer) {
    if (const spice::BodyHandle* pair = bound(term.ephemeris, observer))
        return as_text(spice::third_body_accel(t, *pair, r, term.mu, DISTANCE_FLOOR));
    return as_text(spice::third_body_accel(t, term.body, observer, r, term.mu, DISTANCE_FLOOR));
}

Result<Vec3> indirect_term_accel(const IndirectTerm& term, double t, std::string_view observer) {
    if (const spice::BodyHandle* pair = bound(term.ephemeris, observer))
        return as_text(spice::indirect_term_accel(t, *pair, term.mu, DISTANCE_FLOOR));
    return as_text(spice::indirect_term_accel(t, term.body, observer, term.mu, DISTANCE_FLOOR));
}

// Keeps the model's own error type, unlike the two functions above, because with_gradient turns it
// into text.
Result<spice::AccelGradient, cspice::Error> third_body_gradient(const ThirdBody& term, double t, const Vec3& r,
                                                                std::string_view observer) {
    if (const spice::BodyHandle* pair = bound(term.ephemeris, observer))
        return spice::third_body_accel_and_gradient(t, *pair, r, term.mu, DISTANCE_FLOOR);
    return spice::third_body_accel_and_gradient(t, term.body, observer, r, term.mu, DISTANCE_FLOOR);
}

struct PointMassGeometry {
    double rho3, rho5;  // powers of |r| raised to the floor
    Vec3 a;
};

// Example: mu = 398600, r = (7000, 0, 0) gives rho3 = 3.43e11 and a_x = -398600 * 7000 / 3.43e11,
// about -8.13e-3 km/s^2.
PointMassGeometry point_mass(double mu, const Vec3& r) {
    const double rho = std::max(norm(r), DISTANCE_FLOOR);
    PointMassGeometry g;
    g.rho3 = rho * rho * rho;
    g.rho5 = g.rho3 * rho * rho;
    for (int i = 0; i < 3; ++i) g.a[i] = -mu * r[i] / g.rho3;
    return g;
}

// The thrust direction in the inertial frame, before normalisation.
Result<Vec3> thrust_direction(const LowThrust& term, const State6& state) {
    const Vec3& d = term.direction;
    const Vec3 r = position(state), v = velocity(state);
    // The three components of d are the coefficients of the basis vectors e0, e1, e2.
    auto combine = [&](const Vec3& e0, const Vec3& e1, const Vec3& e2) {
        Vec3 u;
        for (int i = 0; i < 3; ++i) u[i] = d[0] * e0[i] + d[1] * e1[i] + d[2] * e2[i];
        return u;
    };
    switch (term.direction_frame) {
        case ThrustFrame::Inertial:
            return d;
        // VNB: V along the velocity, N along r x v, B = V x N.
        case ThrustFrame::Vnb: {
            const double v_norm = norm(v);
            if (v_norm < 1e-12) return fail("VNB frame requires non-zero velocity");
            const Vec3 h = cross(r, v);
            const double h_norm = norm(h);
            // r x v vanishes when position and velocity are parallel or the position is zero,
            // leaving N undefined.
            if (h_norm < 1e-12) return fail("VNB frame requires non-zero angular momentum");
            const Vec3 V = scaled(v, v_norm), N = scaled(h, h_norm);
            return combine(V, N, cross(V, N));
        }
        // LVLH: R radial, W along r x v, and the second axis W x R lies in the orbit plane.
        case ThrustFrame::Lvlh: {
            const double r_norm = norm(r);
            if (r_norm < 1e-12) return fail("LVLH frame requires non-zero position");
            const double v_norm = norm(v);
            if (v_norm < 1e-12) return fail("LVLH frame requires non-zero velocity");
            const Vec3 R = scaled(r, r_norm), h = cross(r, v);
            const double h_norm = norm(h);
            if (h_norm < 1e-12) {
                // Radial motion: no orbit plane, the third component has no axis and is dropped.
                const Vec3 along = scaled(v, v_norm);
                Vec3 u;
                for (int i = 0; i < 3; ++i) u[i] = d[0] * R[i] + d[1] * along[i];
                return u;
            }
            const Vec3 W = scaled(h, h_norm);
            return combine(R, cross(W, R), W);
        }
    }
    // Reached only for a direction_frame value outside the enum; the direction is then taken as
    // inertial.
    return d;
}

Result<Vec3> low_thrust_accel(const LowThrust& term, double t, const State6& state) {
    // Zero thrust returns before the direction is checked, so a zero direction is accepted then.
    if (term.thrust == 0.0) return Vec3{};
    // The window is half-open: on from t_start, off at t_end. A term with only one bound set is
    // treated as always on.
    if (term.t_start && term.t_end && (t < *term.t_start || t >= *term.t_end)) return Vec3{};
    auto u = thrust_direction(term, state);
    if (!u) return fail(std::move(u.error()));
    const double u_norm = norm(*u);
    // Catches a direction that is zero as given or becomes zero after the frame combination.
    if (u_norm < 1e-15) return fail("thrust direction must be non-zero");
    // Example: 0.5 N on 1000 kg is 5e-4 m/s^2, so s = 5e-7 km/s^2.
    const double s = term.thrust / term.mass / 1000.0;  // N/kg = m/s^2, to km/s^2
    return Vec3{s * (*u)[0] / u_norm, s * (*u)[1] / u_norm, s * (*u)[2] / u_norm};
}

// Central differences of `eval` in position (rule A), and with `in_velocity` also in velocity
// (rule B): steps max(|r| 2^-26, 1e-6) and max(|v| 2^-26, 1e-9); the unperturbed value first,
// then per axis j the +/- pair in r_j (and then in v_j).
template <class Eval>
Result<void> central_differences(const State6& state, bool in_velocity, Eval eval, AccelJacobian& out) {
    auto a0 = eval(state);
    if (!a0) return fail(std::move(a0.error()));
    out.a = *a0;
    // Cleared because only the position columns are written unless in_velocity is set.
    out.da_dv = {};
    // The step scales with the whole vector's norm, not the component's: |r| = 7000 km gives hr of
    // about 1.04e-4 km, and the floor applies only near the origin.
    const double hr = std::max(norm(position(state)) * RELATIVE_STEP, 1e-6);
    const double hv = std::max(norm(velocity(state)) * RELATIVE_STEP, 1e-9);
    // Fills column j of block from the pair in state[component]: (a_i(+h) - a_i(-h)) / 2h.
    auto column = [&](Mat3& block, int j, int component, double h) -> Result<void> {
        State6 plus = state, minus = state;
        plus[component] = state[component] + h;
        minus[component] = state[component] - h;
        auto ap = eval(plus);
        if (!ap) return fail(std::move(ap.error()));
        auto am = eval(minus);
        if (!am) return fail(std::move(am.error()));
        for (int i = 0; i < 3; ++i) block[i * 3 + j] = ((*ap)[i] - (*am)[i]) / (2.0 * h);
        return {};
    };
    // Any failing evaluation stops the loop at once, leaving out partly written.
    for (int j = 0; j < 3; ++j) {
        if (auto ok = column(out.da_dr, j, j, hr); !ok) return ok;
        if (!in_velocity) continue;
        if (auto ok = column(out.da_dv, j, 3 + j, hv); !ok) return ok;
    }
    return {};
}

Result<Vec3> srp_variable_mass_accel(const SRPVariableMass& term, double t, const Vec3& r, double mass,
                                     std::string_view observer) {
    // Mass zero or negative fails here, before any lookup.
    if (mass <= 0.0) return fail("spacecraft mass must be positive, got " + fmt_float(mass));
    return as_text(srp_cannonball_accel(t, r, term.area, mass, term.cr, term.shadow_bodies, observer));
}

// The gradient read in place: the record is large, and this runs once per term and evaluation.
template <class E>
Result<void> with_gradient(const Result<spice::AccelGradient, E>& g, AccelJacobian& out) {
    // The model gives only the position gradient; the velocity partials are set to zero.
    if (!g) return fail(g.error().debug());
    out.a = g->accel;
    out.da_dr = g->gradient;
    out.da_dv = {};
    return {};
}

// The term's acceleration and partials, every entry of `out` written. The sums evaluate each term
// into one record and add it, so that no term's result is copied through the error wrapper.
Result<void> jacobian_into(const CompiledForce& term, double t, const State6& state, std::optional<double> mass,
                           std::string_view observer, AccelJacobian& out) {
    const Vec3 r = position(state);
    // plain differences the term's ordinary acceleration, so it has the same lookups and failures.
    auto plain = [&](const State6& s) { return acceleration(term, t, s, observer); };
    return std::visit(
        Overloaded{
            [&](const PointMass& k) -> Result<void> {
                const PointMassGeometry g = point_mass(k.mu, r);
                out.a = g.a;
                for (int i = 0; i < 3; ++i)
                    for (int j = 0; j < 3; ++j)
                        out.da_dr[i * 3 + j] = -k.mu * ((i == j ? 1.0 / g.rho3 : 0.0) - 3.0 * r[i] * r[j] / g.rho5);
                out.da_dv = {};
                return {};
            },
            [&](const GravityField& k) { return with_gradient(gravity_field_jacobian(k, t, r), out); },
            [&](const ThirdBody& k) { return with_gradient(third_body_gradient(k, t, r, observer), out); },
            [&](const IndirectTerm& k) -> Result<void> {
                // The indirect acceleration does not depend on the spacecraft state, so it zeroes
                // the record and sets only the acceleration.
                auto a = indirect_term_accel(k, t, observer);
                if (!a) return fail(std::move(a.error()));
                out = AccelJacobian{};
                out.a = *a;
                return {};
            },
            [&](const SRP&) { return central_differences(state, false, plain, out); },
            [&](const SRPVariableMass& k) -> Result<void> {
                // Only the with-mass entry points pass a mass; total_acceleration_and_jacobian
                // passes none, so a list with this term fails there.
                if (!mass) return fail("SRPVariableMass requires acceleration_and_jacobian_with_mass");
                return central_differences(
                    state, false,
                    [&](const State6& s) { return srp_variable_mass_accel(k, t, position(s), *mass, observer); }, out);
            },
            [&](const EcomSrp&) { return central_differences(state, false, plain, out); },
            [&](const Relativistic&) -> Result<void> { return fail("Jacobian not supported for this force type"); },
            [&](const LowThrust&) { return central_differences(state, true, plain, out); },
            [&](const Drag& k) -> Result<void> {
                // Drag differences all six components itself, resolving the rotation pair once for
                // all thirteen evaluations.
                auto j = as_text(drag_jacobian(t, state, k.area, k.mass, k.cd, k.f107, k.ap, k.frame));
                if (!j) return fail(std::move(j.error()));
                out = *j;
                return {};
            },
        },
        term);
}

Result<AccelJacobian> sum_of_jacobians(std::span<const CompiledForce> forces, double t, const State6& state,
                                       std::optional<double> mass, std::string_view observer) {
    // total starts at zero, so an empty list gives an all-zero record.
    AccelJacobian total{}, term;
    for (const CompiledForce& force : forces) {
        // On failure the partial sum is dropped and only this term's error is returned.
        if (auto ok = jacobian_into(force, t, state, mass, observer, term); !ok) return fail(std::move(ok.error()));
        for (int i = 0; i < 3; ++i) total.a[i] += term.a[i];
        for (int k = 0; k < 9; ++k) total.da_dr[k] += term.da_dr[k];
        for (int k = 0; k < 9; ++k) total.da_dv[k] += term.da_dv[k];
    }
    return total;
}

}  // namespace

// Each lambda returns Result<Vec3>, either explicitly or through as_text, so std::visit sees one
// return type.
Result<Vec3> acceleration(const CompiledForce& term, double t, const State6& state, std::string_view observer) {
    const Vec3 r = position(state);
    return std::visit(
        Overloaded{
            [&](const PointMass& k) -> Result<Vec3> { return point_mass(k.mu, r).a; },
            [&](const GravityField& k) -> Result<Vec3> { return as_text(gravity_field_accel(k, t, r)); },
            [&](const ThirdBody& k) { return third_body_accel(k, t, r, observer); },
            [&](const IndirectTerm& k) { return indirect_term_accel(k, t, observer); },
            [&](const SRP& k) {
                return as_text(srp_cannonball_accel(t, r, k.area, k.mass, k.cr, k.shadow_bodies, observer));
            },
            [&](const SRPVariableMass&) -> Result<Vec3> {
                // No mass is given here, so this kind always fails; acceleration_with_mass handles
                // it.
                return fail("SRPVariableMass requires acceleration_with_mass");
            },
            [&](const EcomSrp& k) { return as_text(ecom_srp_accel(t, r, k.dyb, k.shadow_bodies, observer)); },
            [&](const Relativistic& k) { return as_text(relativistic_accel(k, t, state)); },
            [&](const LowThrust& k) { return low_thrust_accel(k, t, state); },
            [&](const Drag& k) { return as_text(drag_accel(t, state, k.area, k.mass, k.cd, k.f107, k.ap, k.frame)); },
        },
        term);
}

Result<Vec3> acceleration_with_mass(const CompiledForce& term, double t, const State6& state, double mass,
                                    std::string_view observer) {
    // Only SRPVariableMass uses the mass; every other kind goes to acceleration unchanged.
    if (const auto* srp = std::get_if<SRPVariableMass>(&term))
        return srp_variable_mass_accel(*srp, t, position(state), mass, observer);
    return acceleration(term, t, state, observer);
}

Result<Vec3> compute_total_acceleration(std::span<const CompiledForce> forces, double t, const State6& state,
                                        std::string_view observer) {
    // An empty list gives the zero vector.
    Vec3 total{};
    for (const CompiledForce& term : forces) {
        auto a = acceleration(term, t, state, observer);
        if (!a) return fail(std::move(a.error()));
        for (int i = 0; i < 3; ++i) total[i] += (*a)[i];
    }
    return total;
}

Result<AccelJacobian> acceleration_and_jacobian(const CompiledForce& term, double t, const State6& state,
                                                std::optional<double> mass, std::string_view observer) {
    AccelJacobian out;
    if (auto ok = jacobian_into(term, t, state, mass, observer, out); !ok) return fail(std::move(ok.error()));
    return out;
}

Result<AccelJacobian> total_acceleration_and_jacobian(std::span<const CompiledForce> forces, double t,
                                                      const State6& state, std::string_view observer) {
    // With no mass, any SRPVariableMass term makes the whole sum fail.
    return sum_of_jacobians(forces, t, state, std::nullopt, observer);
}

Result<AccelJacobian> total_acceleration_and_jacobian_with_mass(std::span<const CompiledForce> forces, double t,
                                                                const State6& state, double mass,
                                                                std::string_view observer) {
    return sum_of_jacobians(forces, t, state, mass, observer);
}

Result<Vec3> acceleration_sensitivity(const CompiledForce& term, SensParameter parameter, double t,
                                      const State6& state, std::string_view observer) {
    // Linear in the coefficient p: a/p, or at p = 0 the acceleration with p = 1.
    auto per_unit = [&](double p, auto at_unit) -> Result<Vec3> {
        // A zero coefficient cannot be divided out, so the model is evaluated again with the
        // coefficient set to 1. Example: cr = 1.3 and a = (1.3e-9, 0, 0) give (1e-9, 0, 0) per
        // unit cr.
        if (p == 0.0) return at_unit();
        auto a = acceleration(term, t, state, observer);
        if (!a) return fail(std::move(a.error()));
        return Vec3{(*a)[0] / p, (*a)[1] / p, (*a)[2] / p};
    };
    // Only SRP with Cr and Drag with Cd are supported; every other pairing of term and parameter
    // fails.
    if (const auto* srp = std::get_if<SRP>(&term); srp && parameter == SensParameter::Cr)
        return per_unit(srp->cr, [&] {
            return as_text(srp_cannonball_accel(t, position(state), srp->area, srp->mass, 1.0, srp->shadow_bodies,
                                              observer));
        });
    if (const auto* drag = std::get_if<Drag>(&term); drag && parameter == SensParameter::Cd)
        return per_unit(drag->cd, [&] {
            return as_text(drag_accel(t, state, drag->area, drag->mass, 1.0, drag->f107, drag->ap, drag->frame));
        });
    return fail("force does not support sensitivity parameter " + std::string(name(parameter)));
}

// Returns the earliest window start or end in (t0, t1], or nullopt if there is none; terms without
// both bounds are skipped.
std::optional<double> next_thrust_window_event(std::span<const CompiledForce> forces, double t0, double t1) {
    std::optional<double> earliest;
    auto consider = [&](double value) {
        // The interval is open at t0, so an event exactly at t0 is not returned again, and closed
        // at t1. A NaN fails both comparisons and is skipped.
        if (!(t0 < value && value <= t1)) return;
        // strong_order is a total order on doubles; for example, -0.0 orders before +0.0, so ties
        // between them resolve the same way every time.
        if (!earliest || std::strong_order(value, *earliest) < 0) earliest = value;
    };
    for (const CompiledForce& term : forces) {
        const auto* thrust = std::get_if<LowThrust>(&term);
        if (!thrust || !thrust->t_start || !thrust->t_end) continue;
        consider(*thrust->t_start);
        consider(*thrust->t_end);
    }
    return earliest;
}

}  // namespace orvik::forces
