// Porkchop grids: Lambert transfers over departure times × times of flight between two endpoints,
// each a fixed state or a point moving on a CR3BP periodic orbit. A grid runs in three phases
// (departure states, arrival states, cells), serially or on the pool with identical results.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/restricted/variational_state.hpp"
#include "core/support/result.hpp"

namespace orvik {

struct PorkchopOrbit {
    double t0;      // time origin
    double period;  // its sign does not matter
    State6 state;   // the state at t0
};

struct PorkchopState {
    State6 state;
};

using PorkchopTerminal = std::variant<PorkchopOrbit, PorkchopState>;

struct PorkchopPropagationConfig {
    double mu_cr3bp;
    double rtol;
    double atol;
    double max_step;
};

struct LambertConfig {
    double mu_central;
    bool long_way;
    std::uint32_t revs;
};

struct PorkchopGrid {
    std::vector<double> dv1;  // cell i·m + j; NaN where the Lambert solve failed
    std::vector<double> dv2;
};

// The terminal of kind "orbit" or "state"; the error is the message of a ValueError.
Result<PorkchopTerminal> parse_terminal_kind(const std::string& kind, std::span<const double> state, double t0,
                                             double period);

// The endpoint's state at time t: an orbit is propagated afresh from its state at t0 over the
// phase of t within one period.
Result<State6> porkchop_endpoint_state(const PorkchopTerminal& terminal, double t,
                                       const std::optional<PorkchopPropagationConfig>& config);

// (departure Δv, arrival Δv) of the Lambert transfer between the two states, NaN for both when
// the solve fails.
std::pair<double, double> porkchop_cell(const State6& departure, const State6& arrival, double tof,
                                        const LambertConfig& config);

// Cells from states computed by the caller: n departure states, n·m arrival states (cell i·m + j).
PorkchopGrid porkchop_grid_states(std::span<const State6> departures, std::span<const State6> arrivals,
                                  std::span<const double> tof, const LambertConfig& config, bool parallel);

inline PorkchopGrid porkchop_grid_states_serial(std::span<const State6> departures, std::span<const State6> arrivals,
                                                std::span<const double> tof, const LambertConfig& config) {
    return porkchop_grid_states(departures, arrivals, tof, config, false);
}

inline PorkchopGrid porkchop_grid_states_parallel(std::span<const State6> departures,
                                                  std::span<const State6> arrivals, std::span<const double> tof,
                                                  const LambertConfig& config) {
    return porkchop_grid_states(departures, arrivals, tof, config, true);
}

// The whole grid from terminals. The error is the first failing endpoint's message: the first in
// order, in both modes.
Result<PorkchopGrid> porkchop_grid(std::span<const double> t_dep, std::span<const double> tof,
                                   const PorkchopTerminal& departure, const PorkchopTerminal& arrival,
                                   const std::optional<PorkchopPropagationConfig>& propagation,
                                   const LambertConfig& config, bool parallel);

inline Result<PorkchopGrid> porkchop_grid_serial(std::span<const double> t_dep, std::span<const double> tof,
                                                 const PorkchopTerminal& departure, const PorkchopTerminal& arrival,
                                                 const std::optional<PorkchopPropagationConfig>& propagation,
                                                 const LambertConfig& config) {
    return porkchop_grid(t_dep, tof, departure, arrival, propagation, config, false);
}

inline Result<PorkchopGrid> porkchop_grid_parallel(std::span<const double> t_dep, std::span<const double> tof,
                                                   const PorkchopTerminal& departure,
                                                   const PorkchopTerminal& arrival,
                                                   const std::optional<PorkchopPropagationConfig>& propagation,
                                                   const LambertConfig& config) {
    return porkchop_grid(t_dep, tof, departure, arrival, propagation, config, true);
}

}  // namespace orvik
