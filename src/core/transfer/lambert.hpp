// Izzo's solver of the two-body Lambert problem: the arc joining r0 and rf in a given time of flight,
// one solution per call (the zero-revolution arc, or the right branch of N revolutions). Units are
// the caller's, consistent among positions, time and mu. Pure and allocation-free on success, so
// pool workers may call it freely.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/support/result.hpp"

namespace orvik {

using Vec3 = std::array<double, 3>;

struct LambertSolution {
    Vec3 v0;
    Vec3 vf;
    std::uint32_t n_iter;  // Householder iterations, the converging one included (1 to 15)
};

// One batch geometry: [r0x, r0y, r0z, rfx, rfy, rfz].
using LambertGeometry = std::array<double, 6>;

// Nondimensional time of flight T(x) for N complete revolutions, from lambda and its square.
double lambert_tof(double lambda, double lambda2, double x, std::uint32_t revs);

Result<LambertSolution> lambert_izzo(const Vec3& r0, const Vec3& rf, double tof, double mu, bool long_way,
                                     std::uint32_t revs);

// One result per (geometry, time of flight) pair, geometry outer; a failure never stops the batch.
std::vector<Result<LambertSolution>> lambert_izzo_batch(std::span<const LambertGeometry> geometries,
                                                        std::span<const double> tofs, double mu, bool long_way,
                                                        std::uint32_t revs);

}  // namespace orvik
