/*
 * Maps a six-component complex point through a chain of generating-function flows, and turns the
 * checked entries handed over from Python into series for that chain. lie_transform sorts a copy
 * of the series by order, negates the coefficients in the forward direction, and hands each series
 * to integrate_flow. integrate_flow packs the point into 12 doubles and steps an adaptive embedded
 * Runge–Kutta scheme (PD78_TABLE) from t = 0 to 1, calling lie_series_vector_field for each slope.
 * All complex products and sums are written out by component through mul, so NaNs propagate.
 * parse_w_series produces the WSeriesEntry values that w_series_entry_terms turns into LieSeries.
 */
#include "core/normal_form/lie_transform.hpp"

#include "core/ode/butcher.hpp"
#include "core/ode/solve_ivp.hpp"
#include "core/support/finite.hpp"
#include "core/support/format.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvik {

namespace {

using Cplx = std::complex<double>;

constexpr double C = 0.7071067811865475;  // 1/sqrt(2.0), not the 0.7071067811865476 of sqrt(2)/2

// Written out: std::complex's operator* recovers NaNs into infinities.
Cplx mul(Cplx x, Cplx y) {
    return {x.real() * y.real() - x.imag() * y.imag(), x.real() * y.imag() + x.imag() * y.real()};
}

// By squaring from the least significant bit; e = 0 gives exactly 1 without touching z.
Cplx power(Cplx z, std::uint64_t e) {
    // Trace for e = 5 (binary 101): acc = z, z becomes z², e = 2; no product, z becomes z⁴, e = 1;
    // acc = z·z⁴ = z⁵, e = 0, and the final squaring is skipped because it would go unused.
    Cplx acc{1.0, 0.0};
    while (e != 0) {
        if (e & 1) acc = mul(acc, z);
        e >>= 1;
        if (e != 0) z = mul(z, z);
    }
    return acc;
}

// Rows and columns 0 and 3 form an identity. Each pair j = 1, 2 gets the block [[c, i·sign·c],
// [i·sign·c, c]] linking q_j and p_j. With sign −1 and +1 the two blocks are each other's
// conjugate transpose, since each block is symmetric.
ComplexMat6 centre_pair_matrix(double sign) {
    ComplexMat6 m{};
    // Index 21 = 6·3 + 3 is the p1 diagonal.
    m[0] = m[21] = 1.0;  // q1 and p1 pass through
    for (int j : {1, 2}) {
        m[6 * j + j] = m[6 * (j + 3) + j + 3] = C;
        m[6 * j + j + 3] = m[6 * (j + 3) + j] = Cplx{0.0, sign * C};
    }
    return m;
}

// Output component i is ±∂W/∂z_j: (j, sign) per component.
constexpr std::array<std::pair<int, double>, 6> PAIRING{
    {{3, 1.0}, {4, 1.0}, {5, 1.0}, {0, -1.0}, {1, -1.0}, {2, -1.0}}};

constexpr double STEP_COLLAPSE_EPS = 2.220446049250313e-15;
constexpr double END_TOLERANCE = 1e-14;

// The time-1 flow of w from z.
Result<Complex6> integrate_flow(const LieSeries& w, const Complex6& z, double rtol, double atol) {
    // Real parts go in slots 0..5 and imaginary parts in 6..11, the layout lie_series_vector_field
    // reads back.
    std::array<double, 12> y, y_new, f0;
    for (int m = 0; m < 6; ++m) {
        y[m] = z[m].real();
        y[m + 6] = z[m].imag();
    }
    auto rhs = [&w](double, std::span<const double, 12> state, std::span<double, 12> dy) {
        lie_series_vector_field(w, state, dy);
    };
    // The slope at t = 0 only seeds initial_step's first step, over the span [0, 1] with no
    // maximum step.
    lie_series_vector_field(w, y, f0);
    double h = initial_step(y, f0, rtol, atol, 0.0, 1.0, std::numeric_limits<double>::infinity());
    RkWorkspace<12> ws;
    double t = 0.0;
    int outputs = 1;  // t = 0 is recorded at once
    // The attempt count includes rejected steps. The loop ends once t reaches 1 (outputs = 2) or
    // MAX_ADAPTIVE_STEPS attempts are used.
    for (std::size_t attempted = 0; outputs < 2 && attempted < MAX_ADAPTIVE_STEPS; ++attempted) {
        // Clips the step that would overshoot so that the last accepted step lands on t = 1.
        const double h_used = 1.0 < t + h ? 1.0 - t : h;
        butcher_step<12>(PD78_TABLE, t, y, h_used, rhs, y_new, ws);
        const double err = scaled_rms_error(y, y_new, ws.y_hat(), rtol, atol, std::nullopt);
        // A NaN error estimate stops the loop with outputs still 1, so the failure below is
        // returned.
        if (std::isnan(err)) break;
        // A rejected step already below a small multiple of |t| + 1 counts as a collapsed step
        // size and ends the loop.
        if (err > 1.0 && (std::abs(t) + 1.0) * STEP_COLLAPSE_EPS >= std::abs(h_used)) break;
        if (err <= 1.0) {
            t = t + h_used;
            y = y_new;
            // t counts as reaching 1 once it lies within 1e-14·(|t| + 1) of it.
            if ((std::abs(t) + 1.0) * END_TOLERANCE > std::abs(1.0 - t)) outputs = 2;
        }
        // Runs after accepted and rejected steps alike. The first element of step_size_factor's
        // result is the next step, and 7 is passed as the order.
        h = step_size_factor(h_used, err, 1.0, 7).first;
    }
    if (outputs < 2)
        return fail(fill("Lie 流积分未完成：输出 {}/{} 点（步长塌缩或步数耗尽）", {std::to_string(outputs), "2"}));
    if (!all_finite(y))
        return fail("Lie 流积分末态含非有限值");
    Complex6 out;
    for (int m = 0; m < 6; ++m) out[m] = {y[m], y[m + 6]};
    return out;
}

}  // namespace

