// Planar CR3BP in the rotating frame with a bounded control acceleration: state axes x, y, vx, vy.
#pragma once

#include <array>
#include <cmath>

#include "core/hjb/model_support.hpp"
#include "core/restricted/cr3bp.hpp"

namespace orvik::hjb {

struct Cr3bpSynodic {
    double mu, max_accel, fuel_weight;

    Cr3bpSynodic(double mu, double max_accel, double fuel_weight)
        : mu(mu), max_accel(max_accel), fuel_weight(fuel_weight) {
        if (!(positive_finite(mu) && mu < 1.0)) panic("μ 必须在 (0, 1) 内");
        if (!positive_finite(max_accel)) panic("max_accel 必须为正的有限值");
        if (!non_negative_finite(fuel_weight)) panic("fuel_weight 必须为非负有限值");
    }

    // (a_x, a_y): Coriolis, centrifugal and gravity at a planar state; the propagator's own
    // equations, whose operation order is the model's.
    std::array<double, 2> drift(double x, double y, double vx, double vy) const {
        const std::array<double, 6> s{x, y, 0.0, vx, vy, 0.0};
        std::array<double, 6> ds;
        cr3bp_rhs(mu, s, ds);
        return {ds[3], ds[4]};
    }

    void check_grid(const LevelSetGrid& grid) const { require_axes(grid, 4, "Cr3bpSynodic 是四维模型 (x, y, vx, vy)"); }
    NoFrame frame_at(double) const { return {}; }

    void node(NoFrame, const double* x, const double* p, double& H, double* alpha) const {
        const double vx = x[2], vy = x[3];
        const auto [ax, ay] = drift(x[0], x[1], vx, vy);
        const double c = control_term(fuel_weight - max_accel * std::hypot(p[2], p[3]));
        H = (((p[0] * vx + p[1] * vy) + ax * p[2]) + ay * p[3]) + c;
        alpha[0] = std::fabs(vx);
        alpha[1] = std::fabs(vy);
        alpha[2] = std::fabs(ax) + max_accel;
        alpha[3] = std::fabs(ay) + max_accel;
    }
};

}  // namespace orvik::hjb
