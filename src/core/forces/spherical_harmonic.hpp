// The acceleration of a gravity potential expanded in fully normalised spherical harmonics, in the
// body-fixed frame of its coefficients.
//
// Coefficients are flat arrays, row-major by degree n and order m with row stride degree + 1. The
// associated Legendre functions carry the factor (-1)^m (P11 = -sqrt(3) cos(latitude)), so the
// coefficients of a field given in the geodesy convention enter with odd orders negated.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/forces/compiled_force.hpp"

namespace orvik::forces {

// The square-root factors of the Legendre recursions of one (degree, order), built once per field;
// only the orders the sums visit (and one more, for the derivatives) are kept.
struct LegendreRecursion {
    std::uint64_t degree, order;
    std::uint64_t width;             // stored orders per degree: min(degree, min(degree, order) + 1) + 1
    std::vector<double> a, b;        // P(n,m) = a t P(n-1,m) - b P(n-2,m), index n * width + m
    std::vector<double> up, down;    // dP(n,m) = (up P(n,m-1) - down P(n,m+1)) / 2; dP(n,0) = -up P(n,1)
    std::vector<double> next_t;      // P(m+1,m) = next_t[m] t P(m,m)
    std::vector<double> next_u;      // P(m+1,m+1) = next_u[m] (-u) P(m,m)
    std::vector<double> orders;      // m as a double
};

// The count of coefficients a field of this degree and order reads: degree (degree + 1) +
// min(degree, order) + 1 (up to 2^128, hence the wide type and the carry).
struct CoefficientCount {
    unsigned __int128 low;
    bool carry;  // the count is 2^128 + low

    bool exceeds(std::uint64_t length) const { return carry || low > length; }
    std::string text() const;  // exact decimal
};
CoefficientCount coefficients_needed(std::uint64_t degree, std::uint64_t order);
// (degree + 1)^2, exactly.
CoefficientCount complete_count(std::uint64_t degree);

// Allocates about four doubles per coefficient the sums visit: build it only once the arrays are
// known to hold them (coefficients_needed), never from the degree alone.
std::shared_ptr<const LegendreRecursion> legendre_recursion(std::uint64_t degree, std::uint64_t order);

// Rows n <= 4 of corrected coefficients laid over a field's own arrays (row stride 5), so that a
// tide correction copies 50 values rather than the whole field.
struct CoefficientOverlay {
    std::array<double, 25> C{}, S{};
};

// The body-fixed acceleration (km/s^2) at r (km) of the field with coefficients C, S (which hold
// every entry the sums visit), gravitational parameter mu and reference radius `radius`; with an
// overlay its rows n <= 4 replace those of C and S. The Legendre tables are per thread and grow
// only: no allocation once a thread has met the degree. At r = 0 the result is NaN; on the polar
// axis (where z/r rounds to +-1) its x and y components are not finite.
Vec3 spherical_harmonic_acceleration(const Vec3& r, std::span<const double> C, std::span<const double> S, double mu,
                                     double radius, const LegendreRecursion& recursion,
                                     const CoefficientOverlay* overlay = nullptr);

}  // namespace orvik::forces
