/*
 * Evaluates a GravityField term's spherical-harmonic acceleration and its position gradient at one
 * epoch. Each evaluation first checks the array lengths, then looks up the origin shift and the
 * input-to-propagation rotation (frame_at). With tides on, it also builds a 5-wide overlay of rows
 * n <= 4 carrying solid-tide corrections (tide_overlay). A position is shifted to the body, turned
 * into body-fixed axes with R^T, evaluated there, and the result is turned back with R. The
 * Jacobian path keeps those lookups in a GravityFieldSetup, so one set of lookups serves the
 * acceleration and all six difference evaluations; the record points at the field and must not
 * outlive it.
 */
#include "core/forces/gravity_field.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "core/forces/ephem_source.hpp"

namespace orvik::forces {

namespace {

constexpr std::string_view BARYCENTER = "SOLAR SYSTEM BARYCENTER";
// Square root of the double epsilon 2^-52, the usual relative step for central differences; the
// Jacobian scales it by |p| and floors the result at 1e-6 km.
constexpr double RELATIVE_STEP = 1.4901161193847656e-8;  // 2^-26

struct Perturber {
    std::string_view name;
    double gm;
};

// These gm values enter the step-1 tide list right after each perturber's tide-frame position.
constexpr Perturber SUN{"SUN", 132712440018.0};
constexpr Perturber MOON{"MOON", 4902.800118};
constexpr Perturber EARTH{"EARTH", 398600.435507};

// Computes R v for a row-major R, taking body-fixed axes into the rotation's target axes.
Vec3 rotate(const Mat3& R, const Vec3& v) {
    return {R[0] * v[0] + R[1] * v[1] + R[2] * v[2], R[3] * v[0] + R[4] * v[1] + R[5] * v[2],
            R[6] * v[0] + R[7] * v[1] + R[8] * v[2]};
}

// Computes R^T v without forming the transpose; for an orthogonal R it undoes rotate.
Vec3 rotate_back(const Mat3& R, const Vec3& v) {
    return {R[0] * v[0] + R[3] * v[1] + R[6] * v[2], R[1] * v[0] + R[4] * v[1] + R[7] * v[2],
            R[2] * v[0] + R[5] * v[1] + R[8] * v[2]};
}

std::unexpected<SpiceFfiError> failed(std::string message) {
    return std::unexpected(SpiceFfiError{std::move(message)});
}

Vec3 shifted(const Vec3& r, const Vec3& offset) { return {r[0] + offset[0], r[1] + offset[1], r[2] + offset[2]}; }

// The limits that keep every read inside the caller's arrays, checked before any lookup.
std::optional<std::string> limits_broken(const GravityField& f) {
    // Runs before any lookup, so short arrays fail without touching ephemerides; C and S must each
    // hold the count coefficients_needed gives for this degree and order.
    const CoefficientCount needed = coefficients_needed(f.degree, f.order);
    if (needed.exceeds(f.C.size()) || needed.exceeds(f.S.size()))
        return "gravity field coefficients too short: degree " + std::to_string(f.degree) + " order " +
               std::to_string(f.order) + " needs " + needed.text() + " values, got C=" + std::to_string(f.C.size()) +
               " S=" + std::to_string(f.S.size());
    // The Love-number lengths are checked only with tides on, because only tide_overlay reads
    // them.
    if (f.tide_mode == TideMode::None) return std::nullopt;
    if (f.k_love.size() != 25) return "k_love_flat must be length 25 (5x5)";
    if (f.k_plus && f.k_plus->size() != 5) return "k_plus_flat must be length 5";
    return std::nullopt;
}

// The field's rows n <= 4 with the tide of epoch t added.
Result<CoefficientOverlay, SpiceFfiError> tide_overlay(const GravityField& f, double t) {
    // IAU_EARTH with an empty perturber list is what any body other than EARTH or MOON gets, so
    // its step-1 list stays empty.
    std::string_view frame = "IAU_EARTH";
    std::span<const Perturber> perturbers;
    static constexpr Perturber EARTH_PERTURBERS[] = {SUN, MOON};
    static constexpr Perturber MOON_PERTURBERS[] = {EARTH};
    if (f.body == "EARTH") {
        frame = "ITRF93";
        perturbers = EARTH_PERTURBERS;
    } else if (f.body == "MOON") {
        frame = "MOON_PA";
        perturbers = MOON_PERTURBERS;
    }
    // ephem_rotation(a, b) turns a-axes into b-axes, so its transpose below brings each J2000
    // perturber position into the tide frame.
    auto M = ephem_rotation(frame, "J2000", t);
    if (!M) return std::unexpected(std::move(M.error()));
    // Each perturber fills four slots (x, y, z, gm) and there are at most two perturbers, so eight
    // slots suffice; only the first `filled` are passed on: 8 for EARTH, 4 for MOON.
    std::array<double, 8> list{};
    std::size_t filled = 0;
    for (const Perturber& p : perturbers) {
        auto position = ephem_body_position(p.name, f.body, t);
        if (!position) return std::unexpected(std::move(position.error()));
        const Vec3 fixed = rotate_back(*M, *position);
        for (double v : {fixed[0], fixed[1], fixed[2], p.gm}) list[filled++] = v;
    }
    std::optional<std::span<const double>> k_plus;
    if (f.k_plus) k_plus = *f.k_plus;
    auto step1 = solid_tide_step1_corrections(std::span(list).first(filled), f.k_love, k_plus, f.mu, f.radius);
    if (!step1) return failed(std::string(step1.error()));

    CoefficientOverlay overlay;
    // Field rows are degree + 1 entries wide and overlay rows 5 wide. For example, with degree 10,
    // C[2,1] moves from index 2*11+1 = 23 to 5*2+1 = 11.
    const std::uint64_t stride = f.degree + 1;
    // Rows stop at min(degree, 4), and indices past an array's end are skipped, so a low-degree
    // field copies only what it holds.
    for (std::uint64_t n = 0; n <= std::min<std::uint64_t>(f.degree, 4); ++n)
        for (std::uint64_t m = 0; m <= n; ++m) {
            const std::uint64_t i = n * stride + m;
            if (i < f.C.size()) overlay.C[5 * n + m] = f.C[i];
            if (i < f.S.size()) overlay.S[5 * n + m] = f.S[i];
        }
    // Every tided body gets the step-1 corrections, but only EARTH gets step 2; both pass through
    // the (-1)^m sign of add_tide_corrections.
    add_tide_corrections(overlay.C, overlay.S, 5, *step1);
    if (f.body == "EARTH") add_tide_corrections(overlay.C, overlay.S, 5, solid_tide_step2_corrections(t));
    return overlay;
}

// Terms built without prepare_recursion get their factors per evaluation.
const LegendreRecursion& recursion_of(const GravityField& f, std::shared_ptr<const LegendreRecursion>& local) {
    // A prepared recursion is shared. Otherwise a new one is built into the caller's `local`,
    // which owns it, so the returned reference is valid only while that pointer lives.
    if (f.recursion) return *f.recursion;
    local = legendre_recursion(f.degree, f.order);
    return *local;
}

struct Frame {
    Vec3 origin{}, body{};
    Mat3 rotation;
};

Result<Frame, SpiceFfiError> frame_at(const GravityField& f, double t) {
    Frame out;
    // When the field's body is the propagation origin, both positions stay zero and no lookup is
    // made, which gives a zero offset.
    if (f.body != f.propagation_origin) {
        auto origin = ephem_body_position(f.propagation_origin, BARYCENTER, t, f.propagation_frame);
        if (!origin) return std::unexpected(std::move(origin.error()));
        auto body = ephem_body_position(f.body, BARYCENTER, t, f.propagation_frame);
        if (!body) return std::unexpected(std::move(body.error()));
        out.origin = *origin;
        out.body = *body;
    }
    // The rotation is looked up after the origin shift, so its failure is reported only when both
    // positions succeeded.
    auto R = ephem_rotation(f.input_frame, f.propagation_frame, t);
    if (!R) return std::unexpected(std::move(R.error()));
    out.rotation = *R;
    return out;
}

Result<std::optional<CoefficientOverlay>, SpiceFfiError> overlay_at(const GravityField& f, double t) {
    // Without tides there is no overlay and no tide lookup, and body_fixed_accel then passes a
    // null pointer.
    if (f.tide_mode == TideMode::None) return std::nullopt;
    auto overlay = tide_overlay(f, t);
    if (!overlay) return std::unexpected(std::move(overlay.error()));
    return *overlay;
}

Vec3 body_fixed_accel(const GravityField& f, const LegendreRecursion& rec, const std::optional<CoefficientOverlay>& o,
                      const Vec3& p) {
    return spherical_harmonic_acceleration(p, f.C, f.S, f.mu, f.radius, rec, o ? &*o : nullptr);
}

}  // namespace

void prepare_recursion(GravityField& field) {
    const CoefficientCount needed = coefficients_needed(field.degree, field.order);
    // Resetting first ensures a recursion built for an earlier degree or order is never kept when
    // the lengths now fall short; limits_broken then reports the shortfall.
    field.recursion.reset();
    if (!needed.exceeds(field.C.size()) && !needed.exceeds(field.S.size()))
        field.recursion = legendre_recursion(field.degree, field.order);
}

void add_tide_corrections(std::span<double> C, std::span<double> S, std::uint64_t stride, const TideCorrections& d) {
    // The field's Legendre functions carry (-1)^m, the corrections do not.
    for (std::uint64_t n = 0; n < std::min<std::uint64_t>(stride, 5); ++n)
        for (std::uint64_t m = 0; m <= n; ++m) {
            const std::uint64_t i = n * stride + m;
            // With stride 5, the correction at index 11 (n = 2, m = 1) is added with sign -1, and
            // the one at index 12 (m = 2) with +1.
            const double sign = m % 2 == 0 ? 1.0 : -1.0;
            if (i < C.size()) C[i] += sign * d.dC[5 * n + m];
            if (i < S.size()) S[i] += sign * d.dS[5 * n + m];
        }
}

Result<GravityFieldSetup, SpiceFfiError> gravity_field_setup(const GravityField& field, double t) {
    if (auto broken = limits_broken(field)) return failed(std::move(*broken));
    auto frame = frame_at(field, t);
    if (!frame) return std::unexpected(std::move(frame.error()));
    auto overlay = overlay_at(field, t);
    if (!overlay) return std::unexpected(std::move(overlay.error()));
    // Origin minus body, so r + offset is the spacecraft position about the body.
    const Vec3 offset{frame->origin[0] - frame->body[0], frame->origin[1] - frame->body[1],
                      frame->origin[2] - frame->body[2]};
    return GravityFieldSetup{offset, frame->rotation, std::move(*overlay), &field};
}

Vec3 gravity_field_setup_accel(const GravityFieldSetup& setup, const Vec3& r) {
    std::shared_ptr<const LegendreRecursion> local;
    const GravityField& f = *setup.field;
    // Uses the same shift and rotation as gravity_field_accel, but groups the sum as r + (origin -
    // body), so the two may differ in the last bits.
    const Vec3 p = rotate_back(setup.rotation, shifted(r, setup.offset));
    return rotate(setup.rotation, body_fixed_accel(f, recursion_of(f, local), setup.overlay, p));
}

Mat3 gravity_field_position_jacobian(const GravityFieldSetup& setup, const Vec3& r) {
    std::shared_ptr<const LegendreRecursion> local;
    const GravityField& f = *setup.field;
    const LegendreRecursion& rec = recursion_of(f, local);
    const Mat3& R = setup.rotation;
    const Vec3 p = rotate_back(R, shifted(r, setup.offset));
    // The step scales with |p| and is floored at 1e-6 km. At |p| = 7000 km, h = 7000 * 2^-26 ≈
    // 1.04e-4 km; below about 67 km the floor takes over.
    const double h = std::max(std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]) * RELATIVE_STEP, 1e-6);
    Mat3 J{};  // body-fixed
    for (int i = 0; i < 3; ++i) {
        Vec3 plus = p, minus = p;
        plus[i] = p[i] + h;
        minus[i] = p[i] - h;
        const Vec3 ap = body_fixed_accel(f, rec, setup.overlay, plus);
        const Vec3 am = body_fixed_accel(f, rec, setup.overlay, minus);
        // Fills column i of the body-fixed gradient, J[k][i] = d a_k / d p_i, with truncation
        // error of order h^2.
        for (int k = 0; k < 3; ++k) J[k * 3 + i] = (ap[k] - am[k]) / (2.0 * h);
    }
    // R J R^T, each sum in index order.
    Mat3 JRt{}, out{};
    // Because p = R^T (r + offset) and a = R a_bf, with a constant offset, the gradient in r is R
    // J R^T; JRt = J R^T comes first, then R times it.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            JRt[i * 3 + j] = J[i * 3] * R[j * 3] + J[i * 3 + 1] * R[j * 3 + 1] + J[i * 3 + 2] * R[j * 3 + 2];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            out[i * 3 + j] = R[i * 3] * JRt[j] + R[i * 3 + 1] * JRt[3 + j] + R[i * 3 + 2] * JRt[6 + j];
    return out;
}

