// Embedded explicit Runge-Kutta pairs, the one step that runs them, and the step-size controller.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/ode/butcher_coefficients.hpp"
#include "core/ode/epoch_time.hpp"
#include "core/support/panic.hpp"

namespace orvik {

// One embedded pair. `b` always gives the propagated (higher-order) solution, `b_hat` only the
// error estimate. Row i of `a` holds exactly i entries, zeros included.
struct ButcherTable {
    std::span<const double> c;
    std::span<const std::span<const double>> a;
    std::span<const double> b;
    std::span<const double> b_hat;
    std::size_t stages;
    std::size_t order;
    std::size_t embedded_order;
};

extern const ButcherTable PD45_TABLE;  // Dormand-Prince RK5(4)7M
extern const ButcherTable PD78_TABLE;  // Prince-Dormand RK8(7)13M
extern const ButcherTable RK89_TABLE;  // Verner RK9(8), 16 stages

inline constexpr std::size_t RK_MAX_STAGES = 16;
inline constexpr std::size_t MAX_ADAPTIVE_STEPS = 500000;

enum class RkMethod : std::uint8_t { PD45 = 0, PD78 = 1, RK89 = 2 };

inline constexpr std::array<const ButcherTable*, 3> RK_METHOD_TABLES{&PD45_TABLE, &PD78_TABLE,
                                                                       &RK89_TABLE};

inline const ButcherTable& rk_method_table(RkMethod method) {
    auto index = static_cast<std::size_t>(method);
    ensure(index < RK_METHOD_TABLES.size(), "RkMethod value out of range");
    return *RK_METHOD_TABLES[index];
}

// The selection for an optional `method` argument: absent runs PD78.
inline const ButcherTable& optional_rk_method_table(std::optional<RkMethod> method) {
    return method ? rk_method_table(*method) : PD78_TABLE;
}

// (h_next, factor): the factor is 5 for a zero error, else 0.9·(tol/err)^(1/(order+1)) clamped
// to [0.1, 5]; a NaN factor passes the clamp.
inline std::pair<double, double> step_size_factor(double h, double err, double tol, std::size_t order) {
    double factor = 5.0;
    if (err != 0.0) {
        double e = 1.0 / (static_cast<double>(order) + 1.0);
        factor = std::pow(tol / err, e) * 0.9;
        if (factor < 0.1) factor = 0.1;
        if (factor > 5.0) factor = 5.0;
    }
    return {h * factor, factor};
}

// Stage derivatives, the stage state and the embedded solution of one step. Fixed-size states
// keep it in std::arrays (on the stack of the caller); a dynamic state allocates it once and
// reuses it for every step.
template <std::size_t N = std::dynamic_extent>
class RkWorkspace {
public:
    static constexpr std::size_t size() { return N; }
    std::span<double, N> k(std::size_t m) { return k_[m]; }
    std::span<double, N> stage() { return stage_; }
    std::span<double, N> y_hat() { return y_hat_; }

private:
    std::array<std::array<double, N>, RK_MAX_STAGES> k_;
    std::array<double, N> stage_, y_hat_;
};

template <>
class RkWorkspace<std::dynamic_extent> {
public:
    explicit RkWorkspace(std::size_t n) : n_(n), k_(RK_MAX_STAGES * n), stage_(n), y_hat_(n) {}
    std::size_t size() const { return n_; }
    std::span<double> k(std::size_t m) { return {k_.data() + m * n_, n_}; }
    std::span<double> stage() { return stage_; }
    std::span<double> y_hat() { return y_hat_; }

private:
    std::size_t n_;
    std::vector<double> k_, stage_, y_hat_;
};

namespace detail {

// What butcher_step returns for a right-hand side returning R.
template <class R>
struct StepOutcome;

template <>
struct StepOutcome<void> {
    using type = double;
};

template <>
struct StepOutcome<bool> {
    using type = std::optional<double>;
    static bool failed(bool ok) { return !ok; }
    static type error(bool) { return std::nullopt; }
};

template <class E>
struct StepOutcome<std::expected<void, E>> {
    using type = std::expected<double, E>;
    static bool failed(const std::expected<void, E>& r) { return !r.has_value(); }
    static type error(std::expected<void, E>&& r) { return std::unexpected(std::move(r.error())); }
};

}  // namespace detail

// A pair whose coefficients are known at compile time (see butcher_coefficients.hpp).
template <std::size_t S, const double* C, const double* A, const double* B, const double* B_HAT>
struct FixedPair {
    static constexpr std::size_t stages = S;
    static constexpr double c(std::size_t j) { return C[j]; }
    static constexpr double a(std::size_t j, std::size_t m) { return A[j * (j - 1) / 2 + m]; }
    static constexpr double b(std::size_t m) { return B[m]; }
    static constexpr double b_hat(std::size_t m) { return B_HAT[m]; }
};

using Pd45Pair = FixedPair<7, rk_coefficients::PD45_C, rk_coefficients::PD45_A, rk_coefficients::PD45_B,
                           rk_coefficients::PD45_B_HAT>;
using Pd78Pair = FixedPair<13, rk_coefficients::PD78_C, rk_coefficients::PD78_A, rk_coefficients::PD78_B,
                           rk_coefficients::PD78_B_HAT>;
using Rk89Pair = FixedPair<16, rk_coefficients::RK89_C, rk_coefficients::RK89_A, rk_coefficients::RK89_B,
                           rk_coefficients::RK89_B_HAT>;

namespace detail {

// Calls fn(integral_constant<M>) for M = 0 … count−1 in order, skipping every M whose coefficient
// coef(M) is exactly zero.
template <auto coef, class Fn, std::size_t... M>
inline void for_each_nonzero(Fn&& fn, std::index_sequence<M...>) {
    (
        [&] {
            if constexpr (coef(M) != 0.0) fn(std::integral_constant<std::size_t, M>{});
        }(),
        ...);
}

// out[l] = Σ_m coef(m)·k_m[l] in the order of m, starting from the first non-zero term. Adding a
// ±0 product to a non-zero partial sum changes nothing, so this equals the full sum from 0.0 bit
// for bit for finite stages (only the sign of an exact zero could differ).
template <auto coef, std::size_t S, class Ws, class Out>
inline void weight_sum(Ws& ws, Out out) {
    const std::size_t n = out.size();
    bool started = false;
    for_each_nonzero<coef>(
        [&](auto m) {
            auto km = ws.k(m);
            if (started) {
                for (std::size_t l = 0; l < n; ++l) out[l] = out[l] + coef(m) * km[l];
            } else {
                for (std::size_t l = 0; l < n; ++l) out[l] = coef(m) * km[l];
            }
            started = true;
        },
        std::make_index_sequence<S>{});
}

}  // namespace detail

// One embedded step of the pair P from (t, y) over h (either sign). rhs(t, y, dy) writes the
// derivative into dy (spans of extent N) and returns void (cannot fail: the step returns the
// error as a double), bool (false = failed, the rhs keeps its error: std::optional<double>) or
// std::expected<void, E> (std::expected<double, E>, E handed back unchanged). The step writes
// the propagated state into y_new (which may alias y) and the embedded solution into
// ws.y_hat(); ws.k(j) keeps the stage derivatives, k(0) at (t, y). The error is the Euclidean
// norm of y_new − ŷ over the first state_error_dim components (all when absent).
//
// Stage j is Y = y, then Y = (a_jm·h)·k_m + Y for m in order; the weights sum b_m·k_m in order;
// ŷ = Σ·h + y. Products with an exactly zero coefficient are left out (see weight_sum).
//
// t is a double or an EpochTime (epoch_time.hpp); stage j runs at time_plus(t, c_j·h).
template <class P, std::size_t N, class Rhs, class Time>
auto fixed_butcher_step(Time t, std::type_identity_t<std::span<const double, N>> y, double h, Rhs&& rhs,
                        std::type_identity_t<std::span<double, N>> y_new, RkWorkspace<N>& ws,
                        std::optional<std::size_t> state_error_dim = std::nullopt) {
    using R = std::invoke_result_t<Rhs&, double, std::span<const double, N>, std::span<double, N>>;
    using Outcome = detail::StepOutcome<std::remove_cvref_t<R>>;
    using Out = typename Outcome::type;
    const std::size_t n = y.size();
    ensure(n == ws.size() && y_new.size() == n, "Runge-Kutta workspace does not match the state");

    // Fills the input of stage j (1 ≤ j < s) and returns its time.
    const std::span<const double, N> Y = ws.stage();
    auto stage_input = [&]<std::size_t j>(std::integral_constant<std::size_t, j>) {
        auto Yw = ws.stage();
        for (std::size_t l = 0; l < n; ++l) Yw[l] = y[l];
        detail::for_each_nonzero<[](std::size_t m) { return P::a(j, m); }>(
            [&](auto m) {
                const double p = P::a(j, m) * h;
                auto km = ws.k(m);
                for (std::size_t l = 0; l < n; ++l) Yw[l] = p * km[l] + Yw[l];
            },
            std::make_index_sequence<j>{});
        return time_plus(t, P::c(j) * h);
    };
    constexpr auto later_stages = std::make_index_sequence<P::stages - 1>{};
    // The first stage is taken at exactly (t, y).
    const double t_start = time_value(t);
    if constexpr (std::is_void_v<R>) {
        rhs(t_start, y, ws.k(0));
        [&]<std::size_t... J>(std::index_sequence<J...>) {
            (rhs(stage_input(std::integral_constant<std::size_t, J + 1>{}), Y, ws.k(J + 1)), ...);
        }(later_stages);
    } else {
        R r = rhs(t_start, y, ws.k(0));
        if (!Outcome::failed(r)) {
            [&]<std::size_t... J>(std::index_sequence<J...>) {
                ((r = rhs(stage_input(std::integral_constant<std::size_t, J + 1>{}), Y, ws.k(J + 1)),
                  !Outcome::failed(r)) &&
                 ...);
            }(later_stages);
        }
        if (Outcome::failed(r)) return Out(Outcome::error(std::move(r)));
    }

    // The propagated weights' sum goes through the stage buffer, which no stage needs any more.
    auto S = ws.stage();
    auto y_hat = ws.y_hat();
    detail::weight_sum<[](std::size_t m) { return P::b(m); }, P::stages>(ws, S);
    detail::weight_sum<[](std::size_t m) { return P::b_hat(m); }, P::stages>(ws, y_hat);
    for (std::size_t l = 0; l < n; ++l) {
        y_hat[l] = y_hat[l] * h + y[l];  // before y_new[l], which may overwrite y[l]
        y_new[l] = S[l] * h + y[l];
    }

    const std::size_t d = state_error_dim ? std::min(*state_error_dim, n) : n;
    double sum = -0.0;  // an empty norm stays −0.0
    for (std::size_t l = 0; l < d; ++l) {
        double diff = y_new[l] - y_hat[l];
        sum = sum + diff * diff;
    }
    return Out(std::sqrt(sum));
}

// The step of one of the three tables, by its record.
template <std::size_t N, class Rhs, class Time>
auto butcher_step(const ButcherTable& table, Time t, std::type_identity_t<std::span<const double, N>> y,
                  double h, Rhs&& rhs, std::type_identity_t<std::span<double, N>> y_new,
                  RkWorkspace<N>& ws, std::optional<std::size_t> state_error_dim = std::nullopt) {
    if (&table == &PD78_TABLE) return fixed_butcher_step<Pd78Pair, N>(t, y, h, rhs, y_new, ws, state_error_dim);
    if (&table == &PD45_TABLE) return fixed_butcher_step<Pd45Pair, N>(t, y, h, rhs, y_new, ws, state_error_dim);
    ensure(&table == &RK89_TABLE, "Runge-Kutta step with a table that is not one of the three pairs");
    return fixed_butcher_step<Rk89Pair, N>(t, y, h, rhs, y_new, ws, state_error_dim);
}

}  // namespace orvik
