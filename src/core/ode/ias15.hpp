// IAS15 step control for one run from t0 towards t1: step choice, acceptance, rejection and the
// smallest step. The caller's loop owns t, y, the stop times and the step budget, and calls
// step() once per attempt.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <string>

#include "core/ode/ias15_step.hpp"

namespace orvik {

template <std::size_t N = std::dynamic_extent>
class Ias15Integrator {
public:
    // The first step is sign(t1 - t0) min(|t1 - t0| / 100, max_step); the smallest step is
    // 1e-12 |t1 - t0|. `tol` bounds the relative error estimate of every accepted step.
    Ias15Integrator(std::size_t n, double t0, double t1, double tol,
                    double max_step = std::numeric_limits<double>::infinity())
        : s_(n),
          c_(ias15_constants()),
          dir_(t1 >= t0 ? 1.0 : -1.0),
          h_(dir_ * std::min(std::abs(t1 - t0) / 100.0, max_step)),
          h_min_(1e-12 * std::abs(t1 - t0)),
          tol_(tol),
          max_step_(max_step) {}

    // One attempt from (t, y) towards `stop` (not behind t). Returns true when accepted: y and
    // t have moved, t to exactly `stop` when the step was cut to reach it. Returns false when
    // rejected: nothing moved and the next attempt is shorter. Fails with the right-hand side's
    // message, a non-finite derivative or estimate, or the step collapse.
    //
    // An estimate above the tolerance is never accepted, except that nothing below the
    // rounding floor is asked for (shrinking the step cannot reduce it). A step that has to
    // shrink below the smallest step gets one attempt at exactly the smallest step, accepted
    // when its estimate or the last term's share of the state is within the tolerance (a force
    // switching abruptly inside the step keeps the estimate near 1 at any length). The state's
    // size there is the largest the run has reached, so that a switch met where the state
    // passes near zero (a thrust arc run backwards to rest) is crossed as anywhere else.
    //
    // t is a double or an EpochTime clock (epoch_time.hpp).
    template <class F, class Time>
    Result<bool> step(F& rhs, Time& t, std::span<double, N> y, double stop) {
        ++n_steps_;
        const std::array<double, 3> now = ias15_state_sizes(y);
        for (std::size_t k = 0; k < 3; ++k) sizes_[k] = std::max(sizes_[k], now[k]);
        const double dist = time_until(stop, t) * dir_;
        double size = std::min(std::abs(h_), max_step_);
        bool smallest = false;
        if (size < dist && size < h_min_) {
            if (max_step_ < h_min_) return collapsed();
            size = std::min(h_min_, dist);
            smallest = true;
        }
        const bool to_stop = size >= dist;
        const double h = to_stop ? time_until(stop, t) : dir_ * size;

        auto err = ias15_step_attempt<N>(rhs, t, y, h, s_, c_);
        if (!err) return fail(std::move(err.error()));
        const double bound = std::max(tol_, IAS15_ROUNDING_FLOOR);
        const bool ok = *err <= bound || (smallest && ias15_state_share<N>(s_, c_, h, sizes_) <= bound);
        if (!ok && smallest) return collapsed();
        h_ = ias15_step_factor(h, *err, bound).first;
        if (!ok) {
            ++n_rejected_;
            return false;
        }
        ias15_advance<N>(y, s_, c_, h);
        if (to_stop)
            t = Time(stop);
        else
            time_advance(t, h);
        return true;
    }

    // The next step proposed, before the cuts of the next attempt.
    double h() const { return h_; }
    std::size_t n_steps() const { return n_steps_; }
    std::size_t n_rejected() const { return n_rejected_; }

private:
    std::unexpected<std::string> collapsed() const {
        return fail(fill("ias15: step size collapsed below minimum after {} steps", {std::to_string(n_steps_)}));
    }

    Ias15State<N> s_;
    const Ias15Constants& c_;
    double dir_, h_, h_min_, tol_, max_step_;
    std::size_t n_steps_ = 0, n_rejected_ = 0;
    std::array<double, 3> sizes_{};  // largest position, velocity, first-order component met
};

}  // namespace orvik
