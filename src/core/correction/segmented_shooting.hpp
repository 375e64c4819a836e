// Segmented shooting: the patch points are cut into groups of a few whole revolutions, each group
// is corrected by multiple shooting, then neighbouring corrected segments are joined two by two and
// corrected again, layer after layer, until one segment spans the trajectory. A correction that
// does not converge ends the run after its layer, as a result; a correction error ends it at once.
//
// The driver is a template over the corrector, (times, states) → Result<MultipleShootingRustResult>,
// so that the layering can be exercised with a corrector that replays chosen outcomes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/correction/multiple_shooting.hpp"
#include "core/correction/shooting_results.hpp"
#include "core/forces/compiled_force.hpp"
#include "core/support/format.hpp"
#include "core/support/parallel.hpp"
#include "core/support/result.hpp"
#include "core/support/stderr_line.hpp"

namespace orvik {

struct SegmentedShootingSettings {
    std::uint64_t revs_per_group = 3;
    std::uint64_t per_rev = 12;
    bool var_time = false;
    std::uint64_t max_iter_per_segment = 50;
    double tolerance = 1e-8;
    double rtol = 1e-10;
    double vel_weight = 1.0;
    bool verbose = false;
    RkMethod method = RkMethod::PD78;
    bool parallel = true;  // layers and the corrections' own jobs; the caller reads ORVIK_MS_PARALLEL
};

struct PatchPoints {
    std::vector<double> t;
    std::vector<forces::State6> x;
};

namespace segmented {

// The node ranges [first, last] of the first layer: R = ⌊N / per_rev⌋ whole revolutions, groups of
// revs_per_group of them sharing their boundary nodes, nodes past R·per_rev dropped, a one-node last
// group left out (it is the group before's last node); none when N < per_rev. per_rev and
// revs_per_group are positive.
std::vector<std::pair<std::size_t, std::size_t>> partition(std::size_t n_nodes, std::uint64_t per_rev,
                                                           std::uint64_t revs_per_group);

// The refusals of a request whose basic checks pass: fewer nodes than one revolution, or more
// unknowns than the final merge can take. For the bindings to raise before the run.
Result<void> check_request(std::size_t n_times, const SegmentedShootingSettings& settings);

// The checks before any work, in order, and the groups they leave.
Result<std::vector<std::pair<std::size_t, std::size_t>>> checked_groups(std::size_t n_times, std::size_t n_states,
                                                                        const SegmentedShootingSettings& settings);

SegmentedShootingResult build_segmented_shooting_result(std::vector<double> t_patch,
                                                        std::vector<forces::State6> state_patch,
                                                        std::uint64_t total_iterations, double worst_residual,
                                                        std::vector<double> stage_residuals, std::uint64_t n_segments,
                                                        std::uint8_t row, const std::string* failure);

}  // namespace segmented

template <class Correct>
Result<SegmentedShootingResult> segmented_shooting_run(std::span<const double> t_patch,
                                                       std::span<const forces::State6> state_patch,
                                                       const SegmentedShootingSettings& settings,
                                                       const Correct& correct) {
    auto groups = segmented::checked_groups(t_patch.size(), state_patch.size(), settings);
    if (!groups) return fail(std::move(groups.error()));
    const std::size_t n_groups = groups->size();
    auto verbose_line = [&](const std::string& line) {
        if (settings.verbose) write_stderr_line(line);
    };

    std::vector<PatchPoints> layer(n_groups);
    for (std::size_t k = 0; k < n_groups; ++k) {
        const auto [first, last] = (*groups)[k];
        layer[k].t.assign(t_patch.begin() + first, t_patch.begin() + last + 1);
        layer[k].x.assign(state_patch.begin() + first, state_patch.begin() + last + 1);
    }
    verbose_line(fill("分段打靶拼接：{} 段，每段 {} 圈（{} 节点/圈）",
                      {std::to_string(n_groups), std::to_string(settings.revs_per_group),
                       std::to_string(settings.per_rev)}));

    std::uint64_t total_iterations = 0;
    std::vector<double> stage_residuals;
    double worst = 0.0;
    std::string failure;
    bool failed = false;
    std::uint8_t row = SHOOTING_CONVERGED;
    std::uint32_t stage = 1;

    // Corrects every segment of `pending` (all before any result is read), then collects in index
    // order into `out`; an error ends the run.
    auto run_layer = [&](std::vector<PatchPoints>& pending, bool merged, std::vector<PatchPoints>& out) -> Result<void> {
        auto results = map_indexed(pending.size(), settings.parallel, [&](std::size_t k) {
            const PatchPoints& seg = pending[k];
            if (merged)
                verbose_line(fill("  合并层 {} 段 {}: {} 节点",
                                  {std::to_string(stage), std::to_string(k + 1), std::to_string(seg.t.size())}));
            else
                verbose_line(fill("  修正段 {}/{}: {} 点", {std::to_string(k + 1), std::to_string(pending.size()),
                                                            std::to_string(seg.t.size())}));
            return correct(std::span<const double>(seg.t), std::span<const forces::State6>(seg.x));
        });
        out.clear();
        for (std::size_t k = 0; k < results.size(); ++k) {
            auto& result = results[k];
            if (!result) return fail(std::move(result.error()));
            total_iterations += result->iterations;
            stage_residuals.push_back(result->max_residual);
            // A NaN residual is reported, not passed over (std::fmax would skip it).
            worst = std::isnan(worst) || std::isnan(result->max_residual) ? std::numeric_limits<double>::quiet_NaN()
                                                                           : std::fmax(worst, result->max_residual);
            out.push_back({std::move(result->t_patch), std::move(result->state_patch)});
            if (result->outcome_row != SHOOTING_CONVERGED) {
                row = result->outcome_row;
                if (!failed)
                    failure = merged ? fill("分层合并第 {} 层段 {} 未收敛", {std::to_string(stage), std::to_string(k + 1)})
                                     : fill("分段打靶段 {} 未收敛", {std::to_string(k + 1)});
                failed = true;
            }
        }
        return {};
    };

    std::vector<PatchPoints> corrected;
    if (auto ok = run_layer(layer, false, corrected); !ok) return fail(std::move(ok.error()));
    layer = std::move(corrected);
    while (!failed && layer.size() >= 2) {
        const std::size_t m = layer.size();
        verbose_line(fill("合并阶段 {}: {} 段 -> {} 段",
                          {std::to_string(stage), std::to_string(m), std::to_string(m - m / 2)}));
        std::vector<PatchPoints> joined(m / 2);
        for (std::size_t k = 0; k < m / 2; ++k) {
            joined[k] = layer[2 * k];
            const PatchPoints& next = layer[2 * k + 1];
            joined[k].t.insert(joined[k].t.end(), next.t.begin() + 1, next.t.end());
            joined[k].x.insert(joined[k].x.end(), next.x.begin() + 1, next.x.end());
        }
        if (auto ok = run_layer(joined, true, corrected); !ok) return fail(std::move(ok.error()));
        if (m % 2 == 1) corrected.push_back(std::move(layer.back()));
        layer = std::move(corrected);
        ++stage;
    }

    PatchPoints stitched;
    for (std::size_t k = 0; k < layer.size(); ++k) {
        const std::size_t skip = k == 0 ? 0 : 1;
        stitched.t.insert(stitched.t.end(), layer[k].t.begin() + skip, layer[k].t.end());
        stitched.x.insert(stitched.x.end(), layer[k].x.begin() + skip, layer[k].x.end());
    }
    return segmented::build_segmented_shooting_result(std::move(stitched.t), std::move(stitched.x), total_iterations,
                                                      worst, std::move(stage_residuals), n_groups, row,
                                                      failed ? &failure : nullptr);
}

Result<SegmentedShootingResult> segmented_shooting_correct(std::span<const forces::CompiledForce> forces,
                                                           std::string_view observer, std::span<const double> t_patch,
                                                           std::span<const forces::State6> state_patch,
                                                           const SegmentedShootingSettings& settings);

}  // namespace orvik
