// Families about the collinear libration points: halo orbits walked in their z amplitude, axial
// orbits walked in vz0 from a built-in seed, and Lissajous trajectories of growing amplitude.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

#include "core/periodic/family.hpp"

namespace orvik {

// The mass ratio of the DE421 Earth-Moon system: the axial seeds and the NRHO walks belong to it.
inline constexpr double DE421_EARTH_MOON_MU = 0.012150585350562453;
inline bool is_de421_earth_moon(double mu) { return std::abs(mu - DE421_EARTH_MOON_MU) <= 1e-12; }

// A halo orbit of seed amplitude z0 = a: from the previous member when given (refused when its
// period jumps above 1.2 times the previous one), else from the linear centre modes of the point.
Result<CorrectedOrbit, CorrectionFailure> correct_halo_member(const FamilyGenerationContext& context, double a,
                                                              std::uint8_t point,
                                                              const std::optional<CorrectedOrbit>& previous);

// An axial orbit seeded at the previous member's x and vy with the given vz0.
Result<CorrectedOrbit, CorrectionFailure> correct_axial_member(const FamilyGenerationContext& context, double vz0,
                                                               const CorrectedOrbit& previous);

Result<FamilyResult> generate_halo_family(const FamilyGenerationContext& context, std::uint8_t point,
                                          double max_amplitude_km, std::uint64_t n_orbits);

Result<FamilyResult> generate_axial_family(const FamilyGenerationContext& context, std::uint8_t point,
                                           double max_amplitude_km, std::uint64_t n_orbits);

// n_orbits·60·n_periods states in all, at most 1,000,000.
Result<FamilyResult> generate_lissajous_family(const FamilyGenerationContext& context, std::uint8_t point,
                                               double amplitude_in_km, double amplitude_out_km, double phase_in,
                                               double phase_out, std::uint64_t n_orbits, std::uint64_t n_periods);

}  // namespace orvik