// Sign −1 gives z = C·x, and sign +1 gives its inverse.
const ComplexMat6 COMPLEXIFY_MATRIX = centre_pair_matrix(-1.0);
const ComplexMat6 REALIFY_MATRIX = centre_pair_matrix(1.0);

Result<std::vector<WSeriesEntry>> parse_w_series(const std::vector<WSeriesInput>& entries) {
    std::vector<WSeriesEntry> out;
    out.reserve(entries.size());
    for (const WSeriesInput& in : entries) {
        // The keys start empty and are filled row by row once each row passes. The coefficient
        // vectors are copied unchecked; w_series_entry_terms checks their lengths.
        WSeriesEntry& e = out.emplace_back(WSeriesEntry{in.order, {}, in.coefs_re, in.coefs_im});
        for (const auto& row : in.exps) {
            if (row.size() != 6)
                return fail(fill("W 幂次每行须 6 列，order={} 得到 {}",
                                 {std::to_string(in.order), std::to_string(row.size())}));
            if (std::any_of(row.begin(), row.end(), [](std::int64_t v) { return v < 0; }))
                return fail(fill("W 幂次须非负，order={} 得到 {}", {std::to_string(in.order), fmt_int_list(row)}));
            e.exps.push_back(key_of(row));
        }
    }
    return out;
}

Result<LieSeries> w_series_entry_terms(const WSeriesEntry& entry) {
    const std::size_t n = entry.exps.size();
    if (entry.coefs_re.size() != n || entry.coefs_im.size() != n)
        return fail(fill("order={} 的 exps/coefs 长度不一致：exps={}, re={}, im={}",
                         {std::to_string(entry.order), std::to_string(n), std::to_string(entry.coefs_re.size()),
                          std::to_string(entry.coefs_im.size())}));
    LieSeries out{entry.order, entry.exps, {}};
    out.coefs.reserve(n);
    // Row t's coefficient is coefs_re[t] + i·coefs_im[t].
    for (std::size_t t = 0; t < n; ++t) out.coefs.emplace_back(entry.coefs_re[t], entry.coefs_im[t]);
    return out;
}

