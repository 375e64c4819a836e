/*
 * Checks backward_difference_sum from cowell.hpp, both against repeated differencing of integer
 * samples and against the known backward differences of polynomials sampled at equal steps.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <span>
#include <vector>

#include "core/ode/cowell.hpp"

using namespace orvik;

namespace {

// ∇^k at the last sample by repeated differencing, exact for small integers.
std::vector<double> repeated_difference(std::vector<std::vector<double>> samples, std::size_t k) {
    // Each pass differences from the back, so sample i takes ∇ of the previous pass while the
    // first order entries stay fixed. For samples 1, 4, 9 and k = 2, pass 0 gives 1, 3, 5, pass 1
    // gives 1, 3, 2, and the result is 2.
    for (std::size_t order = 0; order < k; ++order)
        for (std::size_t i = samples.size() - 1; i > order; --i)
            for (std::size_t l = 0; l < samples[i].size(); ++l) samples[i][l] -= samples[i - 1][l];
    return samples.back();
}

TEST(BackwardDifferenceSum, MatchesRepeatedDifferencingExactly) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> value(-1000, 1000);
    // Integers within ±1000 keep every difference exact in double, so EXPECT_EQ compares the
    // vectors bit for bit.
    std::vector<std::vector<double>> samples(COWELL_ACCELS, std::vector<double>(3));
    for (auto& s : samples)
        for (double& v : s) v = value(rng);
    for (std::size_t k = 0; k < COWELL_ACCELS; ++k) {
        // Only the last k + 1 samples enter.
        std::span<const std::vector<double>> tail(samples.data() + COWELL_ACCELS - 1 - k, k + 1);
        EXPECT_EQ(backward_difference_sum(samples, k), repeated_difference(samples, k)) << "k = " << k;
        // Passing only the trailing k + 1 samples must give the same result as passing them all.
        EXPECT_EQ(backward_difference_sum(tail, k), repeated_difference(samples, k)) << "k = " << k;
    }
}

TEST(BackwardDifferenceSum, OfAPowerIsItsFactorialTimesTheStepPower) {
    // ∇^k t^k = k!·h^k and ∇^k t^m = 0 for m < k, at any t.
    const double h = 0.5;
    for (std::size_t k = 0; k < COWELL_ACCELS; ++k) {
        for (std::size_t m = 0; m <= k; ++m) {
            std::vector<std::vector<double>> samples;
            for (std::size_t i = 0; i < COWELL_ACCELS; ++i)
                samples.push_back({std::pow(3.0 + h * double(i), double(m))});
            // tgamma(k + 1) is k!. For k = m = 2 and h = 0.5, the expected value is 2·0.25 = 0.5,
            // the second difference of t² at step 0.5.
            double expected = m < k ? 0.0 : std::tgamma(double(k) + 1.0) * std::pow(h, double(k));
            EXPECT_NEAR(backward_difference_sum(samples, k)[0], expected, 1e-9) << "k = " << k << ", m = " << m;
        }
    }
}

}  // namespace
