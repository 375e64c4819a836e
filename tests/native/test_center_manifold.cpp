// The transforms and small helpers of the centre-manifold reduction: the FFT of any length against
// a direct long-double DFT, the mirror padding and the multinomial splits.
#include "core/normal_form/complex_fft.hpp"
#include "core/normal_form/homological.hpp"
#include "core/normal_form/qf_projection.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace orvik {
namespace {

using C = std::complex<double>;
using CL = std::complex<long double>;

// Σ_n x_n·e^(∓2πi·k·n/M) in long double, the angle taken from k·n mod M exactly.
std::vector<CL> direct_dft(const std::vector<C>& x, bool inverse) {
    const std::size_t m = x.size();
    std::vector<CL> twiddle(m);
    const long double sign = inverse ? 1.0L : -1.0L;
    for (std::size_t r = 0; r < m; ++r) {
        const long double angle = 2.0L * std::numbers::pi_v<long double> * static_cast<long double>(r) / m;
        twiddle[r] = {std::cos(angle), sign * std::sin(angle)};
    }
    std::vector<CL> out(m);
    for (std::size_t k = 0; k < m; ++k) {
        CL sum = 0;
        for (std::size_t n = 0; n < m; ++n) sum += CL(x[n].real(), x[n].imag()) * twiddle[(k * n) % m];
        out[k] = inverse ? sum / static_cast<long double>(m) : sum;
    }
    return out;
}

// Largest error relative to the largest exact magnitude.
double relative_error(const std::vector<C>& got, const std::vector<CL>& exact) {
    long double err = 0, scale = 0;
    for (std::size_t k = 0; k < exact.size(); ++k) {
        err = std::max(err, std::abs(CL(got[k].real(), got[k].imag()) - exact[k]));
        scale = std::max(scale, std::abs(exact[k]));
    }
    return static_cast<double>(err / scale);
}

TEST(ComplexFft, AgreesWithDirectTransformAtSmoothAndPrimeLengths) {
    std::vector<std::size_t> lengths;
    for (std::size_t m = 2; m <= 64; ++m) lengths.push_back(m);
    for (std::size_t m : {511, 718, 1009, 1434, 10007}) lengths.push_back(m);
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (std::size_t m : lengths) {
        std::vector<C> x(m);
        for (C& v : x) v = {u(rng), u(rng)};
        const auto forward = series_fft(x);
        const auto inverse = series_ifft(x);
        ASSERT_EQ(forward.size(), m);
        ASSERT_EQ(inverse.size(), m);
        EXPECT_LT(relative_error(forward, direct_dft(x, false)), 1e-13) << "M = " << m;
        EXPECT_LT(relative_error(inverse, direct_dft(x, true)), 1e-13) << "M = " << m;
    }
}

TEST(ComplexFft, LengthsZeroAndOneAreCopied) {
    EXPECT_TRUE(series_fft(std::vector<C>{}).empty());
    const std::vector<C> one{{2.5, -1.0}};
    EXPECT_EQ(series_fft(one), one);
    EXPECT_EQ(series_ifft(one), one);
}

TEST(MirrorPad, RepeatsTheEdgeSamplesReversed) {
    const std::vector<C> x{0, 1, 2, 3, 4};
    EXPECT_EQ(mirror_pad_series(x, 2), (std::vector<C>{1, 0, 0, 1, 2, 3, 4, 4, 3}));
    // A pad wider than the series reflects the whole series once.
    EXPECT_EQ(mirror_pad_series(std::vector<C>{5, 6}, 3), (std::vector<C>{6, 5, 5, 6, 6, 5}));
    const std::pair<std::size_t, std::size_t> widths[] = {{1, 1}, {2, 1}, {5, 1}, {6, 2}, {10, 2}, {11, 3}};
    for (auto [n, pad] : widths) EXPECT_EQ(mirror_pad_width(n), pad) << "N = " << n;
}

TEST(MultinomialExpand, ListsEverySplitInLexicographicOrderWithItsWeight) {
    const auto splits = multinomial_expand(3, 2);
    ASSERT_EQ(splits.size(), 4u);
    const double weights[] = {1, 3, 3, 1};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto s = static_cast<std::int64_t>(i);
        EXPECT_EQ(splits[i].s, (std::vector<std::int64_t>{s, 3 - s}));
        EXPECT_EQ(splits[i].weight, weights[i]);
    }
    // C(e + r − 1, r − 1) splits whose weights add up to r^e (the multinomial theorem).
    for (auto [e, r, count] : {std::tuple{5, 3, 21}, std::tuple{7, 4, 120}, std::tuple{4, 6, 126}}) {
        const auto all = multinomial_expand(e, static_cast<std::size_t>(r));
        EXPECT_EQ(all.size(), static_cast<std::size_t>(count));
        long double sum = 0;
        for (const auto& split : all) sum += split.weight;
        EXPECT_EQ(sum, std::pow(static_cast<long double>(r), e)) << e << " over " << r;
    }
    // The binomials are exact in 64 bits up to e = 62: C(62, 31) before its rounding to a double.
    const auto wide = multinomial_expand(62, 2);
    ASSERT_EQ(wide.size(), 63u);
    EXPECT_EQ(wide[31].weight, static_cast<double>(465428353255261088ULL));
}

}  // namespace
}  // namespace orvik
