// Results of the multiple- and segmented-shooting correctors.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace orvik {

// The outcome rows of the shooting correctors, by row index.
struct ShootingStatusRow {
    // Each row gives the status, cause and message texts that fill the fields of the same names in
    // a result.
    const char* status;
    const char* cause;
    const char* message;
};

// Row indices into SHOOTING_STATUS: each value must equal its row's position in the array, in the
// order converged, max_iterations, stagnated.
inline constexpr std::uint8_t SHOOTING_CONVERGED = 0;
inline constexpr std::uint8_t SHOOTING_MAX_ITERATIONS = 1;
inline constexpr std::uint8_t SHOOTING_STAGNATED = 2;

inline constexpr std::array<ShootingStatusRow, 3> SHOOTING_STATUS{{
    {"converged", "none", "多重打靶收敛"},
    {"max_iterations", "max_iterations_reached", "多重打靶达到最大迭代次数"},
    {"stagnated", "stagnation_detected", "多重打靶迭代停滞"},
}};

// Each patch state is six doubles; the counters and residuals default to zero, and outcome_row to
// the converged row, so a default-built result reads as converged after no iterations.
struct MultipleShootingRustResult {
    std::vector<double> t_patch;
    std::vector<std::array<double, 6>> state_patch;
    std::string status;
    std::string cause;
    std::string message;
    std::uint64_t iterations = 0;
    double max_residual = 0.0;
    double position_residual = 0.0;
    double velocity_residual = 0.0;
    std::vector<double> residual_history;
    std::uint8_t outcome_row = SHOOTING_CONVERGED;  // index into SHOOTING_STATUS; not shown to Python
};

// Beside the shared fields it has total_iterations, stage_residuals and n_segments, with no
// position/velocity residual split and no outcome row index.
struct SegmentedShootingResult {
    std::vector<double> t_patch;
    std::vector<std::array<double, 6>> state_patch;
    std::string status;
    std::string cause;
    std::string message;
    std::uint64_t total_iterations = 0;
    double max_residual = 0.0;
    std::vector<double> stage_residuals;
    std::uint64_t n_segments = 0;
};

}  // namespace orvik
