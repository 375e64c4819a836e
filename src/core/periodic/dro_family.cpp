/*
 * Builds the distant retrograde family by continuation in x0, the perpendicular x-axis crossing. A
 * built-in seed is corrected first. Each later step moves x0 away from the last accepted orbit and
 * corrects with that orbit's z, vy and period as the guess. An orbit's amplitude is the mean of
 * its smallest and largest distance from the secondary over one period, in km. Members inside the
 * window are kept, both walk directions are merged and sorted by amplitude, and the outcome
 * depends on the member count, the window ends reached and any recorded failure.
 */
#include "core/periodic/dro_family.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "core/periodic/outcome.hpp"
#include "core/support/format.hpp"

namespace orvik {

namespace {

// Seed crossing and velocity, with the full-period guess used for the first correction.
constexpr double SEED_X0 = 0.79188556619742;
constexpr double SEED_VY0 = 0.53682;
constexpr double SEED_PERIOD = 3.0;
// Constraints y and vx at the half-period crossing; the free variables are vy and the span T.
constexpr std::uint64_t Y_VX[] = {1, 3};
constexpr std::uint64_t VY_TIME[] = {4, 6};
constexpr std::uint64_t MEMBER_ITERATIONS = 50;
// A corrected period more than this factor above the guess is refused as a jump to another
// solution.
constexpr double LONG_PERIOD_RATIO = 1.2;
// Step sizes tried in order at each walk step. Each is half of the one before, and the first size
// that corrects is taken.
constexpr double X0_STEPS[] = {0.005, 0.0025, 0.00125, 0.000625, 0.0003125, 0.00015625};
// Step budget for each walk direction.
constexpr std::uint64_t WALK_STEPS = 600;
constexpr std::uint64_t AMPLITUDE_SAMPLES = 4000;

Result<double, CorrectionFailure> amplitude_km(const FamilyGenerationContext& context, const CorrectedOrbit& orbit) {
    // Point 0 is passed because the L4/L5 reference only serves the l45 metric.
    auto range = measure_family_metric(context, orbit.state, orbit.period, "moon-distance", 0, AMPLITUDE_SAMPLES);
    if (!range) return fail(std::move(range.error()));
    return (range->first + range->second) / 2.0 * context.characteristic_length_km;
}

// The IEEE 754 total order of doubles as a signed integer key.
std::int64_t total_order_key(double value) {
    const auto bits = std::bit_cast<std::int64_t>(value);
    // Negative doubles have the sign bit set, so flipping the other 63 bits reverses their order
    // and keeps them below every positive key. For example, −2.0 sorts before −1.0, and −0.0
    // before +0.0.
    return bits < 0 ? bits ^ INT64_MAX : bits;
}

}  // namespace

Result<CorrectedOrbit, CorrectionFailure> correct_dro_member(const FamilyGenerationContext& context, double x0,
                                                             const std::optional<CorrectedOrbit>& predecessor) {
    // The secondary sits at x = 1 − mu, so a crossing at or beyond it lies outside the family's
    // domain.
    if (x0 >= 1.0 - context.mu)
        return fail(CorrectionFailure{"DRO x0=" + fmt_fixed(x0, 6) + " 越过月心位置，超出族参数域", status::FAILED,
                                      cause::INVALID_INPUT});
    State6 seed = {x0, 0.0, 0.0, 0.0, SEED_VY0, 0.0};
    double guess = SEED_PERIOD;
    if (predecessor) {
        // The out-of-plane position and vy come from the predecessor, so each correction starts
        // near the last member.
        seed[2] = predecessor->state[2];
        seed[4] = predecessor->state[4];
        guess = predecessor->period;
    }
    // Half of the period guess, because the correction stops at the half-period crossing and
    // correct_periodic_orbit doubles the span back.
    auto orbit = correct_periodic_orbit(context, seed, 0.5 * guess, Y_VX, VY_TIME, false, false, MEMBER_ITERATIONS);
    // For example, a guess of 3.0 refuses any corrected period above 3.6.
    if (orbit && orbit->period > LONG_PERIOD_RATIO * guess)
        return fail(CorrectionFailure{"DRO(x0=" + fmt_fixed(x0, 6) + ") 修正跳到长周期伪解", status::DIVERGED,
                                      cause::DIVERGENCE_DETECTED});
    return orbit;
}

bool compare_dro_amplitude(const FamilyMember& a, const FamilyMember& b) {
    return total_order_key(*a.amplitude_km) < total_order_key(*b.amplitude_km);
}

Result<FamilyResult> generate_dro_family(const FamilyGenerationContext& context, double min_amplitude_km,
                                         double max_amplitude_km, std::uint64_t n_orbits) {
    if (n_orbits == 0) return fail("n_orbits 必须大于 0");
    // Non-finite bounds are refused with the range message, as for the triangular families.
    if (!(std::isfinite(min_amplitude_km) && std::isfinite(max_amplitude_km) && min_amplitude_km > 0.0 &&
          min_amplitude_km < max_amplitude_km))
        return fail("振幅范围必须满足 0 < min_amplitude_km < max_amplitude_km");

    auto seed = correct_dro_member(context, SEED_X0, std::nullopt);
    if (!seed)
        return family_result_with_outcome("dro", "periodic", n_orbits, {}, seed.error().status, seed.error().cause,
                                          std::move(seed.error().message));
    auto a0 = amplitude_km(context, *seed);
    if (!a0)
        return family_result_with_outcome("dro", "periodic", n_orbits, {}, a0.error().status, a0.error().cause,
                                          std::move(a0.error().message));

    std::vector<FamilyMember> members;
    auto add = [&](const CorrectedOrbit& orbit, double amplitude) {
        FamilyMember member = new_family_member(orbit.state, orbit.period, orbit.closure_error, std::nullopt);
        member.amplitude_km = amplitude;
        members.push_back(std::move(member));
    };
    // The seed counts as a member only when its amplitude lies inside the window.
    if (min_amplitude_km <= *a0 && *a0 <= max_amplitude_km) add(*seed, *a0);
    bool reached_max = *a0 >= max_amplitude_km, reached_min = *a0 <= min_amplitude_km;
    std::vector<double> directions;
    // The code treats a positive x0 step as lowering amplitude. A seed at or above the maximum
    // walks +1 only, a seed at or below the minimum walks −1 only, and a seed inside walks both
    // directions, +1 first.
    if (*a0 >= max_amplitude_km) directions = {1.0};
    else if (*a0 <= min_amplitude_km) directions = {-1.0};
    else directions = {1.0, -1.0};

    std::optional<CorrectionFailure> recorded;
    for (const double w : directions) {
        if (members.size() >= n_orbits) break;
        // Each direction restarts from the seed, not from the last orbit of the other walk.
        CorrectedOrbit predecessor = *seed;
        for (std::uint64_t step = 0; step < WALK_STEPS; ++step) {
            if (members.size() >= n_orbits) break;
            std::optional<CorrectedOrbit> orbit;
            for (const double s : X0_STEPS) {
                auto trial = correct_dro_member(context, predecessor.state[0] + w * s, predecessor);
                if (trial) {
                    orbit = *trial;
                    break;
                }
            }
            // Every step size failed, so the walk in this direction ends with a stagnation cause.
            if (!orbit) {
                recorded = CorrectionFailure{"DRO 族行走步长已减至 0.0001 仍未跨过振幅窗口", status::STAGNATED,
                                             cause::STAGNATION_DETECTED};
                break;
            }
            auto a = amplitude_km(context, *orbit);
            if (!a) {
                recorded = std::move(a.error());
                break;
            }
            if (min_amplitude_km <= *a && *a <= max_amplitude_km && members.size() < n_orbits) add(*orbit, *a);
            if (*a <= min_amplitude_km) reached_min = true;
            if (*a >= max_amplitude_km) reached_max = true;
            // Stops once the walk has passed the far end of the window in its own direction.
            if ((w > 0.0 && *a < min_amplitude_km) || (w < 0.0 && *a > max_amplitude_km)) break;
            predecessor = *orbit;
        }
    }

    // Restores ascending order after the two walks append in opposite orders; the stable sort
    // keeps equal amplitudes in walk order.
    std::stable_sort(members.begin(), members.end(), compare_dro_amplitude);
    // Full success needs at least one member plus either the requested count or both window ends
    // reached.
    if (!members.empty() && (members.size() == n_orbits || (reached_min && reached_max)))
        return converged_family_result("dro", "periodic", n_orbits, std::move(members));
    if (!members.empty() && !recorded)
        return family_result_with_outcome("dro", "periodic", n_orbits, std::move(members), status::STAGNATED,
                                          cause::STAGNATION_DETECTED,
                                          "DRO 族延拓在 " + std::to_string(WALK_STEPS) + " 步预算内未覆盖完整请求范围");
    if (members.empty() && !recorded)
        return family_result_with_outcome("dro", "periodic", n_orbits, {}, status::INFEASIBLE,
                                          cause::CONSTRAINT_VIOLATION,
                                          "DRO 族延拓未覆盖振幅窗口 [" + fmt_fixed(min_amplitude_km, 0) + ", " +
                                              fmt_fixed(max_amplitude_km, 0) + "] km 的成员");
    // The failure recorded last, which comes from the later direction when both fail, is reported
    // with the members found so far.
    return family_result_with_outcome("dro", "periodic", n_orbits, std::move(members), recorded->status,
                                      recorded->cause, std::move(recorded->message));
}

}  // namespace orvik
