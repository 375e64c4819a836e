// The complex change of coordinates and the pruning of the centre-manifold reduction, checked
// against the substitution it stands for; the order-bucketed sum.
#include "core/normal_form/complexify.hpp"
#include "core/support/panic.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>

namespace orvik {
namespace {

using C = std::complex<double>;

// Arguments are in PowerKey order: the three q exponents, then the three p exponents.
PowerKey key(std::int64_t q1, std::int64_t q2, std::int64_t q3, std::int64_t p1, std::int64_t p2, std::int64_t p3) {
    return {q1, q2, q3, p1, p2, p3};
}

// A CoefSeries holds interleaved real and imaginary parts, so sample s sits at 2s and 2s + 1.
// bucket.at throws if the key is absent.
C sample(const TermMap& bucket, const PowerKey& k, std::size_t s = 0) {
    const CoefSeries& series = bucket.at(k);
    return {series[2 * s], series[2 * s + 1]};
}

// A polynomial of random terms of total order 4 (one bucket), series of length `len`.
PolyByOrder random_quartic(std::mt19937_64& rng, std::size_t len) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_int_distribution<int> slot(0, 5);
    PolyByOrder poly;
    for (int t = 0; t < 25; ++t) {
        PowerKey k{};
        // Four increments over six slots, drawn with replacement, give a total exponent of 4. A
        // repeated key overwrites the earlier term.
        for (int d = 0; d < 4; ++d) ++k[slot(rng)];
        CoefSeries series(2 * len);
        for (double& v : series) v = u(rng);
        poly[4][k] = series;
    }
    return poly;
}

// Σ coef·Π z_v^e_v for sample s.
C evaluate(const PolyByOrder& poly, const std::array<C, 6>& z, std::size_t s) {
    C sum = 0.0;
    for (const auto& [order, bucket] : poly)
        for (const auto& [k, series] : bucket) {
            C term{series[2 * s], series[2 * s + 1]};
            // std::pow with an int exponent is used for the integer powers of the complex
            // variables.
            for (int v = 0; v < 6; ++v) term *= std::pow(z[v], static_cast<int>(k[v]));
            sum += term;
        }
    return sum;
}

TEST(Complexify, CentreSquaresBecomeTheProductTerm) {
    PolyByOrder poly;
    poly[2][key(0, 2, 0, 0, 0, 0)] = {1.0, 0.0};
    poly[2][key(0, 0, 0, 0, 2, 0)] = {1.0, 0.0};
    const PolyByOrder out = complexify_poly(poly, false);
    const TermMap& bucket = out.at(2);
    ASSERT_EQ(bucket.size(), 3u);
    // q2² + p2² becomes s²(q2² + 2i q2p2 − p2²) + s²(p2² + 2i q2p2 − q2²) = 4i s² q2p2 = 2i q2p2.
    // The last bit of the coefficient comes from rounding in s².
    EXPECT_EQ(bucket.at(key(0, 1, 0, 0, 1, 0)), (CoefSeries{0.0, 1.9999999999999996}));
    for (const PowerKey& square : {key(0, 2, 0, 0, 0, 0), key(0, 0, 0, 0, 2, 0)}) {
        // The squares cancel but stay in the bucket as zero entries, with a real part of +0.0
        // rather than −0.0.
        EXPECT_EQ(sample(bucket, square), C(0.0, 0.0));
        EXPECT_FALSE(std::signbit(bucket.at(square)[0]));
    }
    EXPECT_EQ(COMPLEXIFY_S, 1.0 / std::sqrt(2.0));
}

// Exponents at indices 0 and 3 (q1, p1) are left alone, so these terms, the negative-order bucket
// and the empty order-7 bucket all pass through unchanged in both directions.
TEST(Complexify, HyperbolicTermsAndEmptyBucketsPassUnchanged) {
    PolyByOrder poly;
    poly[3][key(2, 0, 0, 1, 0, 0)] = {1.5, -2.5, 0.25, 4.0};
    poly[-1][key(-2, 0, 0, 1, 0, 0)] = {3.0, 0.0, -1.0, 1.0};  // negative q1 exponent: a factor of 1
    poly[7];
    for (bool to_real : {false, true}) {
        const PolyByOrder out = complexify_poly(poly, to_real);
        ASSERT_EQ(out.size(), 3u);
        EXPECT_TRUE(out.at(7).empty());
        EXPECT_EQ(out.at(3), poly.at(3));
        EXPECT_EQ(out.at(-1), poly.at(-1));
    }
}

// P_c(z) = P_r(old(z)) where old q_j = s·q_j + i·s·p_j, old p_j = s·p_j + i·s·q_j for j = 2, 3.
TEST(Complexify, IsTheSubstitutionItStandsFor) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-1.5, 1.5);
    const PolyByOrder real = random_quartic(rng, 2);
    const PolyByOrder complex = complexify_poly(real, false);
    const double s = COMPLEXIFY_S;
    const C i(0.0, 1.0);
    for (int trial = 0; trial < 5; ++trial) {
        std::array<C, 6> z;
        for (C& v : z) v = {u(rng), u(rng)};
        std::array<C, 6> old = z;
        // Only indices 1, 2 (q2, q3) and their partners 4, 5 (p2, p3) are substituted.
        for (int j : {1, 2}) {
            old[j] = s * z[j] + i * s * z[j + 3];
            old[j + 3] = s * z[j + 3] + i * s * z[j];
        }
        for (std::size_t sm = 0; sm < 2; ++sm) {
            const C want = evaluate(real, old, sm);
            // The error bound is relative to the expected value once its size exceeds 1.
            EXPECT_LT(std::abs(evaluate(complex, z, sm) - want), 1e-13 * std::max(1.0, std::abs(want)));
        }
    }
}

