/*
 * Generates Earth-Moon near-rectilinear halo orbits about L1 or L2. An NrhoWalk collects members
 * whose minimum distance to the Moon over one period is within a cap. The L1 branch does
 * pseudo-arclength continuation on (x, z, vy, half period), starting from a small corrected halo.
 * Each plausible prediction is corrected again with correct_halo_member. The L2 branch starts from
 * a built-in seed and repeatedly steps x0 inward, correcting each guess with symmetric
 * constraints. Both branches stop when n_orbits members are held, when the perilune distance
 * reaches the stop height, or when a step budget runs out.
 */
#include "core/periodic/nrho_family.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "core/periodic/collinear_families.hpp"
#include "core/periodic/outcome.hpp"
#include "core/periodic/xz_continuation.hpp"
#include "core/support/format.hpp"

namespace orvik {

namespace {

// Samples per period used by nrho_moon_distance for the perilune search.
constexpr std::uint64_t PERILUNE_SAMPLES = 1000;
// Height above the surface; generate_nrho_family adds the secondary radius, so the comparison in
// below_stop_height is against a centre distance.
constexpr double STOP_HEIGHT_KM = 500.0;
// Counts every Newton attempt, failed ones included, in both walks.
constexpr std::uint64_t STEP_LIMIT = 600;

constexpr double L1_SEED_Z0 = 0.001;
constexpr double L1_FIRST_STEP = 0.0045;
constexpr double L1_SMALLEST_STEP = 1e-5;

constexpr double L2_SEED_X = 1.128103754424342;
constexpr double L2_SEED_Z = 0.17883236940616654;
constexpr double L2_SEED_VY = -0.22553424464298827;
constexpr double L2_SEED_PERIOD = 2.9899387540796956;
constexpr double L2_X_STEP = 0.005;
// Index lists handed to correct_periodic_orbit. Within a State6, 1, 3 and 5 are y, vx and vz, and
// 2 and 4 are z and vy.
constexpr std::uint64_t Y_VX_VZ[] = {1, 3, 5};
constexpr std::uint64_t Z_VY_TIME[] = {2, 4, 6};

// The half-period orbits an L1 candidate may be: away from both primaries and from the planar
// family, and not yet a long-period false solution.
bool plausible_l1(const XzVector& x) {
    // XzVector layout is (x, z, vy, half period). For example, a half period of 1.6 exceeds π/2 ≈
    // 1.5708 and is rejected, as is |z| = 0.0005.
    return x[0] > 0.75 && x[0] < 1.05 && std::abs(x[1]) > 0.001 && std::abs(x[1]) < 0.55 && x[3] > 0.35 &&
           x[3] < std::numbers::pi / 2.0;
}

// Shared by one walk. end and converged move members out, so the walk must not be used again after
// either is called.
struct NrhoWalk {
    const FamilyGenerationContext& context;
    std::uint64_t n_orbits;
    // Compared directly with the nondimensional minimum distance r_min returned by
    // nrho_moon_distance.
    double cap;        // perilune distance, nondimensional
    double stop_km;    // perilune distance in km that ends a walk
    std::vector<FamilyMember> members;

    FamilyResult end(const char* status_text, const char* cause_text, std::string message) {
        return family_result_with_outcome("nrho", "periodic", n_orbits, std::move(members), status_text, cause_text,
                                          std::move(message));
    }
    FamilyResult end(CorrectionFailure failure) {
        return end(failure.status, failure.cause, std::move(failure.message));
    }
    FamilyResult converged() { return converged_family_result("nrho", "periodic", n_orbits, std::move(members)); }

