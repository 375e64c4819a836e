/*
 * Builds families of orbits about collinear points by continuation: halo members by stepping the z
 * amplitude, axial members by stepping the initial vz, and Lissajous members by integrating a
 * reduced four-variable flow. Each halo or axial member comes from correct_periodic_orbit seeded
 * from the previous corrected member, so the walk is sequential and every success becomes the next
 * seed. A correction whose period exceeds 1.2 times its predecessor's is rejected as a jump. Bad
 * arguments return plain failures, while failures during a walk return a FamilyResult with status
 * and cause that keeps the members already found.
 */
#include "core/periodic/collinear_families.hpp"

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "core/periodic/center_modes.hpp"
#include "core/periodic/outcome.hpp"
#include "core/support/checked.hpp"
#include "core/support/format.hpp"

namespace orvik {

namespace {

constexpr std::uint64_t HALO_CONSTRAINTS[] = {1, 3, 5};  // y, vx, vz
constexpr std::uint64_t AXIAL_CONSTRAINTS[] = {1, 2, 3};  // y, z, vx
constexpr std::uint64_t X_VY_TIME[] = {0, 4, 6};
// MEMBER_ITERATIONS is the iteration cap passed to every correction, and LONG_PERIOD_RATIO sets
// the threshold for rejecting a long-period jump.
constexpr std::uint64_t MEMBER_ITERATIONS = 150;
constexpr double LONG_PERIOD_RATIO = 1.2;
constexpr std::uint64_t LISSAJOUS_SAMPLE_LIMIT = 1'000'000;

// AXIAL_SEEDS is indexed by point-1 and gives the starting previous orbit of the L1 and L2 axial
// walks. Only x and vy are nonzero, so the first correction adds vz0 to a planar state.
const CorrectedOrbit AXIAL_SEEDS[2] = {
    {{0.78157319, 0.0, 0.0, 0.0, 0.4432003, 0.0}, 3.9500220877036183, 0.0},
    {{1.0295, 0.0, 0.0, 0.0, 0.72543427, 0.0}, 4.310490051967385, 0.0},
};

// Wraps a CorrectionFailure into a "periodic" family result that keeps the partial members.
FamilyResult soft_failure(const char* family, std::uint64_t requested, std::vector<FamilyMember> members,
                          CorrectionFailure failure) {
    return family_result_with_outcome(family, "periodic", requested, std::move(members), failure.status,
                                      failure.cause, std::move(failure.message));
}

bool finite_nonzero(double v) { return std::isfinite(v) && v != 0.0; }

}  // namespace

Result<CorrectedOrbit, CorrectionFailure> correct_halo_member(const FamilyGenerationContext& context, double a,
                                                              std::uint8_t point,
                                                              const std::optional<CorrectedOrbit>& previous) {
    State6 seed;
    double time_guess;
    // A continuation seed keeps the previous x and vy, sets z to a, and guesses half the previous
    // period.
    if (previous) {
        seed = {previous->state[0], 0.0, a, 0.0, previous->state[4], 0.0};
        time_guess = previous->period / 2.0;
    } else {
        // The modes are computed before the point check, so a point outside 1 to 3 reports the
        // modes error first.
        auto modes = collinear_center_modes(context.mu, point);
        if (!modes) return fail(CorrectionFailure{std::move(modes.error()), status::FAILED, cause::INVALID_INPUT});
        if (point != 1 && point != 2)
            return fail(CorrectionFailure{"Halo 平动点必须为 L1 或 L2", status::FAILED, cause::INVALID_INPUT});
        // The seed is shifted by 0.05·|a| from the point, toward -x for L1 and +x for L2. For
        // a=0.001 this gives an x offset of 5e-5 and vy = ±0.5·ω·√0.001 ≈ ±0.0158ω, with a time
        // guess of π/ω, half the linear period.
        const double c = point == 1 ? 1.0 : -1.0;
        seed = {modes->x_l - c * 0.05 * std::abs(a), 0.0, a, 0.0, 0.5 * c * modes->omega_xy * std::sqrt(std::abs(a)),
                0.0};
        time_guess = std::numbers::pi / modes->omega_xy;
    }
    auto orbit = correct_periodic_orbit(context, seed, time_guess, HALO_CONSTRAINTS, X_VY_TIME, false, true,
                                        MEMBER_ITERATIONS);
    // The jump check applies only during continuation, when previous is present.
    if (orbit && previous && orbit->period > LONG_PERIOD_RATIO * previous->period)
        return fail(CorrectionFailure{"Halo 修正跳到长周期伪解", status::DIVERGED, cause::DIVERGENCE_DETECTED});
    return orbit;
}

Result<CorrectedOrbit, CorrectionFailure> correct_axial_member(const FamilyGenerationContext& context, double vz0,
                                                               const CorrectedOrbit& previous) {
    const State6 seed = {previous.state[0], 0.0, 0.0, 0.0, previous.state[4], vz0};
    auto orbit = correct_periodic_orbit(context, seed, previous.period / 2.0, AXIAL_CONSTRAINTS, X_VY_TIME, false,
                                        false, MEMBER_ITERATIONS);
    if (orbit && orbit->period > LONG_PERIOD_RATIO * previous.period)
        return fail(CorrectionFailure{"Axial 修正跳到长周期伪解", status::DIVERGED, cause::DIVERGENCE_DETECTED});
    return orbit;
}

Result<FamilyResult> generate_halo_family(const FamilyGenerationContext& context, std::uint8_t point,
                                          double max_amplitude_km, std::uint64_t n_orbits) {
    if (point != 1 && point != 2) return fail("Halo 平动点必须为 L1 或 L2");
    if (n_orbits == 0) return fail("n_orbits 必须大于 0");
    if (!finite_nonzero(max_amplitude_km)) return fail("max_amplitude_km 必须为有限非零数");

    const double target = max_amplitude_km / context.characteristic_length_km;
    // z0 starts at 0.001 nondimensional, with the sign of max_amplitude_km.
    double z0 = std::copysign(0.001, max_amplitude_km);
    std::vector<FamilyMember> members;
    auto orbit = correct_halo_member(context, z0, point, std::nullopt);
    if (!orbit) return soft_failure("halo", n_orbits, {}, std::move(orbit.error()));
    members.push_back(new_family_member(orbit->state, orbit->period, orbit->closure_error, std::nullopt));

    // With one orbit requested, or z0 already at target, only the first member is returned.
    if (n_orbits > 1 && std::abs(target - z0) > 1e-12) {
        const double d = target - z0 > 0.0 ? 1.0 : -1.0;
        CorrectedOrbit previous = *orbit;
        while (members.size() < n_orbits) {
            // Steps are at most 0.001 and end exactly on target. For example, target 0.0035 gives
            // z0 values 0.001, 0.002, 0.003 and 0.0035, then remaining is 0 and the loop breaks.
            // The result is reported converged even if fewer than n_orbits members were made.
            const double remaining = (target - z0) * d;
            if (remaining <= 1e-12) break;
            // An accumulated sum, as the amplitude is walked, not k times the step.
            z0 += std::min(remaining, 0.001) * d;
            auto next = correct_halo_member(context, z0, point, previous);
            // A failure mid-walk still returns the members found so far.
            if (!next) return soft_failure("halo", n_orbits, std::move(members), std::move(next.error()));
            members.push_back(new_family_member(next->state, next->period, next->closure_error, std::nullopt));
            previous = *next;
        }
    }
    return converged_family_result("halo", "periodic", n_orbits, std::move(members));
}

Result<FamilyResult> generate_axial_family(const FamilyGenerationContext& context, std::uint8_t point,
                                           double max_amplitude_km, std::uint64_t n_orbits) {
    if (point != 1 && point != 2) return fail("Axial 平动点必须为 L1 或 L2");
    // The fixed AXIAL_SEEDS are used whatever mu is, and only a mu accepted by is_de421_earth_moon
    // passes.
    if (!is_de421_earth_moon(context.mu)) return fail("Axial 族当前只支持 DE421 地月 CR3BP 标定上下文");
    if (n_orbits == 0) return fail("n_orbits 必须大于 0");
    if (!finite_nonzero(max_amplitude_km)) return fail("max_amplitude_km 必须为有限非零数");

    const double s = max_amplitude_km > 0.0 ? 1.0 : -1.0;
    double vz0 = 0.001 * s;
    double h = 0.005 * s;
    // limit is the nondimensional |max_amplitude_km| that the measured z extent is compared
    // against.
    const double limit = std::abs(max_amplitude_km) / context.characteristic_length_km;
    CorrectedOrbit previous = AXIAL_SEEDS[point - 1];
    std::vector<FamilyMember> members;
    while (members.size() < n_orbits) {
        auto orbit = correct_axial_member(context, vz0, previous);
        if (!orbit) {
            // A failure before any member exists ends the walk at once.
            if (members.empty()) return soft_failure("axial", n_orbits, {}, std::move(orbit.error()));
            // The halved step stays for the rest of the walk.
            h = h / 2.0;
            // From 0.005, six halvings bring |h| to about 7.8e-5, below 1e-4. These halvings can
            // be spread over the whole walk.
            if (std::abs(h) < 1e-4)
                return family_result_with_outcome("axial", "periodic", n_orbits, std::move(members),
                                                  status::STAGNATED, cause::STAGNATION_DETECTED,
                                                  "Axial 固定 vz0 行走步长已降至下限");
            // The retry restarts from the last accepted member's vz, not from the vz0 that failed.
            vz0 = previous.state[5] + h;
            continue;
        }
        // z_range->second is used as the nondimensional z amplitude, both for the limit test and,
        // scaled by the characteristic length, for amplitude_km.
        auto z_range = measure_family_metric(context, orbit->state, orbit->period, "z-amplitude", 0, 300);
        if (!z_range) return soft_failure("axial", n_orbits, std::move(members), std::move(z_range.error()));
        if (z_range->second > limit) {
            // The first member over the limit ends the walk with the members found so far. If no
            // member was accepted yet, the family is infeasible.
            if (!members.empty()) break;
            return family_result_with_outcome(
                "axial", "periodic", n_orbits, {}, status::INFEASIBLE, cause::CONSTRAINT_VIOLATION,
                "Axial(L" + std::to_string(point) + ") 未生成振幅不超过 " + fmt_fixed(std::abs(max_amplitude_km), 0) +
                    " km 的成员");
        }
        FamilyMember member = new_family_member(orbit->state, orbit->period, orbit->closure_error, std::nullopt);
        member.amplitude_km = z_range->second * context.characteristic_length_km;
        members.push_back(std::move(member));
        previous = *orbit;
        // The next vz0 steps from the corrected vz, which may differ from the requested one.
        vz0 = orbit->state[5] + h;
    }
    return converged_family_result("axial", "periodic", n_orbits, std::move(members));
}

namespace {

// (ξ, vx, z, vz): the in-plane offset from the point and its rate, and the out-of-plane pair;
// y and vy follow from the in-plane centre-mode relations.
using LissajousVars = std::array<double, 4>;

// Maps four variables to a full State6, with y = (κ/ω)·vx and vy = -κω·ξ tied to the in-plane
// centre-mode relations. Only ξ, vx, z and vz are integrated, using the nonlinear x and z
// accelerations.
struct LissajousFlow {
    double mu, x_l, kappa, omega;

