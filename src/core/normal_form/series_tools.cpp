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

// Where pair (a, b) contributes through conjugate pair j: the target power (the sum of the keys,
// q_j and p_j each lowered by 1) and the exact factor α·B − A·β. None when a target slot is
// negative or the factor is 0; Overflow when a slot does not fit in 64 bits.
enum class Target { None, Found, Overflow };

Target bracket_target(const PowerKey& a, const PowerKey& b, int j, PowerKey& target, double& factor) {
    const std::int64_t alpha = a[j], A = a[j + 3], beta = b[j], B = b[j + 3];
    if (!((alpha != 0 && B != 0) || (A != 0 && beta != 0))) return Target::None;
    bool fits = true;
    for (int s = 0; s < 6; ++s) {
        const __int128 t = static_cast<__int128>(a[s]) + b[s] - (s == j || s == j + 3 ? 1 : 0);
        if (t < 0) return Target::None;
        fits = fits && t <= INT64_MAX;
        target[s] = static_cast<std::int64_t>(t);
    }
    const __int128 exact = static_cast<__int128>(alpha) * B - static_cast<__int128>(A) * beta;
    if (exact == 0) return Target::None;
    if (!fits) return Target::Overflow;
    // The same rounding either way; the 64-bit conversion is one instruction.
    factor = exact >= INT64_MIN && exact <= INT64_MAX ? static_cast<double>(static_cast<std::int64_t>(exact))
                                                      : static_cast<double>(exact);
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
    std::vector<std::uint64_t> q_hashes;
    for (const PolyTerm& b : *q) q_hashes.push_back(key_hash(b.key));
    SeriesAccumulator bracket(series_len);
    std::vector<double> product(width);
    PowerKey target;
    double factor = 0.0;
    // Fixed summation order into each power: P's terms, then Q's terms, then j.
    for (const PolyTerm& a : *p) {
        const std::uint64_t a_hash = key_hash(a.key);
        for (std::size_t ib = 0; ib < q->size(); ++ib) {
            const PolyTerm& b = (*q)[ib];
            bool have_product = false;
            for (int j = 0; j < 3; ++j) {
                const Target found = bracket_target(a.key, b.key, j, target, factor);
                if (found == Target::None) continue;
                if (found == Target::Overflow) return fail(EXPONENT_OVERFLOW_MESSAGE);
                if (!have_product) {
                    for (std::size_t k = 0; k < width; k += 2)
                        complex_mul(a.series[k], a.series[k + 1], b.series[k], b.series[k + 1], product[k],
                                    product[k + 1]);
                    have_product = true;
                }
                const std::uint64_t hash = a_hash + q_hashes[ib] - KEY_HASH_WEIGHTS[j] - KEY_HASH_WEIGHTS[j + 3];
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
