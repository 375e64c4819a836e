// Pseudo-arclength continuation of planar periodic CR3BP orbits over the full period. The
// unknowns are X = (x, y, vx, vy, T); inside every linear system the period enters as T/10.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/periodic/planar_pal_result.hpp"
#include "core/restricted/variational_state.hpp"
#include "core/support/result.hpp"

namespace orvik {

using PlanarVector = std::array<double, 5>;  // (x, y, vx, vy, T), or a tangent (.., τ)

struct PlanarPalOptions {
    std::optional<double> max_step;
    double tolerance;
    std::uint64_t max_iterations;
    double rtol, atol;
};

// How a continuation ends; the value is the row of its status texts.
enum class PalRow : std::uint8_t {
    Complete = 0,
    IterationLimit = 1,
    Stagnation = 2,
    RankDeficient = 3,
    PropagationFailed = 4,
    NonPositivePeriod = 5,
    InvalidInput = 6,
};

// The failure of one operation of the continuation, as the row it ends the run with.
using PlanarPalError = PalRow;

struct PlanarPeriodStm {
    std::array<double, 4> residual;                  // (x, y, vx, vy)(T) − (x, y, vx, vy)
    std::array<std::array<double, 4>, 4> block;      // Φp − I over x, y, vx, vy
    std::array<double, 4> period_column;             // 10·(vx, vy, ax, ay)(T)
    State6 final_state;
};

struct PlanarPhase {
    double residual;               // (Y − X_ref)·f(X_ref)/|f(X_ref)| over the four state components
    std::array<double, 4> unit_row;  // f(X_ref)/|f(X_ref)|
};

struct BorderedSolve {
    std::array<double, 5> delta;
    std::uint64_t rank;
    double condition;
};

using AugmentedMatrix = std::array<std::array<double, 5>, 6>;

struct AugmentedSystem {
    std::array<double, 6> residuals;
    AugmentedMatrix matrix;
    double condition;
    double closure_error;
    double jacobi_drift;
};

struct PlanarTangent {
    PlanarVector tangent;  // unit length in (x, y, vx, vy, τ); sign as the decomposition gives it
    double condition;      // σ0/σ3
};

// Every propagation of one run goes through here; the last one is remembered by the bits of X,
// so that evaluating the same X again (an accepted line-search trial, the tangent of an orbit
// just evaluated) costs nothing and gives the same bits.
class PlanarPeriodPropagator {
public:
    PlanarPeriodPropagator(double mu, const PlanarPalOptions& options, bool memo = true)
        : mu_(mu), options_(options), memo_(memo) {}

    Result<PlanarPeriodStm, PlanarPalError> operator()(const PlanarVector& x);

    double mu() const { return mu_; }
    std::uint64_t propagations() const { return propagations_; }

private:
    double mu_;
    PlanarPalOptions options_;
    bool memo_;
    std::uint64_t propagations_ = 0;
    std::optional<std::array<std::uint64_t, 5>> key_;
    Result<PlanarPeriodStm, PlanarPalError> last_ = fail(PalRow::PropagationFailed);
};

// The planar state of a 6-state with the given period.
PlanarVector planar_unknowns(const State6& state, double period);

Result<PlanarPeriodStm, PlanarPalError> propagate_planar_period_stm(double mu, const PlanarVector& x,
                                                                   const PlanarPalOptions& options);
Result<PlanarPhase, PlanarPalError> planar_cr3bp_vector_field(double mu, const PlanarVector& y,
                                                              const PlanarVector& x_ref);
Result<BorderedSolve, PlanarPalError> svd_solve_bordered(const AugmentedMatrix& a, const std::array<double, 6>& r);
Result<AugmentedSystem, PlanarPalError> evaluate_augmented_system(PlanarPeriodPropagator& propagate,
                                                                  const PlanarVector& y, const PlanarVector& x_ref,
                                                                  const PlanarVector& t, double ds);
Result<PlanarTangent, PlanarPalError> compute_planar_tangent(PlanarPeriodPropagator& propagate,
                                                             const PlanarVector& y);

// Jacobi constant with both distances floored at 1e-10.
double floored_jacobi_constant(double mu, const State6& state);

// The continuation; every outcome, failures included, is a result with one status row.
PlanarPalRustResult planar_full_period_pal(double mu, const State6& seed_state, double seed_period,
                                           std::uint64_t n_orbits, double step_size,
                                           const std::string& initial_direction, const PlanarPalOptions& options);

// The same run with the memo of the last propagation switched on or off, counting propagations.
PlanarPalRustResult planar_full_period_pal(double mu, const State6& seed_state, double seed_period,
                                           std::uint64_t n_orbits, double step_size,
                                           const std::string& initial_direction, const PlanarPalOptions& options,
                                           bool memo, std::uint64_t& propagations);

}  // namespace orvik
