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

// Multipliers of l, l', F, D, Omega; in-phase and out-of-phase amplitudes (1e-12).
struct TideRow {
    double l, lp, F, D, Om, in_phase, out_of_phase;
};

// The frequency-dependent corrections, order 0 (long period) and order 1 (diurnal).
inline constexpr TideRow LONG_PERIOD_TIDES[21] = {
    {0, 0, 0, 0, 1, 16.6, -6.7},   {0, 0, 0, 0, 2, -0.1, 0.1},    {0, -1, 0, 0, 0, -1.2, 0.8},
    {0, 0, -2, 2, -2, -5.5, 4.3},  {0, 0, -2, 2, -1, 0.1, -0.1},  {0, -1, -2, 2, -2, -0.3, 0.2},
    {1, 0, 0, -2, 0, -0.3, 0.7},   {-1, 0, 0, 0, -1, 0.1, -0.2},  {-1, 0, 0, 0, 0, -1.2, 3.7},
    {-1, 0, 0, 0, 1, 0.1, -0.2},   {1, 0, -2, 0, -2, 0.1, -0.2},  {0, 0, 0, -2, 0, 0.0, 0.6},
    {-2, 0, 0, 0, 0, 0.0, 0.3},    {0, 0, -2, 0, -2, 0.6, 6.3},   {0, 0, -2, 0, -1, 0.2, 2.6},
    {0, 0, -2, 0, 0, 0.0, 0.2},    {1, 0, -2, -2, -2, 0.1, 0.2},  {-1, 0, -2, 0, -2, 0.4, 1.1},
    {-1, 0, -2, 0, -1, 0.2, 0.5},  {0, 0, -2, -2, -2, 0.1, 0.2},  {-2, 0, -2, 0, -2, 0.1, 0.1},
};

inline constexpr TideRow DIURNAL_TIDES[48] = {
    {2, 0, 2, 0, 2, -0.1, 0.0},    {0, 0, 2, 2, 2, -0.1, 0.0},    {1, 0, 2, 0, 1, -0.1, 0.0},
    {1, 0, 2, 0, 2, -0.7, 0.1},    {-1, 0, 2, 2, 2, -0.1, 0.0},   {0, 0, 2, 0, 1, -1.3, 0.1},
    {0, 0, 2, 0, 2, -6.8, 0.6},    {0, 0, 0, 2, 0, 0.1, 0.0},     {1, 0, 2, -2, 2, 0.1, 0.0},
    {-1, 0, 2, 0, 1, 0.1, 0.0},    {-1, 0, 2, 0, 2, 0.4, 0.0},    {1, 0, 0, 0, 0, 1.3, -0.1},
    {1, 0, 0, 0, 1, 0.3, 0.0},     {-1, 0, 0, 2, 0, 0.3, 0.0},    {-1, 0, 0, 2, 1, 0.1, 0.0},
    {0, 1, 2, -2, 2, -1.9, 0.1},   {0, 0, 2, -2, 1, 0.5, 0.0},    {0, 0, 2, -2, 2, -43.4, 2.9},
    {0, -1, 2, -2, 2, 0.6, 0.0},   {0, 1, 0, 0, 0, 1.6, -0.1},    {-2, 0, 2, 0, 1, 0.1, 0.0},
    {0, 0, 0, 0, -2, 0.1, 0.0},    {0, 0, 0, 0, -1, -8.8, 0.5},   {0, 0, 0, 0, 0, 470.9, -30.2},
    {0, 0, 0, 0, 1, 68.1, -4.6},   {0, 0, 0, 0, 2, -1.6, 0.1},    {-1, 0, 0, 1, 0, 0.1, 0.0},
    {0, -1, 0, 0, -1, -0.1, 0.0},  {0, -1, 0, 0, 0, -20.6, -0.3}, {0, 1, -2, 2, -2, 0.3, 0.0},
    {0, -1, 0, 0, 1, -0.3, 0.0},   {-2, 0, 0, 2, 0, -0.2, 0.0},   {-2, 0, 0, 2, 1, -0.1, 0.0},
    {0, 0, -2, 2, -2, -5.0, 0.3},  {0, 0, -2, 2, -1, 0.2, 0.0},   {0, -1, -2, 2, -2, -0.2, 0.0},
    {1, 0, 0, -2, 0, -0.5, 0.0},   {1, 0, 0, -2, 1, -0.1, 0.0},   {-1, 0, 0, 0, -1, 0.1, 0.0},
    {-1, 0, 0, 0, 0, -2.1, 0.1},   {-1, 0, 0, 0, 1, -0.4, 0.0},   {0, 0, 0, -2, 0, -0.2, 0.0},
    {-2, 0, 0, 0, 0, -0.1, 0.0},   {0, 0, -2, 0, -2, -0.6, 0.0},  {0, 0, -2, 0, -1, -0.4, 0.0},
    {0, 0, -2, 0, 0, -0.1, 0.0},   {-1, 0, -2, 0, -2, -0.1, 0.0}, {-1, 0, -2, 0, -1, -0.1, 0.0},
};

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
