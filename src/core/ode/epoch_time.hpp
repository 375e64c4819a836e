// The clock of a loop whose time is an epoch. At ET ≈ 8e8 s one unit in the last place of a double
// is 1.2e-7 s, so t = t + h would round the clock at every accepted step while the state was
// integrated over the unrounded h: clock and state would drift apart by a random walk of 1e-7 s per
// step, whatever the tolerance. EpochTime keeps the time as an unevaluated sum hi + lo
// (|lo| ≤ half an ulp of hi): hi is the best double of the time, and a step adds h to it exactly
// up to about 1e-32 relative.
//
// The loops are written once over either clock: a plain double keeps exactly the expressions of the
// restricted problems' dimensionless loops (t + dt, target − t, t = t + h), so their bits do not
// change; EpochTime gives the same operations their exact meaning.
#pragma once

#include <optional>

namespace orvik {

struct EpochTime {
    double hi = 0.0;
    double lo = 0.0;

    constexpr EpochTime() = default;
    constexpr explicit EpochTime(double t) : hi(t) {}
};

// The best double of the time: what right-hand sides, event functions and messages see.
inline double time_value(double t) { return t; }
inline double time_value(const EpochTime& t) { return t.hi; }

// The best double of t + dt (stage and node times, the end of a trial step).
inline double time_plus(double t, double dt) { return t + dt; }
inline double time_plus(const EpochTime& t, double dt) { return t.hi + (t.lo + dt); }

// target − t: the length of a step that is to end on target.
inline double time_until(double target, double t) { return target - t; }
inline double time_until(double target, const EpochTime& t) { return (target - t.hi) - t.lo; }

// t − x, for comparing the clock with an output time.
inline double time_since(double t, double x) { return t - x; }
inline double time_since(const EpochTime& t, double x) { return (t.hi - x) + t.lo; }

// Moves the clock across an accepted step of length h. `landing` is the time the step was cut to
// end on (h = time_until(landing, t)): the epoch clock takes it exactly, dropping at most the
// rounding of h itself (half an ulp of the step, as small as the state's own rounding), so that
// output times and boundaries are hit, not missed by 1e-20 s and stepped to again. A double clock
// adds h in every case.
inline void time_advance(double& t, double h, std::optional<double> /*landing*/ = std::nullopt) { t = t + h; }
inline void time_advance(EpochTime& t, double h, std::optional<double> landing = std::nullopt) {
    if (landing) {
        t = EpochTime(*landing);
        return;
    }
    // Knuth's two-sum of hi and h, the old lo folded into its error, and a second two-sum to
    // renormalise (the first sum may cancel to below lo).
    auto two_sum = [](double a, double b, double& err) {
        const double s = a + b;
        const double bb = s - a;
        err = (a - (s - bb)) + (b - bb);
        return s;
    };
    double e1, e2;
    const double s = two_sum(t.hi, h, e1);
    t.hi = two_sum(s, t.lo + e1, e2);
    t.lo = e2;
}

}  // namespace orvik
