// Results of the multiple- and segmented-shooting correctors.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace orvik {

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
};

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
