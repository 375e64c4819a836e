/*
 * Rewrites a real-coefficient polynomial at each sample time by substituting X = B(t_m)·Y.
 * project_hamiltonian_qf checks the shapes first, then check_expansions refuses the whole input if
 * any monomial at any sample cannot be expanded, before anything is computed. expand_monomial then
 * substitutes one variable at a time, using entries of B above 1e-14. A single column raises that
 * entry to the exponent; several columns go through multinomial_expand splits with per-column
 * power tables. Each sample's terms are summed by key. The union of keys is sorted and each sample
 * becomes a dense row over it.
 */
#include "core/normal_form/qf_projection.hpp"

#include "core/support/format.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace orvik {

namespace {

// Entries at or below this magnitude are treated as absent columns.
constexpr double SIGNIFICANT = 1e-14;

struct Column {
    int k;
    double b;
};

// The columns of row j of B whose entries exceed 1e-14 in magnitude (a NaN does not), ascending.
std::vector<Column> significant_columns(std::span<const double> b, int j) {
    std::vector<Column> out;
    for (int k = 0; k < 6; ++k)
        if (std::abs(b[6 * j + k]) > SIGNIFICANT) out.push_back({k, b[6 * j + k]});
    return out;
}

// C(n, s) by the multiplicative formula, exact in 64 bits for n ≤ 62.
std::uint64_t binomial(std::uint64_t n, std::uint64_t s) {
    std::uint64_t c = 1;
    // Each partial product c·(n − i) equals C(n, i+1)·(i+1), so the division is exact. Example for
    // C(5, 2): i = 0 gives 5, then i = 1 gives 5·4/2 = 10.
    for (std::uint64_t i = 0; i < std::min(s, n - s); ++i) c = c * (n - i) / (i + 1);
    return c;
}

// At depth d, s[d] runs from 0 up to the remaining n and the weight is multiplied by C(n, s[d]).
// The last slot takes what remains, so the product of the binomials is the multinomial. Example e
// = 2, r = 2: (0,2) weight 1, (1,1) weight 2, (2,0) weight 1, in ascending order.
void expand_from(std::size_t d, std::int64_t n, double weight, std::vector<std::int64_t>& s,
                 std::vector<MultinomialSplit>& out) {
    if (d + 1 == s.size()) {
        s[d] = n;
        out.push_back({s, weight});
        return;
    }
    for (std::int64_t v = 0; v <= n; ++v) {
        s[d] = v;
        const double c = static_cast<double>(binomial(static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(v)));
        expand_from(d + 1, n - v, c * weight, s, out);
    }
}

bool fits_i64(__int128 v) { return v >= INT64_MIN && v <= INT64_MAX; }

// Refuses, before anything is computed, the monomials whose expansion would go wrong at some
// sample: an exponent outside 0..62 spread over several columns (its splits and binomials are
// not defined there), or a Y exponent that leaves 64 bits.
Result<void> check_expansions(const PowRows& pows, const std::vector<std::vector<double>>& b_seq) {
    for (const auto& b : b_seq) {
        for (const auto& row : pows) {
            // Bounds on each Y_k exponent. A single column adds exactly e. Several columns can
            // give each column anywhere from 0 to e, so only hi grows.
            std::array<__int128, 6> lo{}, hi{};
            bool contributes = true;
            for (int j = 0; j < 6 && contributes; ++j) {
                const std::int64_t e = row[j];
                if (e == 0) continue;
                const auto columns = significant_columns(b, j);
                // A variable with no significant column makes the monomial expand to nothing at
                // this sample, so its bounds are never checked.
                contributes = !columns.empty();
                if (columns.size() == 1) {
                    lo[columns[0].k] += e;
                    hi[columns[0].k] += e;
                } else if (columns.size() > 1) {
                    // Negative exponents stay allowed on a single column, where they only shift
                    // the key.
                    if (e < 0 || e > 62)
                        return fail(fill("pows 幂次须在 0..62 之间才能多列展开（pow={}）", {fmt_int_list(row)}));
                    for (const Column& c : columns) hi[c.k] += e;
                }
            }
            if (!contributes) continue;
            for (int k = 0; k < 6; ++k)
                if (!fits_i64(lo[k]) || !fits_i64(hi[k])) return fail(EXPONENT_OVERFLOW_MESSAGE);
        }
    }
    return {};
}

// Ordered, so that the contributions to one key are summed in the same order in every run.
using Expansion = std::map<PowerKey, double>;

// The terms of c·Π_j X_j^a_j in Y; empty when some X_j with a_j ≠ 0 has no significant column.
Expansion expand_monomial(const PowerKey& a, double c, std::span<const double> b) {
    // The expansion starts as the constant c under the all-zero key.
    Expansion g{{PowerKey{}, c}};
    for (int j = 0; j < 6; ++j) {
        const std::int64_t e = a[j];
        if (e == 0) continue;
        const auto columns = significant_columns(b, j);
        if (columns.empty()) return {};
        if (columns.size() == 1) {
            const auto [k, bk] = columns[0];
            // A single column shifts every key by e in slot k. Distinct keys stay distinct, so
            // emplace never merges two of them.
            const double f = std::pow(bk, static_cast<double>(e));
            Expansion next;
            for (const auto& [key, v] : g) {
                PowerKey raised = key;
                raised[k] += e;
                next.emplace(raised, v * f);
            }
            g = std::move(next);
            continue;
        }
        // tables[d][s] holds b_d^s, built by repeated multiplication from 1.
        std::vector<std::vector<double>> tables(columns.size(), std::vector<double>(static_cast<std::size_t>(e) + 1));
        for (std::size_t d = 0; d < columns.size(); ++d) {
            tables[d][0] = 1.0;
            for (std::int64_t s = 1; s <= e; ++s) tables[d][s] = tables[d][s - 1] * columns[d].b;
        }
        const auto splits = multinomial_expand(e, columns.size());
        Expansion next;
        for (const auto& [key, v] : g) {
            for (const MultinomialSplit& split : splits) {
                PowerKey target = key;
                double x = split.weight;
                for (std::size_t d = 0; d < columns.size(); ++d) {
                    target[columns[d].k] += split.s[d];
                    x = x * tables[d][split.s[d]];
                }
                // Different splits and different source keys can reach the same target, hence +=.
                next[target] += x * v;
            }
        }
        g = std::move(next);
    }
    return g;
}

}  // namespace

