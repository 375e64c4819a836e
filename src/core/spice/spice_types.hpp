// Plain results of the toolkit queries, shared by the locked wrapper and the direct call layer.
#pragma once

#include <array>

namespace orvik::spice {

// A body state [x, y, z, vx, vy, vz] (km, km/s) relative to the observer, and the light time (s).
struct SpkState {
    std::array<double, 6> state{};
    double light_time = 0.0;
};

using Mat3 = std::array<double, 9>;   // row-major: element i·3+j is row i, column j
using Mat6 = std::array<double, 36>;  // row-major 6x6 state transformation

}  // namespace orvik::spice