    State6 state(const LissajousVars& v) const {
        return {x_l + v[0], (kappa / omega) * v[1], v[2], v[1], -kappa * omega * v[0], v[3]};
    }

    LissajousVars derivative(const LissajousVars& v) const {
        const State6 s = state(v);
        const double x = s[0], y = s[1], z = s[2], vy = s[4];
        const double r1 = std::sqrt((x + mu) * (x + mu) + y * y + z * z);
        const double r2 = std::sqrt((x - 1.0 + mu) * (x - 1.0 + mu) + y * y + z * z);
        const double r1c = r1 * r1 * r1, r2c = r2 * r2 * r2;
        // The x acceleration uses the derived vy in its Coriolis term 2·vy. The y equation is not
        // integrated.
        return {v[1], 2.0 * vy + x - (1.0 - mu) * (x + mu) / r1c - mu * (x - 1.0 + mu) / r2c, v[3],
                -(1.0 - mu) * z / r1c - mu * z / r2c};
    }

    // One classical fourth-order Runge-Kutta step.
    LissajousVars rk4(const LissajousVars& v, double h) const {
        // Builds v + scale·k for the intermediate stages.
        auto shifted = [&](const LissajousVars& k, double scale) {
            LissajousVars out;
            for (std::size_t i = 0; i < 4; ++i) out[i] = v[i] + scale * k[i];
            return out;
        };
        const LissajousVars k1 = derivative(v);
        const LissajousVars k2 = derivative(shifted(k1, h / 2.0));
        const LissajousVars k3 = derivative(shifted(k2, h / 2.0));
        const LissajousVars k4 = derivative(shifted(k3, h));
        LissajousVars out;
        for (std::size_t i = 0; i < 4; ++i) out[i] = v[i] + h / 6.0 * (k1[i] + 2.0 * k2[i] + 2.0 * k3[i] + k4[i]);
        return out;
    }
};

}  // namespace

Result<FamilyResult> generate_lissajous_family(const FamilyGenerationContext& context, std::uint8_t point,
                                               double amplitude_in_km, double amplitude_out_km, double phase_in,
                                               double phase_out, std::uint64_t n_orbits, std::uint64_t n_periods) {
    if (point < 1 || point > 3) return fail("Lissajous 平动点必须为 L1、L2 或 L3");
    if (n_orbits == 0) return fail("n_orbits 必须大于 0");
    if (n_periods == 0) return fail("n_periods 必须大于 0");
    // Non-finite amplitudes would pass a plain `≤ 0` test and give NaN states.
    if (!(std::isfinite(amplitude_in_km) && amplitude_in_km > 0.0 && std::isfinite(amplitude_out_km) &&
          amplitude_out_km > 0.0))
        return fail("Lissajous 振幅必须为正数");
    if (!(phase_in >= 0.0 && phase_in <= 1.0 && phase_out >= 0.0 && phase_out <= 1.0))
        return fail("Lissajous 相位必须在 [0, 1] 内");
    // Every sample of every member is kept and handed back, so the total is bounded, unwrapped.
    const auto per_member = checked_mul(60, n_periods);
    const auto total = per_member ? checked_mul(*per_member, n_orbits) : std::nullopt;
    if (!total || *total > LISSAJOUS_SAMPLE_LIMIT) return fail("Lissajous 采样点总数不能超过 1000000");

    auto modes = collinear_center_modes(context.mu, point);
    // A modes failure here becomes a family outcome with BACKEND_FAILURE, not a plain failure.
    if (!modes)
        return family_result_with_outcome("lissajous", "quasi-periodic", n_orbits, {}, status::FAILED,
                                          cause::BACKEND_FAILURE, std::move(modes.error()));
    const LissajousFlow flow{context.mu, modes->x_l, modes->y_ratio, modes->omega_xy};
    const double omega_z = modes->omega_z;
    const double two_pi = 2.0 * std::numbers::pi;
    const double period = two_pi / flow.omega;
    // n is at least 60 because n_periods ≥ 1, so n-1 is never zero in the divisions below.
    const std::size_t n = *per_member;
    const double span = static_cast<double>(n_periods) * period;
    std::vector<double> times(n);
    for (std::size_t j = 0; j + 1 < n; ++j) times[j] = static_cast<double>(j) * span / static_cast<double>(n - 1);
    // The final time is set to exactly span.
    times[n - 1] = span;
    const double alpha = two_pi * phase_in, beta = two_pi * phase_out;
    const double L = context.characteristic_length_km;

    std::vector<FamilyMember> members;
    for (std::uint64_t i = 1; i <= n_orbits; ++i) {
        // Members scale both amplitudes by f = i/n_orbits; for example, n_orbits=4 gives 0.25,
        // 0.5, 0.75 and 1.0, so the last member has the full amplitudes.
        const double f = static_cast<double>(i) / static_cast<double>(n_orbits);
        const double a = amplitude_in_km * f / L / std::sqrt(flow.kappa * flow.kappa + 1.0);
        const double az = amplitude_out_km * f / L;
        // The start point is the linear solution at t=0 with phases α and β. It is then integrated
        // numerically instead of evaluated in closed form as in lissajous_bounded_trajectory.
        LissajousVars v = {a * std::cos(alpha), -a * flow.omega * std::sin(alpha), az * std::cos(beta),
                           -az * omega_z * std::sin(beta)};
        FamilyMember member;
        member.period = period;
        member.sampling_fraction = f;
        member.times = times;
        member.states.reserve(n);
        member.states.push_back(flow.state(v));
        for (std::size_t j = 0; j + 1 < n; ++j) {
            // Eight RK4 substeps cover each sampling interval, and only the state at the interval
            // end is recorded.
            const double h = (times[j + 1] - times[j]) / 8.0;
            for (int k = 0; k < 8; ++k) v = flow.rk4(v, h);
            member.states.push_back(flow.state(v));
        }
        members.push_back(std::move(member));
    }
    return converged_family_result("lissajous", "quasi-periodic", n_orbits, std::move(members));
}

}  // namespace orvik
