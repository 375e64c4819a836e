/*
 * Builds the planar families about L4 and L5. A linear seed of fixed amplitude is corrected to a
 * periodic orbit, then grown by one planar full-period continuation whose length follows from the
 * requested range. Each continued orbit is measured by its mean distance about the point and kept
 * while that lies in range. The outcome is converged once enough members or the top of the range
 * were reached; otherwise the continuation's own status decides between stagnation and its failure
 * row. Input checks return a bare message, while later failures return a family result with the
 * members gathered so far.
 */
#include "core/periodic/triangular_families.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "core/periodic/family_metric.hpp"
#include "core/periodic/outcome.hpp"
#include "core/periodic/planar_pal.hpp"

namespace orvik {

namespace {

// Every kind is seeded at this amplitude, whatever range is requested.
constexpr double SEED_AMPLITUDE_KM = 1000.0;
constexpr std::uint64_t Y_VX_VY[] = {1, 3, 4};
constexpr std::uint64_t Y_VX_VY_TIME[] = {1, 3, 4, 6};
constexpr std::uint64_t SEED_ITERATIONS = 150;
constexpr double CONTINUATION_STEP = 0.01;
constexpr std::uint64_t AMPLITUDE_SAMPLES = 400;
// Held as doubles so the orbit count can be clamped before it is converted to an integer.
constexpr double SHORTEST_CONTINUATION = 10.0;
constexpr double LONGEST_CONTINUATION = 400.0;

// Non-finite bounds are refused with the range message: an infinite maximum would make the
// continuation length meaningless and no member could ever reach the top.
bool valid_range(double min_amplitude_km, double max_amplitude_km) {
    return std::isfinite(min_amplitude_km) && std::isfinite(max_amplitude_km) && min_amplitude_km > 0.0 &&
           min_amplitude_km < max_amplitude_km;
}

}  // namespace

Result<std::pair<State6, double>, CorrectionFailure> triangular_linear_seed(const FamilyGenerationContext& context,
                                                                            std::uint8_t point, bool short_period,
                                                                            double amplitude_km) {
    if (point != 4 && point != 5)
        return fail(CorrectionFailure{"三角族平动点必须为 L4 或 L5", status::FAILED, cause::INVALID_INPUT});
    const double mu = context.mu;
    // Worked for μ = 0.01: d = 1 − 0.2673 = 0.7327, so √d ≈ 0.856; d ≤ 0 leaves no real mode and
    // is refused.
    const double d = 1.0 - 27.0 * mu * (1.0 - mu);
    if (d <= 0.0)
        return fail(CorrectionFailure{"质量参数超过 L4/L5 线性稳定范围", status::FAILED, cause::INVALID_INPUT});
    // With μ = 0.01 the short mode gives λ ≈ 1.856, ω ≈ 0.963 and period ≈ 6.52, and the long mode
    // gives λ ≈ 0.144, ω ≈ 0.268 and period ≈ 23.4.
    const double lambda = short_period ? 1.0 + std::sqrt(d) : 1.0 - std::sqrt(d);
    const double omega = std::sqrt(lambda / 2.0);
    const double k = point == 4 ? 1.299038105676658 : -1.299038105676658;
    const double u = k * (1.0 - 2.0 * mu);
    const double delta = 2.0 * lambda + u * u;
    const double a = (0.75 + lambda / 2.0) * u / delta;
    const double b = -omega * (1.5 + lambda) / delta;
    // m scales the direction (1, a, b) so that its length is the amplitude in nondimensional
    // units.
    const double m = (amplitude_km / context.characteristic_length_km) / std::sqrt(1.0 + a * a + b * b);
    const double y_l = point == 4 ? L45_Y : -L45_Y;
    // The point's x is 0.5 − μ for primaries at −μ and 1 − μ; the seed is displaced by −m in x and
    // a·m in y, and starts with only vy nonzero.
    const State6 state = {0.5 - mu - m, y_l + a * m, 0.0, 0.0, -m * omega * b, 0.0};
    return std::pair{state, 2.0 * std::numbers::pi / omega};
}

std::uint64_t triangular_continuation_length(const std::string& kind, double max_amplitude_km,
                                             double match_tolerance_km, std::uint64_t n_orbits) {
    // Example: "spo", max 20000 km, tolerance 50 km, n_orbits 5 gives ceil(20050/2000) = 11, so
    // by_range = 19, twice = 10, and the result is min(400, max(10, 10, 19)) = 19.
    const double divisor = kind == "spo" ? 2000.0 : 3000.0;
    // Kept in double and clamped before the conversion: a huge or NaN quotient counts as 400 or 0.
    double orbits = std::ceil((max_amplitude_km + match_tolerance_km) / divisor);
    orbits = std::isnan(orbits) ? 0.0 : std::clamp(orbits, 0.0, LONGEST_CONTINUATION);
    // Saturates instead of wrapping when doubling n_orbits would overflow.
    const std::uint64_t twice = n_orbits > UINT64_MAX / 2 ? UINT64_MAX : 2 * n_orbits;
    const std::uint64_t by_range = static_cast<std::uint64_t>(orbits) + 8;
    const std::uint64_t longest = static_cast<std::uint64_t>(LONGEST_CONTINUATION);
    return std::min(longest, std::max({static_cast<std::uint64_t>(SHORTEST_CONTINUATION), twice, by_range}));
}

Result<FamilyResult> generate_triangular_family(const FamilyGenerationContext& context, const std::string& kind,
                                                std::uint8_t point, double min_amplitude_km,
                                                double max_amplitude_km, std::uint64_t n_orbits,
                                                const std::string& continuation_direction,
                                                double match_tolerance_km) {
    if (kind != "spo" && kind != "lpo" && kind != "horseshoe") return fail("未知三角轨道族 " + kind);
    if (point != 4 && point != 5) return fail("SPO/LPO/Horseshoe 平动点必须为 L4 或 L5");
    if (n_orbits == 0) return fail("n_orbits 必须大于 0");
    if (!valid_range(min_amplitude_km, max_amplitude_km))
        return fail("振幅范围必须满足 0 < min_amplitude_km < max_amplitude_km");
    if (continuation_direction != "increase-x0" && continuation_direction != "decrease-x0")
        return fail("continuation_direction 必须为 increase-x0 或 decrease-x0");
    if (!(std::isfinite(match_tolerance_km) && match_tolerance_km > 0.0)) return fail("match_tolerance_km 必须为正数");

    // Wraps a correction or measurement failure into a family result that keeps the given members.
    auto failed = [&](std::vector<FamilyMember> members, const CorrectionFailure& failure) {
        return family_result_with_outcome(kind, "periodic", n_orbits, std::move(members), failure.status,
                                          failure.cause, failure.message);
    };
    // Only "spo" takes the short-period mode; "lpo" and "horseshoe" start from the same
    // long-period seed.
    auto seed = triangular_linear_seed(context, point, kind == "spo", SEED_AMPLITUDE_KM);
    if (!seed) return failed({}, seed.error());
    auto corrected = correct_periodic_orbit(context, seed->first, seed->second, Y_VX_VY, Y_VX_VY_TIME, true, false,
                                            SEED_ITERATIONS);
    if (!corrected) return failed({}, corrected.error());

    const std::uint64_t length = triangular_continuation_length(kind, max_amplitude_km, match_tolerance_km, n_orbits);
    // Fixed Newton tolerance 1e-9 and at most 16 iterations per member; step limits and integrator
    // tolerances come from the context.
    const PlanarPalOptions options{context.max_step, 1e-9, 16, context.rtol, context.atol};
    const PlanarPalRustResult pal = planar_full_period_pal(context.mu, corrected->state, corrected->period, length,
                                                           CONTINUATION_STEP, continuation_direction, options);

    const double L = context.characteristic_length_km;
    std::vector<FamilyMember> members;
    bool reached_top = false;
    for (std::size_t i = 0; i < pal.states.size(); ++i) {
        const State6& state = pal.states[i];
        // A measurement failure ends the whole family, returning the members kept before it.
        auto range = measure_family_metric(context, state, pal.periods[i], "l45-distance", point, AMPLITUDE_SAMPLES);
        if (!range) return failed(std::move(members), range.error());
        const double amplitude = (range->first + range->second) / 2.0 * L;
        // Set even for orbits beyond the maximum, which are not stored, so overshooting the range
        // still counts as reaching its top.
        if (amplitude >= max_amplitude_km - match_tolerance_km) reached_top = true;
        // Orbits below the minimum are skipped without stopping the loop, and no more than
        // n_orbits are kept.
        if (min_amplitude_km <= amplitude && amplitude <= max_amplitude_km && members.size() < n_orbits) {
            FamilyMember member = new_family_member(state, pal.periods[i], pal.closure_errors[i], pal.jacobi_drifts[i]);
            member.amplitude_km = amplitude;
            member.newton_iterations = pal.newton_iterations[i];
            member.tangent_system_rank = pal.tangent_system_ranks[i];
            member.tangent_system_condition = pal.tangent_system_conditions[i];
            member.augmented_system_rank = pal.augmented_system_ranks[i];
            member.augmented_system_condition = pal.augmented_system_conditions[i];
            member.step_size = pal.step_sizes[i];
            members.push_back(std::move(member));
        }
    }

    // An empty list is never converged, even when the top was reached.
    if (!members.empty() && (members.size() == n_orbits || reached_top))
        return converged_family_result(kind, "periodic", n_orbits, std::move(members));
    // The continuation ran all its steps without error, but the kept orbits neither filled
    // n_orbits nor reached the top.
    if (pal.status == status::CONVERGED)
        return family_result_with_outcome(kind, "periodic", n_orbits, std::move(members), status::STAGNATED,
                                          cause::STAGNATION_DETECTED,
                                          "单次 PAL 的 " + std::to_string(length) + " 步预算未覆盖完整请求范围");
    // Any other ending takes the continuation's own status and cause, normalised, with its message
    // appended.
    const auto [status_text, cause_text] = normalize_status_cause(pal.status, pal.cause);
    return family_result_with_outcome(kind, "periodic", n_orbits, std::move(members), status_text, cause_text,
                                      "PAL 链提前终止：" + pal.message);
}

}  // namespace orvik
