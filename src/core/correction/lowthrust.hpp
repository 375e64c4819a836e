// Low-thrust arcs under the force program: Hermite-Simpson collocation defects (continuous
// throttle, discrete thrust levels on uniform or given node times) and multi-segment shooting with
// its terminal Jacobian. States are [x, y, z, vx, vy, vz, m] (km, km/s, kg), controls
// [throttle, theta1, theta2].
//
// Each transcription is split in two around the force list: the argument tests that come before
// the list is built (`check_*`), then the evaluation over the built list. The caller builds the
// list in between, so that a refused force tuple is reported after exactly those tests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/forces/compiled_force.hpp"
#include "core/forces/thrust_eom.hpp"
#include "core/support/result.hpp"

namespace orvik {

// The transcriptions report argument errors and evaluation errors through one channel; the kind
// says which Python exception the text becomes.
enum class LowThrustErrorKind { Value, Runtime };

struct LowThrustError {
    LowThrustErrorKind kind;
    std::string message;
};

template <class T>
using LowThrustResult = Result<T, LowThrustError>;

// Continuous transcription: throttle unchanged; discrete: level / 100.0, control[0] unread.
forces::ThrustParams continuous_thrust(std::span<const double> control, double t_max, double isp);
forces::ThrustParams discrete_thrust(std::int32_t level, std::span<const double> control, double t_max, double isp);

// Component-wise mean (a + b)·0.5 of two controls.
forces::ThrustControl midpoint_control(std::span<const double> a, std::span<const double> b);

// The shooting segments' 7-D right-hand side: augmented_eom_7d with the segment's thrust, the
// derivative written into dy.
Result<void> lowthrust_segment_rhs(std::span<const forces::CompiledForce> forces, std::string_view observer,
                                   const forces::ThrustParams& thrust, double t, std::span<const double, 7> y,
                                   std::span<double, 7> dy);

// ---- Hermite-Simpson collocation ----

using Rows = std::span<const std::vector<double>>;

// i·dt + t0 for i = 0 … n.
std::vector<double> uniform_node_times(double t0, double dt, std::size_t n);

std::optional<LowThrustError> check_hermite_simpson(Rows states, Rows controls);
LowThrustResult<std::vector<double>> hermite_simpson_defects(Rows states, Rows controls, double t0, double tf,
                                                             std::string_view observer,
                                                             std::span<const forces::CompiledForce> forces,
                                                             double t_max, double isp);

std::optional<LowThrustError> check_discrete_collocation(Rows states, Rows controls,
                                                         std::span<const std::int32_t> levels, double t0, double tf);
LowThrustResult<std::vector<double>> discrete_collocation_defects(Rows states, Rows controls,
                                                                  std::span<const std::int32_t> levels, double t0,
                                                                  double tf, std::string_view observer,
                                                                  std::span<const forces::CompiledForce> forces,
                                                                  double t_max, double isp);

std::optional<LowThrustError> check_variable_time_collocation(Rows states, Rows controls,
                                                              std::span<const std::int32_t> levels,
                                                              std::span<const double> t_nodes);
LowThrustResult<std::vector<double>> variable_time_collocation_defects(
    Rows states, Rows controls, std::span<const std::int32_t> levels, std::span<const double> t_nodes,
    std::string_view observer, std::span<const forces::CompiledForce> forces, double t_max, double isp);

// The discrete defects over given node times; every failure is a plain text.
Result<std::vector<double>> discrete_defects_at_nodes(Rows states, Rows controls, std::span<const std::int32_t> levels,
                                                      std::span<const double> t_nodes, std::string_view observer,
                                                      std::span<const forces::CompiledForce> forces, double t_max,
                                                      double isp);

// ---- Multi-segment shooting ----

struct LowThrustShooting {
    std::vector<double> time;                   // t0, then every segment's end time
    std::vector<forces::State7> states;         // the initial state, then every segment's end state
    std::vector<std::vector<double>> terminal_jacobian;  // 6 rows of 3N values; empty without Jacobian
};

std::optional<LowThrustError> check_lowthrust_shooting(Rows controls, std::span<const double> initial_state,
                                                       double t0, double tf, double t_max, double isp);
LowThrustResult<LowThrustShooting> lowthrust_shooting_evaluate(Rows controls, double t0, double tf,
                                                               std::span<const double> initial_state,
                                                               std::string_view observer,
                                                               std::span<const forces::CompiledForce> forces,
                                                               double t_max, double isp, bool with_jacobian);

}  // namespace orvik
