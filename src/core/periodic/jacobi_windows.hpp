// One family continued once (the trace) and cut into Jacobi-constant windows.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/periodic/family.hpp"

namespace orvik {

struct JacobiWindow {
    double min, max;  // finite, min < max; both bounds belong to the window
};

Result<std::vector<JacobiWindow>> parse_jacobi_windows(const std::vector<std::vector<double>>& items);

// The n_orbits the trace is generated with, for W windows of n_orbits members each; saturates
// rather than wraps, as the generators bound their own work. An error text for "lissajous" and
// for families the windows do not cut.
Result<std::uint64_t> jacobi_trace_budget(const std::string& family_type, std::uint64_t window_count,
                                          std::uint64_t n_orbits);

// Copies of the trace members with min ≤ C ≤ max, in trace order, at most n_orbits.
std::vector<FamilyMember> members_in_window(std::span<const FamilyMember> members,
                                            std::span<const double> jacobi, const JacobiWindow& window,
                                            std::uint64_t n_orbits);

FamilyResult fill_jacobi_window(const FamilyResult& trace, std::span<const double> jacobi,
                                const JacobiWindow& window, std::uint64_t n_orbits);

Result<std::vector<FamilyResult>> generate_family_windows(const FamilyGenerationContext& context,
                                                          const FamilyRequest& request,
                                                          std::span<const JacobiWindow> windows,
                                                          std::uint64_t n_orbits);

}  // namespace orvik
