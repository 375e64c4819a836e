// Multiple-shooting correction of an ephemeris-model trajectory given as patch points: the node
// states (and, with var_time, the node times) move until the arc propagated from every node ends on
// the next one. Gauss-Newton on the weighted continuity residuals with plain λ·I damping and a
// halving line search.
//
// Unknowns: six state corrections per free node (free nodes numbered in node order), then with
// var_time one time correction per node, for all N nodes. Residual rows 6i … 6i+5 belong to
// segment i; velocity rows carry the weight vel_weight.
//
// The Jacobian is kept per segment (W·Φ, the node indices and the two time columns) and JᵀJ is
// formed from it without a dense m × n_u matrix. The elimination skips exact zeros: a sum that
// starts from +0 never turns into −0, so leaving out ±0 terms changes no bit while every value is
// finite; non-finite input takes the dense order, which is also the test oracle.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/correction/shooting_results.hpp"
#include "core/forces/compiled_force.hpp"
#include "core/ode/butcher.hpp"
#include "core/support/result.hpp"

namespace orvik {

// The largest number of unknowns: the augmented matrix holds n_u·(n_u + 1) doubles (3.2 GB here).
inline constexpr std::size_t MULTIPLE_SHOOTING_MAX_UNKNOWNS = 20000;

struct MultipleShootingSettings {
    bool var_time = false;
    bool fix_first_node = false;
    std::optional<std::vector<bool>> fixed_node_mask;
    std::uint64_t max_iter = 50;
    double tolerance = 1e-8;
    double rtol = 1e-10;
    std::optional<double> max_step;
    double vel_weight = 1.0;
    bool verbose = false;
    RkMethod method = RkMethod::PD78;
    bool parallel = true;  // segment and trial jobs on the pool; the caller reads ORVIK_MS_PARALLEL
};

// "multiple shooting system too large: {} unknowns, limit {}" above the limit, else nothing.
Result<void> check_shooting_size(std::size_t n_nodes, std::size_t n_free, bool var_time);

Result<MultipleShootingRustResult> multiple_shooting_correct(std::span<const forces::CompiledForce> forces,
                                                             std::string_view observer,
                                                             std::span<const double> t_patch,
                                                             std::span<const forces::State6> state_patch,
                                                             const MultipleShootingSettings& settings);

namespace shooting {

// One segment's rows of J: W·Φ in the columns of node i (when free), −W·I in those of node i+1
// (when free) and, with var_time, −W·Φ·f_start in the column of t_i and W·f_end in that of t_i+1.
struct SegmentRows {
    std::array<double, 36> w_phi{};
    std::array<double, 6> t_start{};
    std::array<double, 6> t_end{};
};

struct Jacobian {
    std::vector<std::optional<std::size_t>> free_index;  // per node
    std::size_t n_free = 0;
    bool var_time = false;
    std::array<double, 6> weight{};
    std::vector<SegmentRows> segments;

    std::size_t rows() const { return 6 * segments.size(); }
    std::size_t cols() const { return 6 * n_free + (var_time ? free_index.size() : 0); }
    // Row `row` of J as its structurally non-zero (column, value) pairs, ascending columns; at most 9.
    std::size_t row_entries(std::size_t row, std::array<std::size_t, 9>& col, std::array<double, 9>& val) const;
};

// JᵀJ (n_u × n_u, no damping yet) and g = −Jᵀr, each sum over the rows in order from +0.
struct NormalEquations {
    std::size_t n = 0;
    std::vector<double> a;
    std::vector<double> g;
};

// Zero-skipping when J and r are finite, otherwise the dense order.
NormalEquations normal_equations(const Jacobian& jac, std::span<const double> r);
NormalEquations normal_equations_dense(const Jacobian& jac, std::span<const double> r);

// M = [A + λI | g], n rows of n + 1.
std::vector<double> augmented(const NormalEquations& ne, double lambda);

// Gaussian elimination with partial pivoting on M (destroyed), pivots below 1e-15 skipped, and back
// substitution; unknowns without a pivot get 0. The first skips exact zeros and falls back to the
// dense order when M holds or produces a non-finite value.
std::vector<double> solve_augmented(std::vector<double>& m, std::size_t n);
std::vector<double> solve_augmented_dense(std::vector<double>& m, std::size_t n);

// The step of one damped attempt: solve_augmented on [A + λI | g], rebuilding M rather than
// copying it for the rare fallback.
std::vector<double> solve_damped(const NormalEquations& ne, double lambda);

}  // namespace shooting

}  // namespace orvik
