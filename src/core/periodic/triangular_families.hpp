// The planar families about the triangular points L4 and L5: "spo" from the short-period linear
// mode, "lpo" and "horseshoe" from the long-period one, each grown by one planar full-period
// continuation and kept where its amplitude about the point lies in the requested range.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/periodic/family.hpp"

namespace orvik {

// A linearised orbit of the given amplitude about L4 (point 4) or L5 with its period guess 2π/ω.
Result<std::pair<State6, double>, CorrectionFailure> triangular_linear_seed(const FamilyGenerationContext& context,
                                                                            std::uint8_t point, bool short_period,
                                                                            double amplitude_km);

// Orbits the continuation runs for: enough to cover max + tolerance at 2000 km ("spo") or
// 3000 km per orbit, plus 8, and at least 10 and 2·n_orbits, never more than 400.
std::uint64_t triangular_continuation_length(const std::string& kind, double max_amplitude_km,
                                             double match_tolerance_km, std::uint64_t n_orbits);

Result<FamilyResult> generate_triangular_family(const FamilyGenerationContext& context, const std::string& kind,
                                                std::uint8_t point, double min_amplitude_km,
                                                double max_amplitude_km, std::uint64_t n_orbits,
                                                const std::string& continuation_direction,
                                                double match_tolerance_km);

}  // namespace orvik
