// Planar motion in the pulsating Earth–Moon frame built from the ephemeris cache at every epoch:
// origin the Earth, first axis towards the Moon, lengths in units of the Earth–Moon distance l,
// time in seconds (solver time t is the epoch et0 + t). Gravity from PointMass (at the Earth) and
// ThirdBody terms, a throttled thrust of fixed magnitude, and optionally the mass as fifth axis.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "core/forces/compiled_force.hpp"
#include "core/hjb/model_support.hpp"

namespace orvik::hjb {

using V3 = std::array<double, 3>;
using forces::ForceList;
using forces::PointMass;
using forces::ThirdBody;

struct FrameBody {
    std::string name;
    V3 position;  // relative to the Earth, km, projected into the Moon's orbital plane
};

struct PulsatingFrame {
    std::vector<FrameBody> bodies;  // one per ThirdBody term, in list order
    double l, ldot_over_l, lddot_over_l, omega, omega_dot;
    V3 e1, e2;
};

// The gravity at a frame point: its inertial position r (km) and a·e1, a·e2 (km/s²).
struct FrameGravity {
    V3 r;
    double a1, a2;
};

class EphemerisPlanar {
public:
    // Panics on an empty list, another force kind, a non-positive thrust, isp or g0, a negative
    // fuel weight, a non-positive fixed mass in four-axis mode, or a cache that does not cover
    // [et0 + t0, et0 + tf].
    EphemerisPlanar(ForceList forces, double et0, double t0, double tf, double thrust, double isp, double g0,
                    double fuel_weight, bool mass_mode, double fixed_mass);

    PulsatingFrame pulsating_frame_at(double t) const;
    FrameGravity frame_gravity(const PulsatingFrame& frame, double x, double y) const;

    void check_grid(const LevelSetGrid& grid) const {
        require_axes(grid, mass_mode_ ? 5 : 4, "EphemerisPlanar 状态维数不匹配");
    }
    PulsatingFrame frame_at(double t) const { return pulsating_frame_at(t); }

    // (a_x, a_y): the drift of the pulsating frame at (x, y, vx, vy).
    std::array<double, 2> drift(const PulsatingFrame& f, double x, double y, double vx, double vy) const;

    void node(const PulsatingFrame& f, const double* x, const double* p, double& H, double* alpha) const {
        const double vx = x[2], vy = x[3];
        const double m = mass_mode_ ? x[4] : fixed_mass_;
        const auto [ax, ay] = drift(f, x[0], x[1], vx, vy);
        double U = std::hypot(p[2], p[3]) * ((thrust_ / (-1000.0 * m)) / f.l) + fuel_weight_;
        if (mass_mode_) U -= p[4] * mass_flow_;
        H = (((p[0] * vx + p[1] * vy) + p[2] * ax) + p[3] * ay) + control_term(U);
        const double thrust_accel = (thrust_ / (m * 1000.0)) / f.l;
        alpha[0] = std::fabs(vx);
        alpha[1] = std::fabs(vy);
        alpha[2] = std::fabs(ax) + thrust_accel;
        alpha[3] = std::fabs(ay) + thrust_accel;
        if (mass_mode_) alpha[4] = mass_flow_;
    }

private:
    ForceList forces_;
    std::vector<std::size_t> body_of_force_;  // index into the frame's bodies, for ThirdBody terms
    double et0_, thrust_, isp_, g0_, fuel_weight_, fixed_mass_, mass_flow_;
    bool mass_mode_;
};

}  // namespace orvik::hjb