// Makes the same checks and lookups as gravity_field_setup, in the same order, without building a
// setup record.
Result<Vec3, SpiceFfiError> gravity_field_accel(const GravityField& field, double t, const Vec3& r) {
    if (auto broken = limits_broken(field)) return failed(std::move(*broken));
    auto frame = frame_at(field, t);
    if (!frame) return std::unexpected(std::move(frame.error()));
    auto overlay = overlay_at(field, t);
    if (!overlay) return std::unexpected(std::move(overlay.error()));
    // r_origin + r - r_body in that order; the Jacobian's set-up forms r + (r_origin - r_body).
    const Vec3& o = frame->origin;
    const Vec3& b = frame->body;
    const Vec3 relative{o[0] + r[0] - b[0], o[1] + r[1] - b[1], o[2] + r[2] - b[2]};
    std::shared_ptr<const LegendreRecursion> local;
    const Vec3 p = rotate_back(frame->rotation, relative);
    return rotate(frame->rotation, body_fixed_accel(field, recursion_of(field, local), *overlay, p));
}

Result<spice::AccelGradient, SpiceFfiError> gravity_field_jacobian(const GravityField& field, double t,
                                                                   const Vec3& r) {
    // One setup serves the acceleration and all six difference evaluations, so they share one set
    // of lookups and one tide overlay.
    auto setup = gravity_field_setup(field, t);
    if (!setup) return std::unexpected(std::move(setup.error()));
    return spice::AccelGradient{gravity_field_setup_accel(*setup, r), gravity_field_position_jacobian(*setup, r)};
}

}  // namespace orvik::forces