std::vector<MultinomialSplit> multinomial_expand(std::int64_t e, std::size_t r) {
    std::vector<MultinomialSplit> out;
    // With zero columns there are no splits at all.
    if (r == 0) return out;
    std::vector<std::int64_t> s(r);
    expand_from(0, e, 1.0, s, out);
    return out;
}

Result<QfProjection> project_hamiltonian_qf(const PowRows& pows, std::span<const double> coefs,
                                            const std::vector<std::vector<double>>& b_seq) {
    if (pows.size() != coefs.size())
        return fail(fill("pows 与 coefs 长度不一致：{} vs {}", {std::to_string(pows.size()), std::to_string(coefs.size())}));
    for (const auto& row : pows)
        if (row.size() != 6) return fail(fill("pows 每行必须 6 列，得到 {}", {std::to_string(row.size())}));
    QfProjection out;
    // With no sample times, the result holds neither powers nor rows, and the expansion check is
    // skipped.
    if (b_seq.empty()) return out;
    for (const auto& b : b_seq)
        if (b.size() != 36) return fail(fill("b_seq 每行必须 36 列，得到 {}", {std::to_string(b.size())}));
    if (auto ok = check_expansions(pows, b_seq); !ok) return fail(ok.error());

    // One map per sample. Each key's contributions are added in input term order, and within a
    // term in the expansion's ordered-map order.
    std::vector<std::unordered_map<PowerKey, double, PowerKeyHash>> samples(b_seq.size());
    for (std::size_t m = 0; m < b_seq.size(); ++m)
        for (std::size_t i = 0; i < pows.size(); ++i)
            for (const auto& [key, v] : expand_monomial(key_of(pows[i]), coefs[i], b_seq[m]))
                samples[m][key] += v;

    // Every key from every sample, then sorted and deduplicated into one ascending list.
    for (const auto& sample : samples)
        for (const auto& entry : sample) out.out_pows.push_back(entry.first);
    std::sort(out.out_pows.begin(), out.out_pows.end());
    out.out_pows.erase(std::unique(out.out_pows.begin(), out.out_pows.end()), out.out_pows.end());
    out.out_coefs.reserve(samples.size());
    for (const auto& sample : samples) {
        // A key a sample lacks stays 0.0. A key whose contributions summed to zero is still kept.
        std::vector<double>& row = out.out_coefs.emplace_back(out.out_pows.size(), 0.0);
        for (std::size_t k = 0; k < out.out_pows.size(); ++k)
            if (auto it = sample.find(out.out_pows[k]); it != sample.end()) row[k] = it->second;
    }
    return out;
}

}  // namespace orvik
