/*
 * Reduces a sampled, time-dependent Hamiltonian towards its centre manifold.
 * center_manifold_reduce first validates the input and measures how strongly the input terms
 * couple the hyperbolic pair to the centre variables. It then builds H as interleaved re/im series
 * on the tlist grid. Each requested step, in the order given, moves H to complex coordinates,
 * solves and applies that step's homological equations, moves back and records the generating
 * terms. All order buckets are then merged, pruned and returned as real sample rows.
 */
#include "core/normal_form/center_manifold.hpp"

#include "core/normal_form/complexify.hpp"
#include "core/normal_form/homological.hpp"
#include "core/support/format.hpp"

#include <algorithm>
#include <cmath>

namespace orvik {

namespace {

constexpr const char* INVARIANT = "invariant";
constexpr const char* CENTER = "center";

// "invariant" checks only whether the hyperbolic pair's exponents match, ignores the solved list
// and passes false. Any other name, which after validation can only be "center", requires all
// three pairs balanced, tests keys against the solved list and passes true.
StepRules rules_of(const std::string& step) {
    if (step == INVARIANT)
        return {hyperbolic_pair_balanced, [](const PowerKey& key, const std::vector<PowerKey>&) {
                    return hyperbolic_pair_balanced(key);
                }, false};
    return {all_pairs_balanced, key_not_listed, true};
}

Result<void> validate(std::size_t n, std::int64_t max_order, const std::vector<std::string>& steps,
                      const PowRows& higher_pows, const std::vector<std::vector<double>>& higher_coefs) {
    // Checks run in this order and the first failure is returned, so an empty tlist is reported
    // only after the step names and the row shapes have passed.
    if (max_order <= 0) return fail(fill("max_order 必须为正，得到 {}", {std::to_string(max_order)}));
    if (max_order > CM_MAX_ORDER_LIMIT)
        return fail(fill("max_order 过大（上限 256），得到 {}", {std::to_string(max_order)}));
    std::vector<std::string> bad;
    for (const auto& step : steps)
        if (step != INVARIANT && step != CENTER) bad.push_back(step);
    if (!bad.empty())
        return fail(fill("steps 只能含 {}, 得到非法值：{}", {quote_list({INVARIANT, CENTER}), quote_list(bad)}));
    if (higher_pows.size() != higher_coefs.size())
        return fail(fill("higher_pows 与 higher_coefs 长度不一致：{} vs {}",
                         {std::to_string(higher_pows.size()), std::to_string(higher_coefs.size())}));
    if (n == 0) return fail("tlist 不能为空");
    for (const auto& row : higher_pows)
        if (row.size() != 6) return fail(fill("pows 每行必须 6 列，得到 {}", {std::to_string(row.size())}));
    // Negative exponents are rejected here because complexify_poly requires non-negative centre
    // exponents.
    for (const auto& row : higher_pows)
        if (std::any_of(row.begin(), row.end(), [](std::int64_t e) { return e < 0; }))
            return fail(fill("higher_pows 幂次不能为负（pow={}）", {fmt_int_list(row)}));
    return {};
}

// The largest coefficient magnitude (NaNs ignored) over the terms that couple the hyperbolic pair
// unevenly with a centre variable.
double coupling(const PowRows& pows, const std::vector<std::vector<double>>& coefs) {
    double out = 0.0;
    for (std::size_t i = 0; i < pows.size(); ++i) {
        const auto& a = pows[i];
        // Four int64 exponents can overflow when summed, so the sum is taken in 128 bits. For
        // example, pow {2,1,0,0,0,0} has unequal q1 and p1 exponents and centre sum 1, so it
        // counts; {1,1,0,1,0,0} is balanced and is skipped.
        const __int128 centre = static_cast<__int128>(a[1]) + a[2] + a[4] + a[5];
        if (a[0] == a[3] || centre <= 0) continue;
        // The maximum runs over every sample of a term. A NaN never compares greater, so NaNs are
        // ignored.
        for (double c : coefs[i])
            if (std::abs(c) > out) out = std::abs(c);
    }
    return out;
}

// The real series of n samples: one value repeated, or n values.
CoefSeries real_series(const std::vector<double>& values, std::size_t n) {
    CoefSeries out(2 * n, 0.0);
    // A single value is broadcast with a zero imaginary part. For example, n = 3 and values {5}
    // give {5,0,5,0,5,0}.
    for (std::size_t i = 0; i < n; ++i) out[2 * i] = values.size() == 1 ? values[0] : values[i];
    return out;
}

Result<PolyByOrder> build_hamiltonian(std::size_t n, double lam, double wp, double wv, std::int64_t max_order,
                                      const PowRows& pows, const std::vector<std::vector<double>>& coefs) {
    PolyByOrder h;
    // H2 = lam·q1·p1 + wp/2·(q2² + p2²) + wv/2·(q3² + p3²), in slots q1,q2,q3,p1,p2,p3.
    const std::pair<PowerKey, double> quadratic[] = {
        {{1, 0, 0, 1, 0, 0}, lam},      {{0, 2, 0, 0, 0, 0}, 0.5 * wp}, {{0, 0, 0, 0, 2, 0}, 0.5 * wp},
        {{0, 0, 2, 0, 0, 0}, 0.5 * wv}, {{0, 0, 0, 0, 0, 2}, 0.5 * wv},
    };
    for (const auto& [key, c] : quadratic) add_term_by_order(h, 2, key, real_series({c}, n));
    for (std::size_t i = 0; i < pows.size(); ++i) {
        const PowerKey key = key_of(pows[i]);
        const __int128 order = exact_order(key);
        // Out-of-range terms are dropped before the length check, so a mis-sized coefficient row
        // on such a term is never reported.
        if (order <= 0 || order > max_order) continue;
        if (coefs[i].size() != 1 && coefs[i].size() != n)
            return fail(fill("hamiltonian_terms 系数长度 {} 与 tlist 长度 {} 不一致（pow={}）",
                             {std::to_string(coefs[i].size()), std::to_string(n), fmt_int_list(pows[i])}));
        add_term_by_order(h, static_cast<std::int64_t>(order), key, real_series(coefs[i], n));
    }
    return h;
}

}  // namespace

Result<CenterManifoldResult> center_manifold_reduce(std::span<const double> tlist, double lam, double wp, double wv,
                                                    std::int64_t max_order, const std::vector<std::string>& steps,
                                                    const PowRows& higher_pows,
                                                    const std::vector<std::vector<double>>& higher_coefs) {
    const std::size_t n = tlist.size();
    if (auto ok = validate(n, max_order, steps, higher_pows, higher_coefs); !ok) return fail(ok.error());
    CenterManifoldResult out;
    // Measured on the raw input, including terms that build_hamiltonian later drops for their
    // order.
    out.pre_coupling = coupling(higher_pows, higher_coefs);
    auto built = build_hamiltonian(n, lam, wp, wv, max_order, higher_pows, higher_coefs);
    if (!built) return fail(built.error());
    PolyByOrder h = std::move(*built);

    for (const auto& step : steps) {
        h = complexify_poly(h, false);
        // homological_step rewrites h in place and returns only the generating function.
        const PolyByOrder w_by_order = homological_step(h, max_order, tlist, lam, wp, wv, rules_of(step));
        h = complexify_poly(h, true);
        // After the conversion back, only real parts are kept, so the next step and the output
        // start from real coefficients.
        for (auto& [order, bucket] : h)
            for (auto& [key, series] : bucket)
                for (std::size_t i = 1; i < series.size(); i += 2) series[i] = 0.0;
        for (const auto& [order, terms] : w_by_order) {
            for (const auto& [key, series] : terms) {
                WEntry& e = out.w_entries.emplace_back(WEntry{step, order, key, {}, {}});
                // W entries stay in the complex coordinates of their step, split into separate
                // real and imaginary lists.
                for (std::size_t i = 0; i + 1 < series.size(); i += 2) {
                    e.re.push_back(series[i]);
                    e.im.push_back(series[i + 1]);
                }
            }
        }
        out.steps_done.push_back(step);
    }

    TermMap merged;
    // add_into sums the series of keys that appear in several buckets. If all terms are
    // negligible, pruning leaves the all-zero key with a zero series.
    for (const auto& [order, bucket] : h)
        for (const auto& [key, series] : bucket) add_into(merged, key, series);
    for (const auto& [key, series] : prune_negligible_terms(merged)) {
        out.h_pows.push_back(key);
        auto& row = out.h_coefs.emplace_back();
        for (std::size_t i = 0; i < series.size(); i += 2) row.push_back(series[i]);
    }
    return out;
}

}  // namespace orvik
