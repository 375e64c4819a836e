/*
 * Validates a low-thrust request and then runs the generic forward loop on either the 7-state or
 * the 64-state variational system. Window cutting is off, and a spent step budget fails the run.
 * The right-hand sides pass through to the augmented equations of motion. The record callbacks
 * slice each output into [r, v, m], and for the 64-state also into Φ and S.
 */
#include "core/propagation/lowthrust_propagation.hpp"

#include <algorithm>

#include "core/propagation/forward_loop.hpp"
#include "core/propagation/forward_request.hpp"

namespace orvik::propagation {

namespace {

// Steps end only on output times. A run that spends max_steps before the last output time fails
// instead of returning a shorter trajectory.
constexpr ForwardLoopRules LOWTHRUST_RULES{.cut_at_windows = false, .budget_is_error = true};

// The checks run in this order: an empty t_eval, then h_init and tol, then finiteness and
// ordering, then the result size.
Result<void> check_request(double t0, std::span<const double> y0, double h_init, double tol,
                           std::span<const double> t_eval, std::size_t values_per_time) {
    if (t_eval.empty()) return fail("t_eval must not be empty");
    // Written as !(x > 0), the test also rejects NaN along with zero and negative values.
    if (!(h_init > 0.0) || !(tol > 0.0)) return fail("tol and h_init must be positive");
    if (auto ok = check_forward_request(t0, y0, t_eval); !ok) return ok;
    return check_result_size(t_eval.size(), values_per_time);
}

// Copies M values starting at index `from`. The callers keep from + M ≤ N: 0 + 7, 7 + 36 = 43, and
// 43 + 21 = 64.
template <std::size_t N, std::size_t M>
std::array<double, M> slice(std::span<const double, N> y, std::size_t from) {
    std::array<double, M> out;
    std::copy_n(y.begin() + static_cast<std::ptrdiff_t>(from), M, out.begin());
    return out;
}

void take_counts(LowThrustTrajectory& out, const StepCounts& counts) {
    out.n_steps = counts.n_steps;
    out.n_rejected = counts.n_rejected;
    out.n_steps_capped = counts.n_steps_capped;
}

}  // namespace

// An error from the augmented equations is passed on with its text, and dy is left untouched.
Result<void> LowThrustRhs::operator()(double t, std::span<const double, 7> y, std::span<double, 7> dy) const {
    const State7 s = slice<7, 7>(y, 0);
    auto d = forces::augmented_eom_7d(forces, observer, t, s, thrust);
    if (!d) return fail(std::move(d.error()));
    std::copy(d->begin(), d->end(), dy.begin());
    return {};
}

// theta1 and theta2 set the thrust direction for the control sensitivities. An error is passed on
// as for the 7-state.
Result<void> LowThrustSensitivityRhs::operator()(double t, std::span<const double, 64> y,
                                                 std::span<double, 64> dy) const {
    const State64 s = slice<64, 64>(y, 0);
    auto d = forces::augmented_eom_64d(forces, observer, t, s, thrust, theta1, theta2);
    if (!d) return fail(std::move(d.error()));
    std::copy(d->begin(), d->end(), dy.begin());
    return {};
}

Result<LowThrustTrajectory> propagate_lowthrust(RkMethod method, double t0, const State7& y0, double h_init,
                                                double tol, std::span<const double> t_eval, std::string_view observer,
                                                std::span<const forces::CompiledForce> forces,
                                                const ThrustParams& thrust, std::uint64_t max_steps) {
    // Only the 7-state is recorded at each output time, so 7 values per time are counted.
    if (auto ok = check_request(t0, y0, h_init, tol, t_eval, 7); !ok) return fail(std::move(ok.error()));
    LowThrustTrajectory out;
    out.time.reserve(t_eval.size());
    out.states.reserve(t_eval.size());
    // The 7-state y0 goes straight into forward_output_loop<7> as its start. Each output copies
    // the whole state.
    auto counts = forward_output_loop<7>(rk_method_table(method), t0, y0, h_init, tol, t_eval, max_steps,
                                         LOWTHRUST_RULES, forces, LowThrustRhs{forces, observer, thrust},
                                         [&](double time, std::span<const double, 7> y) {
                                             out.time.push_back(time);
                                             out.states.push_back(slice<7, 7>(y, 0));
                                         });
    if (!counts) return fail(std::move(counts.error()));
    take_counts(out, *counts);
    return out;
}

Result<LowThrustTrajectory> propagate_lowthrust_sensitivity(RkMethod method, double t0, const State7& y0,
                                                            double h_init, double tol, std::span<const double> t_eval,
                                                            std::string_view observer,
                                                            std::span<const forces::CompiledForce> forces,
                                                            const ThrustParams& thrust, double theta1, double theta2,
                                                            std::uint64_t max_steps) {
    // A sensitivity run records 7 + 36 + 21 = 64 values per output time.
    if (auto ok = check_request(t0, y0, h_init, tol, t_eval, 64); !ok) return fail(std::move(ok.error()));
    State64 start{};
    std::copy(y0.begin(), y0.end(), start.begin());
    // Φ occupies entries 7..42 of the 64-state, row-major, so 7 + 7k (7, 14, …, 42) is its
    // diagonal. S at 43..63 stays zero.
    for (std::size_t k = 0; k < 6; ++k) start[7 + 7 * k] = 1.0;
    LowThrustTrajectory out;
    out.time.reserve(t_eval.size());
    out.states.reserve(t_eval.size());
    out.stm.reserve(t_eval.size());
    out.sensitivity.reserve(t_eval.size());
    auto counts = forward_output_loop<64>(rk_method_table(method), t0, start, h_init, tol, t_eval, max_steps,
                                          LOWTHRUST_RULES, forces,
                                          LowThrustSensitivityRhs{forces, observer, thrust, theta1, theta2},
                                          [&](double time, std::span<const double, 64> y) {
                                              out.time.push_back(time);
                                              // The slice offsets follow the state layout: [r, v,
                                              // m] at 0, Φ at 7 and S at 43.
                                              out.states.push_back(slice<64, 7>(y, 0));
                                              out.stm.push_back(slice<64, 36>(y, 7));
                                              out.sensitivity.push_back(slice<64, 21>(y, 43));
                                          });
    if (!counts) return fail(std::move(counts.error()));
    take_counts(out, *counts);
    return out;
}

}  // namespace orvik::propagation
