#include <gtest/gtest.h>

#include "test_support.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "core/restricted/bcr4bp_propagation.hpp"
#include "core/restricted/cr3bp_propagation.hpp"
#include "core/restricted/megno.hpp"
#include "core/restricted/megno_propagation.hpp"

using namespace orvik;
using orvik::testing::grid;
using orvik::testing::same_bits;

namespace {

constexpr double MU = 0.012150585609624;
constexpr Bcr4bpParams SUN{MU, 328900.54, 388.81114, -0.925195985520347, 0.7};
constexpr auto NONE = std::nullopt;
const State6 Y0{0.85, 0.02, 0.05, 0.01, 0.2, 0.03};
const State6 DELTA0{0.3, -0.2, 0.1, 0.5, 0.4, -0.6};


struct Span {
    double t0, t1;
};
const Span SPANS[] = {{0.0, 6.0}, {1000.0, 994.0}, {-2.0, 3.0}};

// Only the state enters the step error and its derivative repeats the plain right-hand sides bit
// for bit, so the MEGNO runs take exactly the plain runs' steps.
TEST(Megno, TakesTheStepsOfThePlainPropagators) {
    for (const Span& s : SPANS) {
        const auto t_eval = grid(s.t0, s.t1, 25);
        auto megno = propagate_cr3bp_megno(MU, s.t0, s.t1, t_eval, Y0, DELTA0, 1e-12, 0.0, NONE, NONE);
        auto plain = propagate_cr3bp(MU, s.t0, s.t1, t_eval, Y0, 1e-12, 0.0, NONE, NONE);
        ASSERT_TRUE(megno && plain);
        EXPECT_TRUE(same_bits(megno->states, plain->states));
        EXPECT_TRUE(same_bits(megno->time, plain->time));
        EXPECT_EQ(megno->n_steps, plain->n_steps);
        EXPECT_EQ(megno->n_rejected, plain->n_rejected);

        auto megno_sun = propagate_bcr4bp_megno(SUN, s.t0, s.t1, t_eval, Y0, DELTA0, 1e-12, 0.0, NONE, NONE);
        auto plain_sun = propagate_bcr4bp(SUN, s.t0, s.t1, t_eval, Y0, 1e-12, 0.0, NONE, NONE);
        ASSERT_TRUE(megno_sun && plain_sun);
        EXPECT_TRUE(same_bits(megno_sun->states, plain_sun->states));
        EXPECT_EQ(megno_sun->n_steps, plain_sun->n_steps);
        EXPECT_EQ(megno_sun->n_rejected, plain_sun->n_rejected);
    }
}

// δ(t) = Φ(t, t0)·δ0 while its length stays within the band where it is never rescaled. Neither
// variational part is error-controlled; close passes of the Moon leave them ~1e-9 apart.
TEST(Megno, TangentVectorIsTheStmTimesTheInitialDelta) {
    for (const Span& s : SPANS) {
        const auto t_eval = grid(s.t0, s.t1, 13);
        for (bool sun : {false, true}) {
            auto megno = sun ? propagate_bcr4bp_megno(SUN, s.t0, s.t1, t_eval, Y0, DELTA0, 1e-13, 0.0, NONE, NONE)
                             : propagate_cr3bp_megno(MU, s.t0, s.t1, t_eval, Y0, DELTA0, 1e-13, 0.0, NONE, NONE);
            auto stm = sun ? propagate_bcr4bp_stm(SUN, s.t0, s.t1, t_eval, Y0, 1e-13, 0.0, NONE, NONE)
                           : propagate_cr3bp_stm(MU, s.t0, s.t1, t_eval, Y0, 1e-13, 0.0, NONE, NONE);
            ASSERT_TRUE(megno && stm);
            for (std::size_t k = 0; k < t_eval.size(); ++k) {
                double scale = 0.0;
                State6 expected{};
                for (int i = 0; i < 6; ++i) {
                    for (int j = 0; j < 6; ++j) expected[i] += stm->stm[k][6 * i + j] * DELTA0[j];
                    scale = std::max(scale, std::abs(expected[i]));
                }
                for (int i = 0; i < 6; ++i) EXPECT_NEAR(megno->deltas[k][i], expected[i], 1e-9 * scale) << k;
            }
        }
    }
}

TEST(Megno, RescalingBringsOnlyFarOutLengthsToOne) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double length;  // of δ = length·(0.6, 0, 0.8, 0, 0, 0)
        bool rescaled;
    } cases[] = {
        {1e-99, false}, {1.0, false}, {1e99, false}, {1e-101, true}, {1e101, true},
        // Beyond the range of the squared length, which overflows or underflows.
        {1e200, true}, {1e-200, true}, {1e307, true}, {4.9e-322, true},
    };
    for (const Case& c : cases) {
        std::array<double, 6> d{0.6 * c.length, 0, 0.8 * c.length, 0, 0, 0};
        const auto before = d;
        rescale_tangent(d);
        if (c.rescaled) {
            EXPECT_NEAR(std::hypot(d[0], d[2]), 1.0, 1e-15) << c.length;
            EXPECT_NEAR(d[0] / d[2], 0.75, 1e-2) << c.length;  // the direction, to the subnormal input's bits
        } else {
            EXPECT_TRUE(same_bits(d, before)) << c.length;
        }
    }
    for (std::array<double, 6> d : {std::array<double, 6>{}, std::array<double, 6>{inf, 1, 0, 0, 0, 0},
                                    std::array<double, 6>{nan, 1e200, 0, 0, 0, 0}}) {
        const auto before = d;
        rescale_tangent(d);
        EXPECT_TRUE(same_bits(d, before));
    }
}

// (δ·δ')/(δ·δ) does not depend on the size of δ, even where δ·δ leaves the range of doubles.
TEST(Megno, AccumulatorRatesDoNotDependOnTheSizeOfDelta) {
    const State6 rate{0.1, -0.4, 0.25, 1.5, -0.7, 0.2};
    double y_ref, w_ref;
    megno_accumulator_rates(DELTA0, rate, 0.8, -2.5, y_ref, w_ref);
    EXPECT_EQ(w_ref, 2.0 * 0.8 / -2.5);
    for (double scale : {1e-160, 1e-100, 1e100, 1e160, 1e300}) {
        State6 d, r;
        for (int k = 0; k < 6; ++k) {
            d[k] = DELTA0[k] * scale;
            r[k] = rate[k] * scale;
        }
        double y_rate, w_rate;
        megno_accumulator_rates(d, r, 0.8, -2.5, y_rate, w_rate);
        EXPECT_NEAR(y_rate, y_ref, 1e-15 * std::abs(y_ref)) << scale;
        EXPECT_EQ(w_rate, w_ref);
    }
    double y_rate = 1, w_rate = 1;
    megno_accumulator_rates(State6{}, rate, 0.8, 0.0, y_rate, w_rate);  // a zero δ adds nothing
    EXPECT_EQ(y_rate, 0.0);
    EXPECT_EQ(w_rate, 0.0);
}

}  // namespace
