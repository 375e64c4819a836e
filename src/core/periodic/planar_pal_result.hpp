// The result of the planar full-period continuation: one entry per accepted family member.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace orvik {

struct PlanarPalRustResult {
    std::vector<std::array<double, 6>> states;
    std::vector<double> periods;
    std::vector<double> closure_errors;
    std::vector<std::uint64_t> newton_iterations;
    std::vector<std::uint64_t> tangent_system_ranks;
    std::vector<double> tangent_system_conditions;
    std::vector<std::uint64_t> augmented_system_ranks;
    std::vector<double> augmented_system_conditions;
    std::vector<double> step_sizes;
    std::vector<double> jacobi_drifts;
    std::string status;
    std::string cause;
    std::string message;
    std::uint64_t steps = 0;
    double step_size = 0.0;
};

}  // namespace orvik
