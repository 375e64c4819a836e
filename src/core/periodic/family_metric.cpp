/*
 * Reduces one sampled period of a CR3BP orbit to the smallest and largest value of a named
 * geometric metric. orbit_family_metric checks its inputs and builds a uniform time grid. It then
 * runs propagate_cr3bp with a MetricFold as the per-sample callback, so each recorded state
 * updates the running minimum and maximum in place. The metric name and libration point are judged
 * only after the run, using what the fold holds.
 */
#include "core/periodic/family_metric.hpp"

#include <vector>

#include "core/periodic/uniform_grid.hpp"
#include "core/restricted/cr3bp_propagation.hpp"

namespace orvik {

// Names are matched exactly and case-sensitively, so "Moon-Distance" or a trailing space gives
// nullopt.
std::optional<FamilyMetric> family_metric_named(const std::string& name) {
    if (name == "moon-distance") return FamilyMetric::MoonDistance;
    if (name == "z-amplitude") return FamilyMetric::ZAmplitude;
    if (name == "l45-distance") return FamilyMetric::L45Distance;
    return std::nullopt;
}

Result<std::pair<double, double>> orbit_family_metric(double mu, const std::string& metric, std::uint8_t point,
                                                      const State6& initial_state, double period, double rtol,
                                                      double atol, std::optional<double> max_step,
                                                      std::uint64_t sample_count) {
    if (!(std::isfinite(period) && period > 0.0)) return fail("period 必须为正数");
    if (!(std::isfinite(rtol) && rtol > 0.0 && std::isfinite(atol) && atol > 0.0)) return fail("rtol/atol 必须为正数");
    if (sample_count < 2) return fail("sample_count 必须至少为 2");
    if (sample_count > 1'000'000) return fail("sample_count 不能超过 1000000");

    std::vector<double> grid(sample_count);
    fill_uniform_grid(grid, period);
    // An unknown name leaves fold.metric empty, so the propagation still runs but records nothing.
    // Any point other than 4 selects −√3/2, which matters only if the metric is l45-distance, and
    // that case is rejected below.
    MetricFold fold{family_metric_named(metric), mu, point == 4 ? L45_Y : -L45_Y};
    auto run = propagate_cr3bp(mu, 0.0, period, grid, initial_state, rtol, atol, max_step.value_or(0.01), 500000,
                               fold);
    // A propagation failure wins over a bad metric or point, because those are checked only after
    // this line.
    if (!run) return fail(std::move(run.error().message));
    if (fold.metric == FamilyMetric::L45Distance && point != 4 && point != 5)
        return fail("l45-distance 的 point 必须为 4 或 5");
    if (!fold.metric) return fail("未知族度量 " + metric);
    // With no recorded samples this would be (+inf, 0), the fold's starting values.
    return std::pair{fold.minimum, fold.maximum};
}

}  // namespace orvik