Complex6 complex_mat6_apply(const ComplexMat6& m, const Complex6& z) {
    Complex6 out;
    for (int i = 0; i < 6; ++i) {
        Cplx sum{0.0, 0.0};
        for (int j = 0; j < 6; ++j) {
            const Cplx p = mul(m[6 * i + j], z[j]);
            sum = {sum.real() + p.real(), sum.imag() + p.imag()};
        }
        out[i] = sum;
    }
    return out;
}

// Powers z_m^e for e ≤ POWER_TABLE_MAX, each by the same squaring as power(): the same bits as
// computing them term by term, at one squaring chain per variable and exponent.
constexpr std::uint64_t POWER_TABLE_MAX = 15;

// For a term c·z^e and output i paired with variable j, the derivative is e_j·c·z^(e − unit_j).
// Example: for c·q1²·p1 (e = [2,0,0,1,0,0]), output 0 (j = 3) gets +c·q1². Output 3 (j = 0) gets k
// = p1, ec = 2c and q1¹, giving −2c·q1·p1.
void lie_series_vector_field(const LieSeries& w, std::span<const double, 12> y, std::span<double, 12> dy) {
    Complex6 z;
    for (int m = 0; m < 6; ++m) z[m] = {y[m], y[m + 6]};
    std::uint64_t max_exponent = 0;
    for (const PowerKey& e : w.rows)
        for (std::int64_t v : e) max_exponent = std::max(max_exponent, static_cast<std::uint64_t>(v));
    // Table entries above max_exponent are left unset and are never read. Beyond 15, each power is
    // recomputed on every use.
    const bool tabled = max_exponent <= POWER_TABLE_MAX;
    std::array<std::array<Cplx, POWER_TABLE_MAX + 1>, 6> table;
    if (tabled)
        for (int m = 0; m < 6; ++m)
            for (std::uint64_t e = 0; e <= max_exponent; ++e) table[m][e] = power(z[m], e);
    auto pow_of = [&](int m, std::uint64_t e) { return tabled ? table[m][e] : power(z[m], e); };

    std::array<Cplx, 6> g{};
    for (std::size_t t = 0; t < w.rows.size(); ++t) {
        const PowerKey& e = w.rows[t];
        std::array<Cplx, 6> p;
        for (int m = 0; m < 6; ++m) p[m] = pow_of(m, static_cast<std::uint64_t>(e[m]));
        for (int i = 0; i < 6; ++i) {
            const int j = PAIRING[i].first;
            const auto ej = static_cast<std::uint64_t>(e[j]);
            // A variable absent from the monomial contributes no derivative.
            if (ej == 0) continue;
            // The five other powers in increasing m, starting from the first of them.
            const int first = j == 0 ? 1 : 0;
            Cplx k = p[first];
            for (int m = first + 1; m < 6; ++m)
                if (m != j) k = mul(k, p[m]);
            const double ed = static_cast<double>(ej);
            const Cplx ec{ed * w.coefs[t].real(), ed * w.coefs[t].imag()};
            const Cplx term = mul(mul(k, ec), pow_of(j, ej - 1));
            g[i] = {g[i].real() + term.real(), g[i].imag() + term.imag()};
        }
    }
    for (int i = 0; i < 6; ++i) {
        const double s = PAIRING[i].second;
        dy[i] = s * g[i].real();
        dy[i + 6] = s * g[i].imag();
    }
}

Result<Complex6> lie_transform(const Complex6& z, const std::vector<LieSeries>& series, bool forward, double rtol,
                               double atol) {
    // A copy, so that sorting and negating leave the caller's series unchanged.
    std::vector<LieSeries> ordered = series;
    std::stable_sort(ordered.begin(), ordered.end(), [forward](const LieSeries& a, const LieSeries& b) {
        return forward ? a.order < b.order : a.order > b.order;
    });
    Complex6 state = z;
    for (LieSeries& w : ordered) {
        // Series of order below 2 and empty series pass the point through unchanged.
        if (w.order < 2 || w.rows.empty()) continue;
        if (forward)
            for (Cplx& c : w.coefs) c = {-c.real(), -c.imag()};
        auto next = integrate_flow(w, state, rtol, atol);
        // The order is prefixed to integrate_flow's message.
        if (!next) return fail(fill("order={}: {}", {std::to_string(w.order), next.error()}));
        state = *next;
    }
    return state;
}

}  // namespace orvik
