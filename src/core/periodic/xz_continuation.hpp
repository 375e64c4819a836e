// The building blocks of a pseudo-arclength continuation of orbits symmetric about the x-z plane:
// the half-period crossing residual with its Jacobian, the tangent of the solution curve, and one
// Newton correction of the augmented system. The continuation loop itself belongs to the caller.
#pragma once

#include <array>
#include <cstdint>

#include "core/restricted/variational_state.hpp"
#include "core/support/result.hpp"

namespace orvik {

// Continuation unknowns [x0, z0, vy0, T½].
using XzVector = std::array<double, 4>;

struct XzHalfPeriod {
    std::array<double, 3> f;                 // [vx, vz, y] at T½
    std::array<std::array<double, 4>, 3> df;  // ∂f/∂(x0, z0, vy0) from the STM, then ḟ at T½
    State6 final_state;
};

struct XzPalResidual {
    std::array<double, 3> f;
    std::array<std::array<double, 4>, 3> df;
    XzVector tangent;  // unit, unless df has rank below 3 (then zeros, or NaN)
    State6 final_state;
};

struct XzPalNewtonResult {
    XzVector x_new;
    XzVector tangent;
    std::uint64_t iterations = 0;
    double residual;
    bool converged = false;
    bool singular = false;
};

// The start is sv0 with x, z and vy replaced by X0, X1, X2, propagated with its STM to X3.
Result<XzHalfPeriod> propagate_half_period_stm(double mu, const XzVector& x, const State6& sv0, double rtol,
                                               double atol, double max_step);

// The residual with the tangent by generalised cross product of the rows of df, unoriented.
Result<XzPalResidual> compute_F_and_dF_symmetric_xz_plane(double mu, const XzVector& x, const State6& sv0,
                                                          double rtol, double atol, double max_step);

// Newton on [f(X); (X − x_ref)·tangent_ref − ds] = 0 from x_start, each correction component
// clamped; a zero pivot or a spent budget is reported in the flags, never as an error.
Result<XzPalNewtonResult> pal_newton_step(double mu, const XzVector& x_start, const XzVector& x_ref,
                                          const State6& sv0, const XzVector& tangent_ref, double ds, double tol,
                                          std::uint64_t iter_max, double rtol, double atol, double max_step);

}  // namespace orvik
