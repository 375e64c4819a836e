// Near-rectilinear halo orbits of the Earth-Moon system about L1 (pseudo-arclength continuation
// of the halo family, each candidate corrected again as a halo) or L2 (a walk of x0 from a
// built-in seed), kept while their perilune height is within a cap.
#pragma once

#include <cstdint>
#include <utility>

#include "core/periodic/family.hpp"

namespace orvik {

// (minimum, maximum) distance to the secondary over 1000 samples of one period.
Result<std::pair<double, double>, CorrectionFailure> nrho_moon_distance(const FamilyGenerationContext& context,
                                                                       const CorrectedOrbit& orbit);

Result<FamilyResult> generate_nrho_family(const FamilyGenerationContext& context, std::uint8_t point,
                                          std::uint8_t north_south, double perilune_height_max_km,
                                          std::uint64_t n_orbits);

}  // namespace orvik