    void add(const State6& state, const CorrectedOrbit& orbit, double r_min) {
        FamilyMember member = new_family_member(state, orbit.period, orbit.closure_error, std::nullopt);
        // Height is the dimensional centre distance minus the secondary radius.
        member.perilune_height_km = r_min * context.characteristic_length_km - context.secondary_radius_km;
        members.push_back(std::move(member));
    }
    // Inclusive: a perilune exactly at the stop distance ends the walk.
    bool below_stop_height(double r_min) const { return r_min * context.characteristic_length_km <= stop_km; }
};

FamilyResult nrho_l1(NrhoWalk& walk, bool south) {
    const auto& context = walk.context;
    const double max_step = context.max_step.value_or(0.01);
    auto seed = correct_halo_member(context, L1_SEED_Z0, 1, std::nullopt);
    if (!seed) return walk.end(std::move(seed.error()));
    // The continuation vector is built from the seed's x, z and vy at state indices 0, 2 and 4,
    // plus half the period.
    XzVector x = {seed->state[0], seed->state[2], seed->state[4], seed->period / 2.0};
    State6 sv0 = seed->state;
    auto first = compute_F_and_dF_symmetric_xz_plane(context.mu, x, sv0, context.rtol, context.atol, max_step);
    if (!first) return walk.end(status::FAILED, cause::INTEGRATION_FAILED, std::move(first.error()));
    XzVector t = first->tangent;
    // t[1] is the z component, so the first step moves toward larger out-of-plane amplitude.
    if (t[1] < 0.0)
        for (double& v : t) v = -v;

    double ds = L1_FIRST_STEP;
    for (std::uint64_t steps = 0; steps < STEP_LIMIT;) {
        XzVector predicted;
        // Linear predictor along the unit tangent; the Newton step then pulls it back onto the
        // family.
        for (std::size_t k = 0; k < 4; ++k) predicted[k] = x[k] + ds * t[k];
        auto step = pal_newton_step(context.mu, predicted, x, sv0, t, ds, 1e-6, 100, context.rtol, context.atol,
                                    max_step);
        if (!step) return walk.end(status::FAILED, cause::INTEGRATION_FAILED, std::move(step.error()));
        ++steps;

        std::optional<Result<CorrectedOrbit, CorrectionFailure>> orbit;
        // A singular step or an implausible result is treated exactly like a failed correction: no
        // member, and a smaller step.
        if (!step->singular && plausible_l1(step->x_new)) {
            const XzVector& c = step->x_new;
            // The Newton point becomes a full-period guess; its closure error starts at infinity
            // because it has not been propagated.
            const CorrectedOrbit guess{{c[0], 0.0, c[1], 0.0, c[2], 0.0}, 2.0 * c[3],
                                       std::numeric_limits<double>::infinity()};
            orbit = correct_halo_member(context, c[1], 1, guess);
        }
        if (!orbit || !*orbit) {
            // From 0.0045, eight halvings give about 1.76e-5, which is still allowed. The ninth
            // gives about 8.8e-6, below 1e-5, and ends the walk. These halvings accumulate over
            // the whole walk.
            ds = ds / 2.0;  // never restored
            if (ds < L1_SMALLEST_STEP) break;
            continue;
        }

        const CorrectedOrbit& corrected = **orbit;
        // The next continuation point comes from the halo re-correction, not from the Newton
        // result, so the walk follows corrected orbits.
        const XzVector x_next = {corrected.state[0], corrected.state[2], corrected.state[4], corrected.period / 2.0};
        auto next = compute_F_and_dF_symmetric_xz_plane(context.mu, x_next, corrected.state, context.rtol,
                                                        context.atol, max_step);
        if (!next) return walk.end(status::FAILED, cause::INTEGRATION_FAILED, std::move(next.error()));
        XzVector t_next = next->tangent;
        // Flips the new tangent when it points against the previous one, which keeps the walk
        // moving in one direction.
        if (t_next[0] * t[0] + t_next[1] * t[1] + t_next[2] * t[2] + t_next[3] * t[3] < 0.0)
            for (double& v : t_next) v = -v;

        auto distance = nrho_moon_distance(context, corrected);
        if (!distance) return walk.end(std::move(distance.error()));
        const double r_min = distance->first;
        // Orbits above the cap are not stored, but they still advance the walk.
        if (r_min <= walk.cap) {
            State6 stored = corrected.state;
            // The continuation stays northern; a southern member is its mirror image.
            if (south) {
                stored[2] = -stored[2];
                stored[5] = -stored[5];
            }
            walk.add(stored, corrected, r_min);
            if (walk.members.size() >= walk.n_orbits) return walk.converged();
        }
        // Checked whether or not the member was stored, so a perilune that drops to the stop
        // distance ends the walk even above the cap.
        if (walk.below_stop_height(r_min)) break;
        x = x_next;
        sv0 = corrected.state;
        t = t_next;
    }
    // Reached after a break or when STEP_LIMIT runs out. Any members already collected are
    // returned with this stagnated outcome.
    return walk.end(status::STAGNATED, cause::STAGNATION_DETECTED,
                    "L1 NRHO 伪弧长延拓未在步数或步长预算内生成全部请求成员");
}

FamilyResult nrho_l2(NrhoWalk& walk, double sign, double perilune_height_max_km) {
    const auto& context = walk.context;
    // sign = −1 mirrors the seed's z for the southern family; the stored states come directly from
    // this signed seed.
    const State6 seed_state = {L2_SEED_X, 0.0, sign * L2_SEED_Z, 0.0, L2_SEED_VY, 0.0};
    // The seed is not corrected; one propagation only measures its closure error.
    auto closure = propagate_one_period(context, seed_state, L2_SEED_PERIOD);
    if (!closure) return walk.end(status::FAILED, cause::INTEGRATION_FAILED, std::move(closure.error()));
    CorrectedOrbit previous{seed_state, L2_SEED_PERIOD, *closure};
    auto seed_distance = nrho_moon_distance(context, previous);
    if (!seed_distance) return walk.end(std::move(seed_distance.error()));
    if (seed_distance->first <= walk.cap) walk.add(previous.state, previous, seed_distance->first);

    for (std::uint64_t steps = 0; walk.members.size() < walk.n_orbits && steps < STEP_LIMIT; ++steps) {
        // x0 is walked by an accumulated decrement.
        const State6 seed = {previous.state[0] - L2_X_STEP, 0.0, previous.state[2], 0.0, previous.state[4], 0.0};
        // Each correction starts from the previous corrected orbit's half period, with x0 moved
        // 0.005 toward the primary.
        auto orbit = correct_periodic_orbit(context, seed, previous.period / 2.0, Y_VX_VZ, Z_VY_TIME, false, true,
                                            150);
        // A failed correction ends the walk and keeps the members gathered so far under that
        // failure's status.
        if (!orbit) return walk.end(std::move(orbit.error()));
        auto distance = nrho_moon_distance(context, *orbit);
        if (!distance) return walk.end(std::move(distance.error()));
        previous = *orbit;
        if (distance->first <= walk.cap) walk.add(previous.state, previous, distance->first);
        if (walk.below_stop_height(distance->first)) break;
    }
    // Any stored member counts as converged here, even if fewer than n_orbits were found.
    if (!walk.members.empty()) return walk.converged();
    return walk.end(status::INFEASIBLE, cause::CONSTRAINT_VIOLATION,
                    "NRHO(L2) 未到达 " + fmt_fixed(perilune_height_max_km, 0) + " km 近月点高度上限内的成员");
}

}  // namespace

Result<std::pair<double, double>, CorrectionFailure> nrho_moon_distance(const FamilyGenerationContext& context,
                                                                       const CorrectedOrbit& orbit) {
    // Point 0 is passed because moon-distance does not use the libration point.
    return measure_family_metric(context, orbit.state, orbit.period, "moon-distance", 0, PERILUNE_SAMPLES);
}

Result<FamilyResult> generate_nrho_family(const FamilyGenerationContext& context, std::uint8_t point,
                                          std::uint8_t north_south, double perilune_height_max_km,
                                          std::uint64_t n_orbits) {
    if (point != 1 && point != 2) return fail("NRHO 平动点必须为 L1 或 L2");
    if (!is_de421_earth_moon(context.mu)) return fail("NRHO 族当前只支持 DE421 地月 CR3BP 标定上下文");
    if (north_south != 1 && north_south != 2) return fail("NRHO north_south 必须为 1 或 2");
    if (perilune_height_max_km <= 0.0 || n_orbits == 0) return fail("NRHO 高度必须为正数且 n_orbits 必须大于 0");

    const double radius = context.secondary_radius_km;
    // Example: a 1000 km cap, a 1700 km radius and a 385000 km length give cap = 2700/385000 ≈
    // 0.0070, and a stop distance of 500 + 1700 = 2200 km.
    NrhoWalk walk{context, n_orbits, (perilune_height_max_km + radius) / context.characteristic_length_km,
                  STOP_HEIGHT_KM + radius, {}};
    // north_south 2 selects the southern family on both branches; 1 selects the northern one.
    if (point == 1) return nrho_l1(walk, north_south == 2);
    return nrho_l2(walk, north_south == 2 ? -1.0 : 1.0, perilune_height_max_km);
}

}  // namespace orvik
