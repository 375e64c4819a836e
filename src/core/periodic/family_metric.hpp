// Geometric metrics of a sampled orbit, folded to their minimum and maximum while the propagation
// records, so no trajectory is kept.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/restricted/variational_state.hpp"
#include "core/support/result.hpp"

namespace orvik {

enum class FamilyMetric { MoonDistance, ZAmplitude, L45Distance };

// "moon-distance", "z-amplitude" or "l45-distance"; anything else is absent.
std::optional<FamilyMetric> family_metric_named(const std::string& name);

// The recording policy: min starts at +inf, max at 0, and a NaN value replaces neither.
struct MetricFold {
    std::optional<FamilyMetric> metric;  // absent: nothing is measured
    double mu;
    double y_l45;  // +√3/2 (L4) or −√3/2 (L5)
    double minimum = std::numeric_limits<double>::infinity();
    double maximum = 0.0;

    double value_at(FamilyMetric kind, std::span<const double, 6> s) const {
        if (kind == FamilyMetric::ZAmplitude) return std::abs(s[2]);
        const double dx = s[0] - (kind == FamilyMetric::MoonDistance ? 1.0 - mu : 0.5 - mu);
        if (kind == FamilyMetric::MoonDistance) return std::sqrt(dx * dx + s[1] * s[1] + s[2] * s[2]);
        const double dy = s[1] - y_l45;
        return std::sqrt(dx * dx + dy * dy);
    }

    void operator()(double, double, std::span<const double, 6> s) {
        if (!metric) return;
        const double value = value_at(*metric, s);
        if (value < minimum) minimum = value;
        if (value > maximum) maximum = value;
    }
};

inline constexpr double L45_Y = 0.8660254037844386;  // √3/2

// One period of the orbit sampled at `sample_count` (≥ 2) uniform times, with its own checks:
// period and tolerances positive, at most 1,000,000 samples, l45-distance only about point 4 or 5,
// max_step 0.01 when absent. The metric and point are examined after the propagation.
Result<std::pair<double, double>> orbit_family_metric(double mu, const std::string& metric, std::uint8_t point,
                                                      const State6& initial_state, double period, double rtol,
                                                      double atol, std::optional<double> max_step,
                                                      std::uint64_t sample_count);

}  // namespace orvik
