// The Earth-Moon synodic frame at an epoch, built from the Moon's geocentric J2000 state, and the
// conversion of states between nondimensional synodic and geocentric J2000 coordinates.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "core/spice/spice_ffi.hpp"
#include "core/spice/spice_types.hpp"

namespace orvik::spice {

using State6 = std::array<double, 6>;

struct SynodicFrame {
    Mat3 rot;      // columns: the synodic axes x, y, z in J2000, so rot maps synodic to J2000
    Mat3 rot_dot;  // d rot / dt per second, a central difference over +-1 s
    double l_c;    // Earth-Moon distance (km), the unit of length at this epoch
};

// x along the Earth-Moon line, z along the Moon's orbital angular momentum, y = z × x. Three
// direct queries of the Moon relative to the Earth (at et, et - 1, et + 1), each preceded by the
// one-time body registration; the first failure is the result.
Result<SynodicFrame, spice_ffi::SpiceFfiError> synodic_frame_at(double et);

// Synodic [x, y, z, vx, vy, vz] (origin the barycentre, Earth at -mu) to geocentric J2000 km and
// km/s, lengths in l_c and times in t_c seconds. No term for the rate of change of l_c.
State6 synodic_to_j2000(const SynodicFrame& frame, const State6& s, double mu, double t_c);
// The inverse of synodic_to_j2000 for one frame, up to rounding.
State6 j2000_to_synodic(const SynodicFrame& frame, const State6& s, double mu, double t_c);

// Sample i (6 values from 6i) at et = t_syn[i]·t_c + et0, each with its own frame; the first
// failing frame fails the batch. `states` must hold exactly 6 values per time.
Result<std::vector<double>, spice_ffi::SpiceFfiError> batch_synodic_to_j2000(std::span<const double> states,
                                                                            std::span<const double> t_syn,
                                                                            double et0, double mu, double t_c);
Result<std::vector<double>, spice_ffi::SpiceFfiError> batch_j2000_to_synodic(std::span<const double> states,
                                                                            std::span<const double> t_syn,
                                                                            double et0, double mu, double t_c);

}  // namespace orvik::spice
