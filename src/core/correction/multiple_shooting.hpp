// Multiple-shooting correction of an ephemeris-model trajectory given as patch points: the node
// states (and, with var_time, the node times) move until the arc propagated from every node ends on
// the next one. Levenberg-Marquardt on the weighted continuity residuals in its trust-region form:
// the damping λ·D² is in the units of the unknowns (D the running maximum of the Jacobian's column
// norms), the Gauss-Newton step is taken whenever it lies within the trust region, so that a
// well-posed problem converges quadratically, and the region shrinks after a step that does not
// lower the sum of squared residuals. A Gauss-Newton step that raises it gets a second-order
// correction (a further Gauss-Newton step with the same Jacobian) before it is given up.
//
// Where the trust region stalls or has not halved the residual in five passes, a second run starts
// from the patch points with the passes left: with at least as many unknowns as residuals it takes
// the Gauss-Newton (then a Newton) step first and halves it along its own direction before the
// trust region takes over, which passes through the curved valleys where damped steps stall. The
// better of the two runs' last points is returned. No node moves farther from its patch point
// than twice the largest distance of a patch point from the observer. Node times stay doubles: what
// a time correction loses to rounding at a large epoch the free states take up.
//
// Unknowns: six state corrections per free node (free nodes numbered in node order), then with
// var_time one time correction per node, for all N nodes. Residual rows 6i … 6i+5 belong to
// segment i; velocity rows carry the weight vel_weight.
//
// The Jacobian is kept per segment (W·Φ, the node indices and the two time columns): ordered by
// node it is block-bidiagonal, and the damped least-squares problem [J; √λ·D]·δ ≈ [−r; 0] is
// triangularised node by node with Householder reflections. Memory and time grow linearly with the
// nodes, and the solve never forms JᵀJ, whose condition number is the square of J's.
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

// The largest number of unknowns: the working storage of a pass is about 0.5 KB per unknown, so
// the limit keeps one correction near 1 GB.
inline constexpr std::size_t MULTIPLE_SHOOTING_MAX_UNKNOWNS = 2000000;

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

// The size check of a request, for the bindings to refuse before the run (a mask of the wrong
// length is left to the run's own check).
Result<void> check_shooting_request(std::size_t n_nodes, const MultipleShootingSettings& settings);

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

    std::size_t cols() const { return 6 * n_free + (var_time ? free_index.size() : 0); }
};

// The Euclidean norm of every column of J, in the order of the unknowns.
std::vector<double> column_norms(const Jacobian& jac);

// The δ minimising |J·δ + r|² + λ·|D·δ|² (d the diagonal of D, one entry per unknown, positive),
// by block Householder QR. An unknown whose triangular factor has a zero diagonal gets 0.
std::vector<double> damped_step(const Jacobian& jac, std::span<const double> r, std::span<const double> d,
                                double lambda);

// J·v, one entry per residual.
std::vector<double> jacobian_times(const Jacobian& jac, std::span<const double> v);

// The λ below which damping is lost in the rounding of J (relative to D²): the Gauss-Newton step.
inline constexpr double LAMBDA_GAUSS_NEWTON = 4.9e-32;

// A step of the trust-region iteration: δ, the λ it was solved with (0 for Gauss-Newton) and |D·δ|.
struct TrustStep {
    std::vector<double> delta;
    double lambda = 0.0;
    double length = 0.0;
};

// The Gauss-Newton step: the least-squares δ of least |D·δ| (λ at rounding level).
TrustStep gauss_newton_step(const Jacobian& jac, std::span<const double> r, std::span<const double> d);

// The trust-region step: `gauss_newton` when it lies within the radius, otherwise the damped step
// whose λ, searched from `lambda_hint`, brings |D·δ| just within it.
TrustStep trust_region_step(const Jacobian& jac, std::span<const double> r, std::span<const double> d, double radius,
                            double lambda_hint, const TrustStep& gauss_newton);

}  // namespace shooting

}  // namespace orvik
