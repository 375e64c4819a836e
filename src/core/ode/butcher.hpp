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

// One embedded step of `table` from (t, y) over h (either sign). rhs(t, y, dy) writes the
// derivative into dy (spans of extent N) and returns void (cannot fail: the step returns the
// error as a double), bool (false = failed, the rhs keeps its error: std::optional<double>) or
// std::expected<void, E> (std::expected<double, E>, E handed back unchanged). The step writes
// the propagated state into y_new (which may alias y) and the embedded solution into
// ws.y_hat(); ws.k(j) keeps the stage derivatives, k(0) at (t, y). The error is the Euclidean
// norm of y_new − ŷ over the first state_error_dim components (all when absent).
template <std::size_t N, class Rhs>
auto butcher_step(const ButcherTable& table, double t, std::type_identity_t<std::span<const double, N>> y,
                  double h, Rhs&& rhs, std::type_identity_t<std::span<double, N>> y_new,
                  RkWorkspace<N>& ws, std::optional<std::size_t> state_error_dim = std::nullopt) {
    using R = std::invoke_result_t<Rhs&, double, std::span<const double, N>, std::span<double, N>>;
    using Outcome = detail::StepOutcome<std::remove_cvref_t<R>>;
    using Out = typename Outcome::type;
    const std::size_t s = table.stages;
    const std::size_t n = y.size();
    ensure(s >= 1 && s <= RK_MAX_STAGES, "Butcher table stage count out of range");
    ensure(n == ws.size() && y_new.size() == n, "Runge-Kutta workspace does not match the state");

    for (std::size_t j = 0; j < s; ++j) {
        std::span<const double, N> yj = y;
        double tj = t;  // the first stage is taken at exactly (t, y)
        if (j > 0) {
            auto Y = ws.stage();
            for (std::size_t l = 0; l < n; ++l) Y[l] = y[l];
            auto row = table.a[j];
            for (std::size_t m = 0; m < row.size(); ++m) {
                double p = row[m] * h;
                auto km = ws.k(m);
                for (std::size_t l = 0; l < n; ++l) Y[l] = p * km[l] + Y[l];
            }
            yj = Y;
            tj = table.c[j] * h + t;
        }
        if constexpr (std::is_void_v<R>) {
            rhs(tj, yj, ws.k(j));
        } else {
            R r = rhs(tj, yj, ws.k(j));
            if (Outcome::failed(r)) return Out(Outcome::error(std::move(r)));
        }
    }

    auto S = ws.stage();
    auto y_hat = ws.y_hat();
    for (std::size_t l = 0; l < n; ++l) S[l] = y_hat[l] = 0.0;
    for (std::size_t m = 0; m < s; ++m) {
        double bm = table.b[m], bhm = table.b_hat[m];
        auto km = ws.k(m);
        for (std::size_t l = 0; l < n; ++l) {
            S[l] = S[l] + bm * km[l];
            y_hat[l] = y_hat[l] + bhm * km[l];
        }
    }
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

}  // namespace orvik
