// Adaptive solve of y' = f(t, y) with output at requested times and optional event location.
// Time may be an epoch: the loop keeps it on an EpochTime clock, so that no step rounds it; f and
// the event functions see the best double of each time. The loop never throws on its own account:
// whatever stops it early, it returns the points recorded so far with success = false and the
// reason. A right-hand side or event function that throws unwinds through it cleanly.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/ode/butcher.hpp"
#include "core/ode/epoch_time.hpp"
#include "core/support/format.hpp"
#include "core/support/result.hpp"

namespace orvik {

struct IvpSolution {
    std::vector<double> time;
    std::vector<std::vector<double>> states;
    std::size_t n_steps = 0;  // attempted steps, rejected ones included
    std::vector<std::vector<double>> t_events;
    std::vector<std::vector<std::vector<double>>> y_events;
    std::optional<std::size_t> terminal_event;
    bool success = true;
    std::string message;  // empty on success
};

// g(t, y) returns double (cannot fail) or Result<double>. A zero of g crossed upward counts when
// direction is not negative, downward when it is not positive.
template <class G>
struct IvpEvent {
    G g;
    double direction;
    bool terminal;
};

// sqrt(mean over the first state_error_dim components of ((y_new − ŷ)/(atol + rtol·max(|y|, |y_new|)))²);
// −0.0 when no component is controlled. A component whose scale is 0 adds 0 when its difference is 0
// and +∞ otherwise.
double scaled_rms_error(std::span<const double> y, std::span<const double> y_new, std::span<const double> y_hat,
                        double rtol, double atol, std::optional<std::size_t> state_error_dim);

// The signed first step: a magnitude from the scaled sizes of y0 and f0, capped by |t_end − t0|
// and max_step (NaN operands ignored), in the direction of t_end − t0.
double initial_step(std::span<const double> y0, std::span<const double> f0, double rtol, double atol, double t0,
                    double t_end, double max_step);

namespace detail {

// Runs rhs, a void, bool or expected<void, E> callable, and words its failure for the report.
template <class Rhs>
Result<void> call_rhs(Rhs& rhs, double t, std::span<const double> y, std::span<double> dy) {
    using R = std::invoke_result_t<Rhs&, double, std::span<const double>, std::span<double>>;
    if constexpr (std::is_void_v<R>) {
        rhs(t, y, dy);
        return {};
    } else if constexpr (std::is_same_v<R, bool>) {
        if (rhs(t, y, dy)) return {};
        return fail(fill("right-hand side failed at t={}", {fmt_float(t)}));
    } else {
        R r = rhs(t, y, dy);
        if (r) return {};
        return fail(fill("right-hand side failed at t={}: {}", {fmt_float(t), std::string(r.error())}));
    }
}

template <class G>
Result<double> call_event(G& g, std::size_t k, double t, std::span<const double> y) {
    using R = std::invoke_result_t<G&, double, std::span<const double>>;
    if constexpr (std::is_arithmetic_v<R>) {
        return static_cast<double>(g(t, y));
    } else {
        R r = g(t, y);
        if (r) return static_cast<double>(*r);
        return fail(fill("event function {} failed at t={}: {}",
                         {std::to_string(k), fmt_float(t), std::string(r.error())}));
    }
}

// A zero of g between g_old and g_new crossed in a permitted direction; a zero start or a NaN
// end never crosses.
inline bool event_crosses(double g_old, double g_new, double direction) {
    if (g_old == 0.0) return false;
    bool up = g_old < 0.0 && g_new >= 0.0 && !(direction < 0.0);
    bool down = g_old > 0.0 && g_new <= 0.0 && !(direction > 0.0);
    return up || down;
}

// One solve: the loop state, its buffers (allocated once) and the event search.
template <class Rhs, class G>
class IvpLoop {
public:
    IvpLoop(const ButcherTable& table, Rhs& rhs, std::span<IvpEvent<G>> events, double rtol, double atol,
            std::optional<std::size_t> state_error_dim, std::size_t n)
        : table_(table), rhs_(rhs), events_(events), rtol_(rtol), atol_(atol), state_error_dim_(state_error_dim),
          ws_(n), y_(n), y_new_(n), y_x_(n), f_old_(n), f_new_(n), g_prev_(events.size()) {}

