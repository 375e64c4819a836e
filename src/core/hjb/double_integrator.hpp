// Planar double integrator: ẋ = v, v̇ = drift + u with |u| ≤ max_accel, running cost
// fuel_weight per unit throttle. State axes x, y, vx, vy.
#pragma once

#include <array>
#include <cmath>

#include "core/hjb/model_support.hpp"

namespace orvik::hjb {

struct PlanarDoubleIntegrator {
    double drift_x, drift_y, max_accel, fuel_weight;

    PlanarDoubleIntegrator(std::array<double, 2> drift, double max_accel, double fuel_weight)
        : drift_x(drift[0]), drift_y(drift[1]), max_accel(max_accel), fuel_weight(fuel_weight) {
        // Only finiteness is required of the drift, so it may be zero or negative, unlike
        // max_accel.
        if (!std::isfinite(drift_x) || !std::isfinite(drift_y)) panic("drift 必须为有限值");
        if (!positive_finite(max_accel)) panic("max_accel 必须为正的有限值");
        if (!non_negative_finite(fuel_weight)) panic("fuel_weight 必须为非负有限值");
    }

    void check_grid(const LevelSetGrid& grid) const { require_axes(grid, 4, "PlanarDoubleIntegrator 是四维模型"); }
    NoFrame frame_at(double) const { return {}; }

    // alpha[i] bounds |dx_i/dt| over the admissible controls: the speed for the position axes, and
    // |drift| plus max_accel for the velocity axes. For example, drift_y = -1 and max_accel = 2
    // give alpha[3] = 3. H is p·(v, drift) plus control_term of fuel_weight less max_accel times
    // |(p[2], p[3])|.
    void node(NoFrame, const double* x, const double* p, double& H, double* alpha) const {
        const double vx = x[2], vy = x[3];
        const double c = control_term(fuel_weight - max_accel * std::hypot(p[2], p[3]));
        H = (((p[0] * vx + p[1] * vy) + p[2] * drift_x) + p[3] * drift_y) + c;
        alpha[0] = std::fabs(vx);
        alpha[1] = std::fabs(vy);
        alpha[2] = std::fabs(drift_x) + max_accel;
        alpha[3] = std::fabs(drift_y) + max_accel;
    }
};

}  // namespace orvik::hjb