TEST(Complexify, ToRealUndoesToComplex) {
    std::mt19937_64 rng(9);
    const PolyByOrder real = random_quartic(rng, 1);
    const PolyByOrder back = complexify_poly(complexify_poly(real, false), true);
    const TermMap& original = real.at(4);
    for (const auto& [k, series] : back.at(4)) {
        const auto it = original.find(k);
        const C want = it == original.end() ? C(0.0) : C(it->second[0], it->second[1]);
        // The round trip can leave keys created by the mixing that were absent from the input.
        // These must come back as near-zero values.
        EXPECT_LT(std::abs(C(series[0], series[1]) - want), 1e-14) << k[0] << k[1] << k[2] << k[3] << k[4] << k[5];
    }
    // Every original key must also survive the round trip.
    for (const auto& [k, series] : original) EXPECT_TRUE(back.at(4).contains(k));
}

TEST(Complexify, NegativeCentreExponentIsRefused) {
    PolyByOrder poly;
    // An exponent of −1 on p2, a centre variable, must make complexify_poly panic.
    poly[0][key(0, 1, 0, 0, -1, 0)] = {1.0, 0.0};
    EXPECT_THROW(complexify_poly(poly, false), Panic);
}

TEST(Prune, DropsNegligibleAndNanTerms) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    TermMap poly;
    poly[key(1, 0, 0, 0, 0, 0)] = {1e-15, 0.0, 0.0, 1e-15};  // mean 1e-15: negligible
    poly[key(0, 1, 0, 0, 0, 0)] = {3e-15, 4e-15, 0.0, 0.0};  // mean 2.5e-15: kept
    // A NaN in any sample drops the term, even though its other sample has modulus 1.
    poly[key(0, 0, 1, 0, 0, 0)] = {nan, 0.0, 1.0, 0.0};
    // An empty series has no samples and is dropped.
    poly[key(0, 0, 0, 1, 0, 0)] = {};
    const TermMap out = prune_negligible_terms(poly);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.at(key(0, 1, 0, 0, 0, 0)), poly.at(key(0, 1, 0, 0, 0, 0)));
}

TEST(Prune, NothingLeftGivesTheZeroPlaceholder) {
    TermMap tiny;
    tiny[key(0, 2, 0, 0, 0, 0)] = {1e-16, 0.0, 0.0, 0.0, -1e-16, 0.0};
    // When nothing survives, a single zero-exponent term takes the input's series length, six
    // values or three samples. An empty input gets one sample.
    EXPECT_EQ(prune_negligible_terms(tiny), (TermMap{{PowerKey{}, CoefSeries(6, 0.0)}}));
    EXPECT_EQ(prune_negligible_terms(TermMap{}), (TermMap{{PowerKey{}, CoefSeries(2, 0.0)}}));
}

TEST(PolyByOrder, AddsOverTheShorterLength) {
    PolyByOrder poly;
    const PowerKey k = key(1, 1, 0, 0, 0, 0);
    add_term_by_order(poly, 2, k, std::vector<double>{1.0, 2.0, 3.0, 4.0});
    EXPECT_EQ(poly.at(2).at(k), (CoefSeries{1.0, 2.0, 3.0, 4.0}));
    // Addition runs over the shorter length, so {1, 2, 3, 4} + {0.5, 0.5} gives {1.5, 2.5, 3, 4}.
    // The next line then adds 1 to the first four entries and drops the 9s.
    add_term_by_order(poly, 2, k, std::vector<double>{0.5, 0.5});                 // shorter: the rest stays
    add_term_by_order(poly, 2, k, std::vector<double>{1, 1, 1, 1, 9, 9});         // longer: the rest is dropped
    EXPECT_EQ(poly.at(2).at(k), (CoefSeries{2.5, 3.5, 4.0, 5.0}));
    // Adding at an order with no bucket yet creates that bucket with the series as given.
    add_term_by_order(poly, 5, k, std::vector<double>{7.0, 8.0});
    EXPECT_EQ(poly.at(5).at(k), (CoefSeries{7.0, 8.0}));
}

TEST(SeriesPoly, AllZeroAndModulus) {
    // −0.0 counts as zero, while a NaN does not.
    EXPECT_TRUE(is_all_zero(std::vector<double>{0.0, -0.0, 0.0, 0.0}));
    EXPECT_FALSE(is_all_zero(std::vector<double>{0.0, std::nan(""), 0.0, 0.0}));
    EXPECT_EQ(plain_modulus(3.0, 4.0), 5.0);
    EXPECT_EQ(plain_modulus(1e200, 1e200), std::numeric_limits<double>::infinity());  // as written, not hypot
    EXPECT_TRUE(std::isnan(plain_modulus(std::nan(""), 0.0)));
}

}  // namespace
}  // namespace orvik