    IvpSolution run(double t0, double t_end, std::span<const double> y0, std::span<const double> t_eval,
                    double max_step, std::size_t max_steps);

private:
    struct Crossing {
        std::size_t k;
        double tau;  // offset from the start of the step
        double t;    // the best double of the crossing's time
        std::vector<double> y;
    };

    Result<void> f(double t, std::span<const double> y, std::span<double> dy) { return call_rhs(rhs_, t, y, dy); }
    auto f_ref() {
        return [this](double t, std::span<const double> y, std::span<double> dy) { return f(t, y, dy); };
    }
    Result<double> g(std::size_t k, double t, std::span<const double> y) {
        return call_event(events_[k].g, k, t, y);
    }

    void record(double t, std::span<const double> y) {
        sol_.time.push_back(t);
        sol_.states.emplace_back(y.begin(), y.end());
    }
    void stop(std::string message) {
        sol_.success = false;
        sol_.message = std::move(message);
    }

    // The accepted step runs from t_old over dt and ends at t_new (the best double of its end).
    Result<bool> search_events(const EpochTime& t_old, double dt, double t_new);
    Result<Crossing> locate(std::size_t k, const EpochTime& t_old, double dt, double t_new, double g_old,
                            double g_new);
    void hermite(double theta, double dt, std::span<double> out) const;
    void keep_crossings();

