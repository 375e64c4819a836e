// Stable and unstable invariant manifolds of CR3BP periodic orbits: the seeds (orbit states
// displaced along the hyperbolic eigenvector of the monodromy matrix, carried around the orbit
// by the STM) and the arcs grown from them on one shared sample grid.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/restricted/variational_state.hpp"
#include "core/support/result.hpp"

namespace orvik {

// Which eigenvalue the seeds follow (modulus below or above 1) and, for the arcs, the direction
// of time (backward for the stable manifold).
enum class ManifoldKind { Stable, Unstable };

// Exactly "stable" or "unstable"; anything else is refused with the text quoted.
Result<ManifoldKind> parse_manifold_kind(std::string_view text);

// `count` values (k / (count − 1))·end, the first 0 and the last `end` exactly. count < 2 is a bug
// of the caller.
std::vector<double> linspace(double end, std::size_t count);

struct Eigenpair {
    double lambda;
    State6 v;  // unit Euclidean length
};

// Power iteration on a row-major 6×6 A; the result after 200 products stands even without
// convergence (check_eigenpair decides). Fails only when an iterate vanishes.
Result<Eigenpair> monodromy_power_iteration(const Mat6& a);

// |M·v − λ·v| ≤ 1e-6·(|λ| + 1); false for NaN.
bool check_eigenpair(const Mat6& m, double lambda, const State6& v);

// The unit eigenvector of the real eigenvalue above 1 (Unstable) or below 1 (Stable, by power
// iteration on the inverse); its sign is the one the iteration ends with.
Result<State6> monodromy_eigen_direction(const Mat6& monodromy, ManifoldKind kind);

struct ManifoldSeeds {
    std::vector<State6> seeds;         // seed i belongs to phase i
    std::vector<State6> phase_states;  // the orbit at phase i; phase 0 is the initial state
    State6 eigvec0{};                  // the eigenvector at phase 0
};

Result<ManifoldSeeds> manifold_seeds(double mu, const State6& initial_state, double period, ManifoldKind kind,
                                     double branch_sign, double epsilon, std::uint64_t n_points, double rtol,
                                     double atol, std::optional<double> max_step);

// The arcs' signed duration: forward for the unstable manifold, backward for the stable one.
double manifold_duration(ManifoldKind kind, double t_span);

// Samples of the shared grid: max(⌈|T| / sample_dt⌉ + 1, 2), saturating at 2^64 − 1 (an infinite
// duration) and reading NaN or a negative quotient as 0.
std::uint64_t manifold_sample_count(double duration, double sample_dt);

// The parallel switch of the arcs: an explicit choice wins, then n_workers ≥ 2 selects the pool,
// then ORVIK_MANIFOLD_PARALLEL (serial when unset).
bool manifold_parallel(std::optional<bool> parallel, std::optional<std::uint64_t> n_workers);

struct ManifoldArc {
    std::vector<double> times;
    std::vector<State6> states;  // the first is the seed
};

struct ManifoldArcs {
    std::vector<ManifoldArc> arcs;             // the seeds whose propagation succeeded, in order
    std::vector<std::uint64_t> seed_indices;   // the seed of each arc
    std::uint64_t n_failures = 0;
};

Result<ManifoldArc> propagate_manifold_arc(double mu, const State6& seed, double duration,
                                           std::span<const double> grid, double rtol, double atol,
                                           std::optional<double> max_step);

// Every seed over `duration` on the grid of manifold_sample_count samples, which the caller has
// checked to be storable; a seed whose propagation fails is counted and dropped. Both give the
// same bits.
ManifoldArcs manifold_arcs_serial(double mu, std::span<const State6> seeds, double duration, double sample_dt,
                                  double rtol, double atol, std::optional<double> max_step);
ManifoldArcs manifold_arcs_parallel(double mu, std::span<const State6> seeds, double duration, double sample_dt,
                                    double rtol, double atol, std::optional<double> max_step);

}  // namespace orvik
