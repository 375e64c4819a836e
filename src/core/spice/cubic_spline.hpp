// The natural cubic spline: second derivatives from a tridiagonal solve, evaluation by interval
// search. The search and the weights of a point are split from the data so that many components
// sampled on one grid share a single search.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace orvik::spice {

// Second derivatives m_0 .. m_{n-1} at the knots of the natural spline through (t_i, y_i): both
// ends 0, the interior from the Thomas algorithm without pivoting; all 0 for n <= 2.
std::vector<double> natural_second_derivatives(std::span<const double> t, std::span<const double> y);

// Where x falls on the knots, and the weights of the cubic piece there.
struct SplinePoint {
    std::size_t lo = 0;   // the interval [t_lo, t_lo+1], or the end knot when `clamped`
    bool clamped = true;  // x at or beyond an end: the end sample, no extrapolation
    double a = 0.0, b = 0.0;    // A = (t_lo+1 - x)/h, B = (x - t_lo)/h
    double ca = 0.0, cb = 0.0;  // A^3 - A, B^3 - B
    double h2 = 0.0;            // h^2
};

// The interval [t_lo, t_lo+1) holding x, for t_0 < x < t_{n-1}, by bisection.
inline std::size_t bisect(std::span<const double> t, double x) {
    std::size_t lo = 0, hi = t.size() - 1;
    while (hi - lo > 1) {
        std::size_t mid = (lo + hi) / 2;
        if (x >= t[mid]) lo = mid;
        else hi = mid;
    }
    return lo;
}

// The interval of x: t_lo <= x < t_lo+1, so a knot starts the interval to its right; x <= t_0 and
// x >= t_{n-1} clamp to an end (a single knot is an end). A NaN x lands in the first interval with
// NaN weights. Needs n >= 1. The interval is computed as on a uniform grid and confirmed against
// the knots, one neighbour either side; only a grid far from uniform falls back to bisection.
// Either way the answer is the unique interval holding x, so it is the bisection's.
inline SplinePoint locate(std::span<const double> t, double x) {
    const std::size_t n = t.size();
    SplinePoint p;
    if (x <= t[0] || n == 1) return p;
    if (x >= t[n - 1]) {
        p.lo = n - 1;
        return p;
    }
    // Here t_0 < x < t_{n-1}, or x is NaN (which keeps the first interval: no comparison holds).
    const double guess = (x - t[0]) / (t[n - 1] - t[0]) * static_cast<double>(n - 1);
    std::size_t lo = guess < static_cast<double>(n - 2) ? static_cast<std::size_t>(guess) : (x == x ? n - 2 : 0);
    if (x < t[lo]) {
        if (lo > 0 && x >= t[lo - 1]) --lo;
        else lo = bisect(t, x);
    } else if (x >= t[lo + 1]) {
        if (lo + 2 < n && x < t[lo + 2]) ++lo;
        else lo = bisect(t, x);
    }
    const double h = t[lo + 1] - t[lo];
    p.lo = lo;
    p.clamped = false;
    p.a = (t[lo + 1] - x) / h;
    p.b = (x - t[lo]) / h;
    p.ca = p.a * p.a * p.a - p.a;
    p.cb = p.b * p.b * p.b - p.b;
    p.h2 = h * h;
    return p;
}

// One component at a located point. Knot i of the component is y[i*stride] (and m[i*stride]).
inline double spline_value(const SplinePoint& p, const double* y, const double* m, std::size_t stride) {
    const double* y0 = y + p.lo * stride;
    if (p.clamped) return y0[0];
    const double* m0 = m + p.lo * stride;
    return p.a * y0[0] + p.b * y0[stride] + (p.ca * m0[0] + p.cb * m0[stride]) * p.h2 / 6.0;
}

// The second derivative there: linear between the knots' m, so 0 at and beyond both ends.
inline double spline_curvature(const SplinePoint& p, const double* m, std::size_t stride) {
    const double* m0 = m + p.lo * stride;
    if (p.clamped) return m0[0];
    return m0[0] * p.a + m0[stride] * p.b;
}

// One interpolated component with its own knots.
struct CubicSpline {
    std::vector<double> t;  // knots, strictly increasing (the caller's guarantee, not checked)
    std::vector<double> y;  // samples
    std::vector<double> m;  // second derivatives; natural ends

    CubicSpline(std::vector<double> knots, std::vector<double> values);
};

// Value at x; the end samples at and beyond the ends. The spline must have a knot.
inline double spline_eval(const CubicSpline& s, double x) {
    return spline_value(locate(s.t, x), s.y.data(), s.m.data(), 1);
}

inline double spline_second_derivative(const CubicSpline& s, double x) {
    return spline_curvature(locate(s.t, x), s.m.data(), 1);
}

}  // namespace orvik::spice
