#include "core/normal_form/series_tools.hpp"

#include "core/support/format.hpp"

#include <algorithm>

namespace orvik {

namespace {

// (a + ib)(u + iv) written out. std::complex's operator* recovers NaNs into infinities, which
// would change the results for infinite coefficients.
inline void complex_mul(double a, double b, double u, double v, double& re, double& im) {
    re = a * u - b * v;
    im = a * v + b * u;
}

Result<TermList> read_terms(const PowRows& pows, std::span<const double> coefs, std::uint64_t series_len) {
    auto terms = parse_poly_terms(pows, coefs, series_len);
    if (!terms) return terms;
    if (auto backed = check_series_len_backed(series_len, terms->size()); !backed) return fail(backed.error());
    return terms;
}

void drop_all_zero(TermList& terms) {
    std::erase_if(terms, [](const PolyTerm& t) { return is_all_zero(t.series); });
}

// Adds every term into its power's stored series, in input order.
void merge(SeriesAccumulator& sum, const TermList& terms) {
    for (const PolyTerm& t : terms) {
        std::span<double> stored = sum.at(t.key);
        for (std::size_t i = 0; i < stored.size(); ++i) stored[i] += t.series[i];
    }
}

double mean_modulus(std::span<const double> series) {
    double sum = 0.0;
    for (std::size_t k = 0; k < series.size(); k += 2) sum += plain_modulus(series[k], series[k + 1]);
    return sum / static_cast<double>(series.size() / 2);
}

// One side of the bracket: a term with its key's hash and the pairs j where it has q_j (bit j of
// q_mask) or p_j (bit j of p_mask).
struct Operand {
    const PolyTerm* term;
    std::uint64_t hash;
    unsigned q_mask = 0, p_mask = 0;
};

std::vector<Operand> operands(const TermList& terms) {
    std::vector<Operand> out;
    for (const PolyTerm& t : terms) {
        Operand o{&t, key_hash(t.key)};
        for (int j = 0; j < 3; ++j) {
            o.q_mask |= (t.key[j] != 0 ? 1u : 0u) << j;
            o.p_mask |= (t.key[j + 3] != 0 ? 1u : 0u) << j;
        }
        out.push_back(o);
    }
    return out;
}

// Exponents in [0, 2^31): a target slot is never negative (bit j of the pair's mask means α, B ≥ 1
// or A, β ≥ 1), sums and the factor α·B − A·β fit in 64 bits.
bool small_exponents(const TermList& terms) {
    return std::all_of(terms.begin(), terms.end(), [](const PolyTerm& t) {
        return std::all_of(t.key.begin(), t.key.end(), [](std::int64_t e) { return e >= 0 && e < (1LL << 31); });
    });
}

// Where a pair contributes through conjugate pair j, for any exponents: the target power (the sum
// of the keys, q_j and p_j each lowered by 1) and the exact factor α·B − A·β. None when a target
// slot is negative or the factor is 0; Overflow when a slot does not fit in 64 bits.
enum class Target { None, Found, Overflow };

Target exact_target(const PowerKey& a, const PowerKey& b, int j, PowerKey& target, double& factor) {
    bool fits = true;
    for (int s = 0; s < 6; ++s) {
        const __int128 t = static_cast<__int128>(a[s]) + b[s] - (s == j || s == j + 3 ? 1 : 0);
        if (t < 0) return Target::None;
        fits = fits && t <= INT64_MAX;
        target[s] = static_cast<std::int64_t>(t);
    }
    const __int128 exact = static_cast<__int128>(a[j]) * b[j + 3] - static_cast<__int128>(a[j + 3]) * b[j];
    if (exact == 0) return Target::None;
    if (!fits) return Target::Overflow;
    factor = static_cast<double>(exact);
    return Target::Found;
}

// The same for exponents in [0, 2^31), in 64 bits.
Target small_target(const PowerKey& a, const PowerKey& b, int j, PowerKey& target, double& factor) {
    const std::int64_t exact = a[j] * b[j + 3] - a[j + 3] * b[j];
    if (exact == 0) return Target::None;
    for (int s = 0; s < 6; ++s) target[s] = a[s] + b[s];
    --target[j];
    --target[j + 3];
    factor = static_cast<double>(exact);
    return Target::Found;
}

}  // namespace

Result<FlatPoly> poisson_bracket(const PowRows& pows1, std::span<const double> coefs1, const PowRows& pows2,
                                 std::span<const double> coefs2, std::uint64_t series_len) {
    auto p = parse_poly_terms(pows1, coefs1, series_len);
    if (!p) return fail(p.error());
    auto q = parse_poly_terms(pows2, coefs2, series_len);
    if (!q) return fail(q.error());
    if (auto backed = check_series_len_backed(series_len, p->size() + q->size()); !backed)
        return fail(backed.error());
    drop_all_zero(*p);
    drop_all_zero(*q);

    const std::size_t width = 2 * static_cast<std::size_t>(series_len);
    const std::vector<Operand> ps = operands(*p), qs = operands(*q);
    const auto target_of = small_exponents(*p) && small_exponents(*q) ? small_target : exact_target;
    SeriesAccumulator bracket(series_len);
    std::vector<double> product(width);
    PowerKey target;
    double factor = 0.0;
    // Fixed summation order into each power: P's terms, then Q's terms, then j.
    for (const Operand& a : ps) {
        for (const Operand& b : qs) {
            // Bit j: α ≠ 0 and B ≠ 0, or A ≠ 0 and β ≠ 0; no other pair can contribute.
            const unsigned pairs = (a.q_mask & b.p_mask) | (a.p_mask & b.q_mask);
            if (pairs == 0) continue;
            bool have_product = false;
            for (int j = 0; j < 3; ++j) {
                if (!(pairs >> j & 1u)) continue;
                const Target found = target_of(a.term->key, b.term->key, j, target, factor);
                if (found == Target::None) continue;
                if (found == Target::Overflow) return fail(EXPONENT_OVERFLOW_MESSAGE);
                const CoefSeries &sa = a.term->series, &sb = b.term->series;
                if (!have_product) {
                    for (std::size_t k = 0; k < width; k += 2)
                        complex_mul(sa[k], sa[k + 1], sb[k], sb[k + 1], product[k], product[k + 1]);
                    have_product = true;
                }
                const std::uint64_t hash = a.hash + b.hash - KEY_HASH_WEIGHTS[j] - KEY_HASH_WEIGHTS[j + 3];
                std::span<double> stored = bracket.at(target, hash);
                // The factor multiplies as (factor + 0i) in a full product: an infinite part spills
                // NaN into the other part.
                for (std::size_t k = 0; k < width; k += 2) {
                    double re, im;
                    complex_mul(product[k], product[k + 1], factor, 0.0, re, im);
                    stored[k] += re;
                    stored[k + 1] += im;
                }
            }
        }
    }
    return bracket.write_sorted([](std::span<const double> s) { return !is_all_zero(s); });
}

Result<FlatPoly> poly_simplify(const PowRows& pows, std::span<const double> coefs, std::uint64_t series_len,
                               double eps) {
    auto terms = read_terms(pows, coefs, series_len);
    if (!terms) return fail(terms.error());
    SeriesAccumulator sum(series_len);
    merge(sum, *terms);
    if (eps <= 0.0) return sum.write_sorted([](std::span<const double> s) { return !is_all_zero(s); });
    // A NaN eps or a NaN modulus never keeps a power.
    return sum.write_sorted([eps](std::span<const double> s) {
        for (std::size_t k = 0; k < s.size(); k += 2)
            if (plain_modulus(s[k], s[k + 1]) > eps) return true;
        return false;
    });
}

Result<FlatPoly> polylist_simplify(const PowRows& pows, std::span<const double> coefs, std::uint64_t series_len,
                                   double eps) {
    auto terms = read_terms(pows, coefs, series_len);
    if (!terms) return fail(terms.error());
    // Each term is tested before merging; a NaN mean or a NaN eps keeps the term.
    std::erase_if(*terms, [eps](const PolyTerm& t) { return eps >= mean_modulus(t.series); });
    SeriesAccumulator sum(series_len);
    merge(sum, *terms);
    return sum.write_sorted();
}

Result<OrderGroups> keys_by_order(const PowRows& pows) {
    if (auto rows = check_pow_rows(pows); !rows) return fail(rows.error());
    std::map<std::int64_t, std::vector<PowerKey>> groups;
    for (const auto& row : pows) {
        const PowerKey key = key_of(row);
        const auto order = total_order(key);
        if (!order) return fail(EXPONENT_OVERFLOW_MESSAGE);
        groups[*order].push_back(key);
    }
    OrderGroups out;
    for (auto& [order, keys] : groups) {
        std::stable_sort(keys.begin(), keys.end());
        out.emplace_back(order, std::move(keys));
    }
    return out;
}

Result<FlatPoly> trim_degree(const PowRows& pows, std::span<const double> coefs, std::uint64_t series_len,
                             std::int64_t max_degree) {
    if (max_degree < 0) return fail(fill("max_degree 必须非负，得到 {}", {std::to_string(max_degree)}));
    auto terms = read_terms(pows, coefs, series_len);
    if (!terms) return fail(terms.error());
    SeriesAccumulator kept(series_len);
    for (const PolyTerm& t : *terms)
        if (exact_order(t.key) <= max_degree) kept.set(t.key, t.series);
    return kept.write_sorted();
}

}  // namespace orvik
