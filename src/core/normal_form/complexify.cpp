#include "core/normal_form/complexify.hpp"

#include "core/support/panic.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace orvik {

namespace {

struct Complex {
    double re, im;
};

// Written out rather than std::complex's operator*, whose NaN recovery changes infinite results.
Complex mul(Complex x, Complex y) { return {x.re * y.re - x.im * y.im, x.re * y.im + x.im * y.re}; }

// Repeated squaring, e ≥ 0.
Complex power(Complex c, std::int64_t e) {
    Complex result{1.0, 0.0};
    while (e != 0) {
        if (e & 1) result = mul(result, c);
        e >>= 1;
        if (e != 0) c = mul(c, c);
    }
    return result;
}

struct Row {
    int target;
    Complex coef;
};

// The two rows of a centre variable (slots 1, 2 for q2, q3; 4, 5 for p2, p3), in table order.
std::array<Row, 2> centre_rows(int v, bool to_real) {
    constexpr double s = COMPLEXIFY_S;
    const bool is_q = v < 3;
    const int q = is_q ? v : v - 3, p = q + 3;
    if (!to_real) {
        if (is_q) return {Row{q, {s, 0.0}}, Row{p, {0.0, s}}};
        return {Row{p, {s, 0.0}}, Row{q, {0.0, s}}};
    }
    if (is_q) return {Row{q, {s, 0.0}}, Row{p, {0.0, -s}}};
    return {Row{q, {0.0, -s}}, Row{p, {s, 0.0}}};
}

// C(e, j) in doubles, the same operations for C(e, j) and C(e, e − j).
double binomial_coefficient(std::int64_t e, std::int64_t j) {
    double c = 1.0;
    for (std::int64_t k = 1; k <= std::min(j, e - j); ++k)
        c = static_cast<double>(e - k + 1) * c / static_cast<double>(k);
    return c;
}

std::int64_t raised(std::int64_t exponent, std::int64_t gain) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(exponent, gain, &sum)) panic(EXPONENT_OVERFLOW_MESSAGE);
    return sum;
}

// The monomials (with their factors) that one term's key becomes. Ordered, so that the sums into
// a shared monomial happen in the same order in every run.
using Expansion = std::map<PowerKey, Complex>;

Expansion expand_key(const PowerKey& key, bool to_real) {
    Expansion r{{key, {1.0, 0.0}}};
    for (int v = 0; v < 6; ++v) {
        const std::int64_t e = key[v];
        if (e == 0) continue;
        if (v == 0 || v == 3) {
            // q1 and p1 keep their variable and exponent; their coefficient 1, to any power, still
            // multiplies as a complex number (which can turn a −0 part of a factor into +0).
            for (auto& [monomial, f] : r) f = mul(f, {1.0, 0.0});
            continue;
        }
        const auto [row1, row2] = centre_rows(v, to_real);
        Expansion next;
        for (const auto& [monomial, f] : r) {
            PowerKey base = monomial;
            base[v] -= e;
            for (std::int64_t j = 0; j <= e; ++j) {
                const double binomial = binomial_coefficient(e, j);
                PowerKey m = base;
                m[row1.target] = raised(m[row1.target], e - j);
                m[row2.target] = raised(m[row2.target], j);
                const Complex scaled{f.re * binomial, f.im * binomial};
                const Complex value = mul(mul(scaled, power(row1.coef, e - j)), power(row2.coef, j));
                auto [it, inserted] = next.try_emplace(m, Complex{0.0, 0.0});
                it->second = {it->second.re + value.re, it->second.im + value.im};
            }
        }
        r = std::move(next);
    }
    return r;
}

}  // namespace

PolyByOrder complexify_poly(const PolyByOrder& poly, bool to_real) {
    PolyByOrder out;
    CoefSeries product;
    for (const auto& [order, bucket] : poly) {
        TermMap& target = out[order];
        for (const auto& [key, series] : bucket) {
            for (int v : {1, 2, 4, 5})
                ensure(key[v] >= 0, "complexify_poly: negative exponent of a centre variable");
            for (const auto& [monomial, f] : expand_key(key, to_real)) {
                product.resize(series.size());
                for (std::size_t k = 0; k + 1 < series.size(); k += 2) {
                    const Complex x = mul({series[k], series[k + 1]}, f);
                    product[k] = x.re;
                    product[k + 1] = x.im;
                }
                add_into(target, monomial, product);
            }
        }
    }
    return out;
}

TermMap prune_negligible_terms(const TermMap& poly) {
    TermMap out;
    for (const auto& [key, series] : poly) {
        if (series.empty()) continue;
        double sum = 0.0;
        for (std::size_t k = 0; k + 1 < series.size(); k += 2) sum += std::hypot(series[k], series[k + 1]);
        // A NaN mean is not greater and drops the term.
        if (sum / static_cast<double>(series.size() / 2) > 1e-15) out.emplace(key, series);
    }
    if (out.empty()) {
        const std::size_t width = poly.empty() ? 2 : poly.begin()->second.size();
        out.emplace(PowerKey{}, CoefSeries(width, 0.0));
    }
    return out;
}

}  // namespace orvik
