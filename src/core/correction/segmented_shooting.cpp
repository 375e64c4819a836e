/*
 * Builds the first layer of segmented shooting and the checks before it, and binds the
 * multiple-shooting corrector into the templated layer driver. partition cuts the patch points
 * into revolution groups that share boundary nodes. checked_groups applies the refusals in order
 * before the groups are used. build_segmented_shooting_result turns the driver's totals and
 * outcome row into the reported result.
 */
#include "core/correction/segmented_shooting.hpp"

namespace orvik {

namespace segmented {

std::vector<std::pair<std::size_t, std::size_t>> partition(std::size_t n_nodes, std::uint64_t per_rev,
                                                           std::uint64_t revs_per_group) {
    std::vector<std::pair<std::size_t, std::size_t>> groups;
    if (n_nodes < per_rev) return groups;
    const std::uint64_t revs = n_nodes / per_rev;
    // Example: 40 nodes, per_rev 12, revs_per_group 2 give revs = 3 and the groups [0, 24] and
    // [24, 36]; nodes 37 to 39 are dropped. s stays below revs, so revs − s never wraps.
    for (std::uint64_t s = 0;;) {
        // s + revs_per_group compared without forming it: revs_per_group may be near 2^64.
        const bool last = revs_per_group >= revs - s;
        const std::uint64_t e = last ? revs : s + revs_per_group;
        // The min keeps the last group inside the nodes when N is a whole number of revolutions,
        // where e·per_rev would be node N, one past the end.
        const std::size_t first = s * per_rev, end = std::min<std::uint64_t>(e * per_rev, n_nodes - 1);
        // A lone last node (per_rev = 1 only) cannot be corrected and already ends the group before.
        if (first < end || groups.empty()) groups.emplace_back(first, end);
        if (last) break;
        s = e;
    }
    return groups;
}

Result<void> check_request(std::size_t n_times, const SegmentedShootingSettings& settings) {
    // Invalid basic settings pass here, so that checked_groups reports them with its own messages.
    if (n_times < 2 || settings.per_rev == 0 || settings.revs_per_group == 0) return {};
    // Otherwise nothing would be corrected, and an empty result would read as converged.
    if (n_times < settings.per_rev)
        return fail(fill("need at least per_rev = {} patch points for one revolution, got {}",
                         {std::to_string(settings.per_rev), std::to_string(n_times)}));
    // The last merge corrects every grouped node at once.
    const std::size_t n_grouped = std::min<std::uint64_t>(n_times / settings.per_rev * settings.per_rev, n_times - 1) + 1;
    return check_shooting_size(n_grouped, n_grouped, settings.var_time);
}

Result<std::vector<std::pair<std::size_t, std::size_t>>> checked_groups(std::size_t n_times, std::size_t n_states,
                                                                        const SegmentedShootingSettings& settings) {
    if (n_times < 2) return fail("need at least 2 patch points");
    if (settings.per_rev == 0) return fail("per_rev must be > 0");
    // With 0 the partition would never advance.
    if (settings.revs_per_group == 0) return fail("revs_per_group must be > 0");
    if (auto ok = check_request(n_times, settings); !ok) return fail(std::move(ok.error()));
    // groups is non-empty because check_request has refused fewer nodes than per_rev, so back()
    // below is valid.
    auto groups = partition(n_times, settings.per_rev, settings.revs_per_group);
    const std::size_t n_grouped = groups.back().second + 1;
    // Rows past the last grouped node are never read; fewer rows than that cannot be corrected.
    if (n_states < n_grouped)
        return fail(fill("state_patch length {} != t_patch length {}",
                         {std::to_string(n_states), std::to_string(n_times)}));
    return groups;
}

SegmentedShootingResult build_segmented_shooting_result(std::vector<double> t_patch,
                                                        std::vector<forces::State6> state_patch,
                                                        std::uint64_t total_iterations, double worst_residual,
                                                        std::vector<double> stage_residuals, std::uint64_t n_segments,
                                                        std::uint8_t row, const std::string* failure) {
    SegmentedShootingResult out;
    out.t_patch = std::move(t_patch);
    out.state_patch = std::move(state_patch);
    // The outcome row indexes SHOOTING_STATUS for status, cause and default message; a failure
    // text replaces the message and carries the worst residual to three decimals.
    out.status = SHOOTING_STATUS[row].status;
    out.cause = SHOOTING_STATUS[row].cause;
    out.message = failure ? fill("{}（残差 {}）", {*failure, fmt_fixed(worst_residual, 3)})
                          : std::string(SHOOTING_STATUS[row].message);
    out.total_iterations = total_iterations;
    out.max_residual = worst_residual;
    out.stage_residuals = std::move(stage_residuals);
    out.n_segments = n_segments;
    return out;
}

}  // namespace segmented

Result<SegmentedShootingResult> segmented_shooting_correct(std::span<const forces::CompiledForce> forces,
                                                           std::string_view observer, std::span<const double> t_patch,
                                                           std::span<const forces::State6> state_patch,
                                                           const SegmentedShootingSettings& settings) {
    // Fixed-node settings and max_step stay at their defaults, so no node of any segment is fixed;
    // the iteration limit applies to each correction separately.
    MultipleShootingSettings each;
    each.var_time = settings.var_time;
    each.max_iter = settings.max_iter_per_segment;
    each.tolerance = settings.tolerance;
    each.rtol = settings.rtol;
    each.vel_weight = settings.vel_weight;
    each.verbose = settings.verbose;
    each.method = settings.method;
    each.parallel = settings.parallel;
    // The corrector lambda holds forces, observer and each by reference; all of them outlive the
    // run, which returns before this function does.
    return segmented_shooting_run(t_patch, state_patch, settings,
                                  [&](std::span<const double> t, std::span<const forces::State6> x) {
                                      return multiple_shooting_correct(forces, observer, t, x, each);
                                  });
}

}  // namespace orvik
