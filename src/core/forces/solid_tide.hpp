// Tidal corrections to the degree-2 to degree-4 coefficients of a central body (IERS Conventions):
// the frequency-independent solid tide raised by a list of perturbing bodies, the
// frequency-dependent Earth corrections at an epoch, and the Earth's solid and ocean pole tide.
//
// Every table is 5x5, row-major by degree n and order m (entry 5n + m), fully normalised in the
// geodesy convention of Legendre functions without the factor (-1)^m (P21 = +sqrt(15) sin cos).
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace orvik::forces {

using TideTable = std::array<double, 25>;

struct TideCorrections {
    TideTable dC{}, dS{};
};

// Perturbers: x, y, z (km, body-fixed) and GM (km^3/s^2) per body. Fails with the text of the
// first broken limit: "k_love_flat must be length 25 (5x5)", "k_plus_flat must be length 5",
// "perturbers_flat length must be multiple of 4", "perturber position must be non-zero".
std::expected<TideCorrections, std::string_view> solid_tide_step1_corrections(
    std::span<const double> perturbers, std::span<const double> k_love,
    std::optional<std::span<const double>> k_plus, double mu_central, double r_central);

// Degree-2 Earth corrections at t (TDB seconds past J2000).
TideCorrections solid_tide_step2_corrections(double t);

// Degree-2 order-1 corrections for the pole at (xp, yp) arcseconds.
TideCorrections pole_tide_corrections(double t, double xp, double yp);

// The 50-value list: the 25 dC then the 25 dS.
std::vector<double> tide_corrections_vector(const TideTable& dC, const TideTable& dS);

}  // namespace orvik::forces
