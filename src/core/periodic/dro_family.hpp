// Distant retrograde orbits about the secondary: a walk of the x-axis crossing x0 away from a
// built-in seed, each orbit corrected from its predecessor, members sorted by amplitude.
#pragma once

#include <cstdint>
#include <optional>

#include "core/periodic/family.hpp"

namespace orvik {

// The DRO crossing the x axis perpendicularly at x0, seeded from the predecessor when given.
Result<CorrectedOrbit, CorrectionFailure> correct_dro_member(const FamilyGenerationContext& context, double x0,
                                                             const std::optional<CorrectedOrbit>& predecessor);

// Ascending amplitude under the IEEE total order.
bool compare_dro_amplitude(const FamilyMember& a, const FamilyMember& b);

Result<FamilyResult> generate_dro_family(const FamilyGenerationContext& context, double min_amplitude_km,
                                         double max_amplitude_km, std::uint64_t n_orbits);

}  // namespace orvik