    const ButcherTable& table_;
    Rhs& rhs_;
    std::span<IvpEvent<G>> events_;
    double rtol_, atol_;
    std::optional<std::size_t> state_error_dim_;
    RkWorkspace<> ws_;
    std::vector<double> y_, y_new_, y_x_, f_old_, f_new_, g_prev_;
    std::vector<Crossing> crossings_;
    IvpSolution sol_;
};

template <class Rhs, class G>
IvpSolution IvpLoop<Rhs, G>::run(double t0, double t_end, std::span<const double> y0,
                                 std::span<const double> t_eval, double max_step, std::size_t max_steps) {
    const std::size_t m = t_eval.size();
    sol_.t_events.resize(events_.size());
    sol_.y_events.resize(events_.size());
    sol_.time.reserve(m);
    sol_.states.reserve(m);

    if (auto r = f(t0, y0, f_old_); !r) {
        record(t0, y0);
        stop(std::move(r.error()));
        return std::move(sol_);
    }
    double h = initial_step(y0, f_old_, rtol_, atol_, t0, t_end, max_step);
    for (std::size_t k = 0; k < events_.size(); ++k) {
        auto gk = g(k, t0, y0);
        if (!gk) {
            record(t0, y0);
            stop(std::move(gk.error()));
            return std::move(sol_);
        }
        g_prev_[k] = *gk;
    }

    // The floors below are relative to the time elapsed since t0, which the clock holds exactly: a
    // run from any epoch then reaches its outputs and shrinks its steps as it would from ET 0 (relative
    // to the epoch itself they would be 8e-6 s at ET 8.2e8 and 1e-4 s at 1e10, larger than many steps).
    EpochTime t(t0);
    auto elapsed = [&] { return std::abs(time_since(t, t0)); };
    auto at_output = [&](std::size_t i) { return std::abs(time_until(t_eval[i], t)) < (elapsed() + 1.0) * 1e-14; };
    std::size_t i = 0;
    for (; i < m && at_output(i); ++i) record(t_eval[i], y0);

    std::copy(y0.begin(), y0.end(), y_.begin());
    std::size_t attempts = 0;
    while (i < m) {
        if (attempts >= max_steps) {
            stop(fill("max_steps = {} exhausted at t={}", {std::to_string(max_steps), fmt_float(time_value(t))}));
            break;
        }
        // Head for the next output time, whichever side of t it lies, and never past it.
        const double toward = time_until(t_eval[i], t);
        const bool to_output = std::abs(h) >= std::abs(toward);
        const double hs = to_output ? toward : std::copysign(std::abs(h), toward);
        if (hs == 0.0) {  // equal t_span ends or max_step 0: no step could ever move t
            stop(fill("zero step size at t={}: t_span has equal ends or max_step is 0", {fmt_float(time_value(t))}));
            break;
        }
        auto step = butcher_step(table_, t, y_, hs, f_ref(), y_new_, ws_, state_error_dim_);
        ++attempts;
        if (!step) {
            stop(std::move(step.error()));
            break;
        }
        double err = scaled_rms_error(y_, y_new_, ws_.y_hat(), rtol_, atol_, state_error_dim_);
        if (std::isnan(err)) {
            stop(fill("step error is NaN at t={}", {fmt_float(time_value(t))}));
            break;
        }
        // Ten machine epsilons relative to the elapsed time: a smaller step cannot make progress.
        if (err > 1.0 && (elapsed() + 1.0) * 2.220446049250313e-15 >= std::abs(hs)) {
            stop(fill("step size fell below the rounding floor at t={}", {fmt_float(time_value(t))}));
            break;
        }
        if (err <= 1.0) {
            EpochTime t_new = t;
            time_advance(t_new, hs, to_output ? std::optional<double>(t_eval[i]) : std::nullopt);
            auto ended = search_events(t, hs, time_value(t_new));
            if (!ended) {
                stop(std::move(ended.error()));
                break;
            }
            if (*ended) break;
            t = t_new;
            std::swap(y_, y_new_);
            for (; i < m && at_output(i); ++i) record(t_eval[i], y_);
        }
        h = step_size_factor(hs, err, 1.0, table_.embedded_order).first;
        if (std::abs(h) > max_step) h = std::copysign(max_step, h);
    }
    sol_.n_steps = attempts;
    return std::move(sol_);
}

// Checks every event at the end of an accepted step (y_ → y_new_ over dt from t_old) and locates
// the crossings, all of which are recorded. The first terminal event in list order ends the solve
// at its crossing. Returns whether it ended.
template <class Rhs, class G>
Result<bool> IvpLoop<Rhs, G>::search_events(const EpochTime& t_old, double dt, double t_new) {
    crossings_.clear();
    bool dense = false;
    for (std::size_t k = 0; k < events_.size(); ++k) {
        auto g_new = g(k, t_new, y_new_);
        if (!g_new) {
            keep_crossings();
            return fail(std::move(g_new.error()));
        }
        double g_old = g_prev_[k];
        g_prev_[k] = *g_new;
        if (!event_crosses(g_old, *g_new, events_[k].direction)) continue;
        if (!dense) {  // end derivatives of the step, for its interpolant
            auto k0 = ws_.k(0);
            std::copy(k0.begin(), k0.end(), f_old_.begin());
            if (auto r = f(t_new, y_new_, f_new_); !r) {
                keep_crossings();
                return fail(std::move(r.error()));
            }
            dense = true;
        }
        auto hit = locate(k, t_old, dt, t_new, g_old, *g_new);
        if (!hit) {
            keep_crossings();
            return fail(std::move(hit.error()));
        }
        crossings_.push_back(std::move(*hit));
    }
    const Crossing* first = nullptr;
    for (const Crossing& c : crossings_)
        if (events_[c.k].terminal) {
            first = &c;
            break;
        }
    if (first) {
        record(first->t, first->y);
        sol_.terminal_event = first->k;
    }
    keep_crossings();
    return first != nullptr;
}

template <class Rhs, class G>
void IvpLoop<Rhs, G>::keep_crossings() {
    for (Crossing& c : crossings_) {
        sol_.t_events[c.k].push_back(c.t);
        sol_.y_events[c.k].push_back(std::move(c.y));
    }
    crossings_.clear();
}

// Cubic Hermite interpolant of the step at θ ∈ [0, 1] from both end states and derivatives.
template <class Rhs, class G>
void IvpLoop<Rhs, G>::hermite(double theta, double dt, std::span<double> out) const {
    double u = 1.0 - theta;
    double h00 = (1.0 + 2.0 * theta) * u * u, h10 = theta * u * u * dt;
    double h01 = theta * theta * (3.0 - 2.0 * theta), h11 = -theta * theta * u * dt;
    for (std::size_t l = 0; l < out.size(); ++l)
        out[l] = h00 * y_[l] + h10 * f_old_[l] + h01 * y_new_[l] + h11 * f_new_[l];
}

// Locates the crossing of event k in the step of dt from t_old: bisection on the Hermite interpolant
// gives a start and a slope; a safeguarded secant iteration on G(τ) = g(t_old + τ, one step of
// length τ from the step start) then makes the time as accurate as the integration itself.
template <class Rhs, class G>
auto IvpLoop<Rhs, G>::locate(std::size_t k, const EpochTime& t_old, double dt, double t_new, double g_old,
                             double g_new) -> Result<Crossing> {
    if (g_new == 0.0) return Crossing{k, dt, t_new, y_new_};
    // The crossing is sought as an offset from the step start, which the clock holds exactly: its
    // accuracy is relative to the step, whatever the epoch.
    const double t_tol = 4.0 * std::numeric_limits<double>::epsilon() * std::abs(dt);

    double lo = 0.0, hi = 1.0, g_lo = g_old, g_hi = g_new;
    while ((hi - lo) > 1e-6 && (hi - lo) * std::abs(dt) > t_tol) {
        double theta = (hi + lo) * 0.5;
        hermite(theta, dt, y_x_);
        auto g_theta = g(k, time_plus(t_old, dt * theta), y_x_);
        if (!g_theta) return fail(std::move(g_theta.error()));
        if (*g_theta == 0.0) {
            lo = hi = theta;
            break;
        }
        if ((*g_theta > 0.0) != (g_lo > 0.0)) {
            hi = theta;
            g_hi = *g_theta;
        } else {
            lo = theta;
            g_lo = *g_theta;
        }
    }
    double theta = lo;
    double slope = (g_new - g_old) / dt;
    if (hi > lo) {
        theta = std::clamp(lo - g_lo * (hi - lo) / (g_hi - g_lo), lo, hi);
        slope = (g_hi - g_lo) / ((hi - lo) * dt);
    }

    double a = 0.0, g_a = g_old, b = dt;  // G changes sign between a and b
    double x = theta * dt, x_prev = 0.0, g_prev = 0.0;
    for (int it = 0; it < 16; ++it) {
        if (auto r = butcher_step(table_, t_old, y_, x, f_ref(), y_x_, ws_); !r)
            return fail(std::move(r.error()));
        auto g_x = g(k, time_plus(t_old, x), y_x_);
        if (!g_x) return fail(std::move(g_x.error()));
        if (*g_x == 0.0) break;
        if ((*g_x > 0.0) == (g_a > 0.0)) {
            a = x;
            g_a = *g_x;
        } else {
            b = x;
        }
        if (it > 0 && x != x_prev) slope = (*g_x - g_prev) / (x - x_prev);
        double x_next = x - *g_x / slope;
        if (!(x_next > std::min(a, b) && x_next < std::max(a, b))) x_next = (a + b) * 0.5;
        if (std::abs(x_next - x) <= t_tol) break;
        x_prev = x;
        g_prev = *g_x;
        x = x_next;
    }
    return Crossing{k, x, time_plus(t_old, x), y_x_};
}

}  // namespace detail

// The adaptive solve with event functions: `table` runs every step, each accepted step is checked
// for event crossings, output times are hit exactly. Steps are accepted when scaled_rms_error ≤ 1.
template <class Rhs, class G>
IvpSolution solve_ivp_with_events(const ButcherTable& table, Rhs&& rhs, std::span<IvpEvent<G>> events, double t0,
                                  double t_end, std::span<const double> y0, std::span<const double> t_eval,
                                  double rtol, double atol, double max_step, std::size_t max_steps,
                                  std::optional<std::size_t> state_error_dim) {
    detail::IvpLoop<std::remove_reference_t<Rhs>, G> loop(table, rhs, events, rtol, atol, state_error_dim, y0.size());
    return loop.run(t0, t_end, y0, t_eval, max_step, max_steps);
}

template <class Rhs>
IvpSolution solve_ivp(const ButcherTable& table, Rhs&& rhs, double t0, double t_end, std::span<const double> y0,
                      std::span<const double> t_eval, double rtol, double atol, double max_step,
                      std::size_t max_steps, std::optional<std::size_t> state_error_dim) {
    using NoEvent = double (*)(double, std::span<const double>);
    return solve_ivp_with_events(table, rhs, std::span<IvpEvent<NoEvent>>{}, t0, t_end, y0, t_eval, rtol, atol,
                                 max_step, max_steps, state_error_dim);
}

}  // namespace orvik
