// Sampling SPICE into a new ephemeris cache: the time grid and the build, and the enable step that
// installs a cache only once it was built completely.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/spice/ephem_cache.hpp"
#include "core/support/result.hpp"

namespace orvik::spice {

// A grid beyond this many points is refused before any sampling (it could not be held: each key
// keeps two values per component and point).
inline constexpr std::size_t MAX_EPHEM_GRID_POINTS = 10'000'000;
inline constexpr const char* GRID_TOO_LARGE =
    "ephem cache grid would exceed 10000000 points: dt is too small for the span";
inline constexpr const char* GRID_NOT_FINITE = "ephem cache grid is not finite: dt is too large for the span";

// t_i = i·dt + t0 for i = 0 .. n, t0 = et_start - 5 dt, n = ceil(((et_end + 5 dt) - t0)/dt) (0 for
// NaN): five steps beyond both ends of the span. Errors: "et_end must be > et_start",
// "dt must be positive", GRID_NOT_FINITE (a finite span whose padded ends overflow),
// GRID_TOO_LARGE (infinite spans included).
Result<std::vector<double>> t_grid(double et_start, double et_end, double dt);

// Samples every pair at every grid time, in this order: bodies (J2000, no aberration correction,
// through the locked wrapper, uncounted), frame rotations and state transformations (through the
// direct layer, each sample counted), then fits. The grid is checked before the first sample, so
// a NaN epoch never reaches the toolkit. Errors, the first one ending the build: those of t_grid
// and check_t_grid, "cspice read: {Error debug form}", the direct layer's message as it stands.
// Pair texts go to SPICE as given.
Result<EphemCache> build_ephem_cache(std::span<const NamePair> targets, std::span<const NamePair> frame_pairs,
                                     std::span<const NamePair> sxform_pairs, double et_start, double et_end,
                                     double dt);

// Builds and, only on success, installs the cache; a failure leaves the installed cache alone.
Result<void> enable_ephem_cache(std::span<const NamePair> targets, std::span<const NamePair> frame_pairs,
                                std::span<const NamePair> sxform_pairs, double et_start, double et_end, double dt);

}  // namespace orvik::spice
