// The variational equations of the ephemeris model, one column at a time: the column s = (s_r, s_v)
// of Φ or of a parameter sensitivity moves with ds = A·s, A = [0 I; ∂a/∂r ∂a/∂v].
#pragma once

#include <cstddef>

#include "core/forces/compiled_force.hpp"

namespace orvik::propagation {

// ds = A s for one column read with `stride` between its rows, plus `extra` on the velocity rows
// (a sensitivity's own ∂a/∂p; zero for Φ).
inline void column_derivative(const forces::AccelJacobian& j, const double* s_r, const double* s_v, std::size_t stride,
                              const forces::Vec3& extra, double* d_r, double* d_v) {
    for (std::size_t i = 0; i < 3; ++i) d_r[i * stride] = s_v[i * stride];
    for (std::size_t i = 0; i < 3; ++i) {
        double sum = 0.0;
        for (std::size_t m = 0; m < 3; ++m)
            sum = sum + (j.da_dr[3 * i + m] * s_r[m * stride] + j.da_dv[3 * i + m] * s_v[m * stride]);
        d_v[i * stride] = sum + extra[i];
    }
}

}  // namespace orvik::propagation
