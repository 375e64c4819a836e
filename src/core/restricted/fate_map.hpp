// One cell of the geocentric fate map: what becomes of a spacecraft released from one state near
// the Earth (re-entry, lunar impact, escape beyond the Earth's Hill radius, or none), how often it
// enters the Moon's Hill sphere, how close it comes to either body and its MEGNO indicator. The
// loop is an adaptive Prince-Dormand 8(7) loop with its own rules: steps are not cut at output
// times, events are detected at the end of each accepted step and located by linear interpolation
// of the crossed distance, and a spent step budget ends the run normally.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/restricted/fate_map_model.hpp"
#include "core/restricted/variational_state.hpp"
#include "core/support/result.hpp"

namespace orvik {

enum class FateKind : std::uint8_t { Reentry = 0, Impact = 1, Escape = 2 };

// The largest n_out a cell accepts: its outputs are reserved up front (and become Python lists),
// so an absurd count is refused instead of exhausting memory.
inline constexpr std::uint64_t FATE_MAP_MAX_N_OUT = 1'000'000;
inline constexpr double FATE_MAP_DEFAULT_MAX_STEP = 21600.0;  // six hours
inline constexpr std::uint64_t FATE_MAP_DEFAULT_MAX_STEPS = 2'000'000;

struct FateMapResult {
    std::vector<State6> states;  // the start, grid records, event records, and the end
    std::vector<double> times;
    double y = 0.0;  // MEGNO at the final time
    double ybar = 0.0;
    bool reentry = false;
    std::optional<double> t_reentry_s;
    bool impact = false;
    std::optional<double> t_impact_s;
    bool escaped = false;
    std::optional<double> t_escape_s;
    double min_r_geo_km = 0.0;
    double min_r_sel_km = 0.0;
    std::uint32_t moon_hill_entries = 0;
    std::optional<FateKind> terminal;  // the latest event
    std::uint64_t n_steps = 0;
    std::uint64_t n_rejected = 0;
};

// Inputs that would only make every step fail and end in a normal-looking result are refused:
// GMs that are negative or not finite, a non-finite initial state, elements that are not finite
// or have a_km ≤ 0 or ecc outside [0, 1) (the Sun's only when present), orbits whose mean motion
// or apoapsis distance overflows, radii that are not finite, rtol not > 0, a negative max_step;
// and n_out beyond the cap. Each message names the parameter.
Result<void> check_fate_map_inputs(const FateMapModel& model, const State6& initial_state, double rtol,
                                   std::optional<double> max_step);

// Absent max_step means FATE_MAP_DEFAULT_MAX_STEP, absent max_steps FATE_MAP_DEFAULT_MAX_STEPS.
// Fails with the input check's message, or with "step size collapsed below minimum at t={} s".
Result<FateMapResult> propagate_geocentric_fate_map(const FateMapModel& model, const State6& initial_state,
                                                    double rtol, std::optional<double> max_step,
                                                    std::optional<std::uint64_t> max_steps);

}  // namespace orvik
