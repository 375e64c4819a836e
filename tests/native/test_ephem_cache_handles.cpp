// Resolved ephemeris pairs across cache installs and clears, and the force models' ephemeris path.
#include <gtest/gtest.h>

#include <cmath>

#include "core/forces/ephem_source.hpp"
#include "core/spice/ephem_cache_build.hpp"
#include "core/spice/ephem_cache_fixture.hpp"
#include "core/spice/spice_ffi.hpp"

using namespace orvik;
using namespace orvik::spice;

namespace {

// A body on a straight line whose offset tells the caches apart, and a turn about z at `rate`.
Result<EphemCache> cache_with(double offset, double rate, double t_end = 86400.0) {
    // Rotation about z by rate * t, stored row-major.
    auto turn = [rate](double t) {
        const double c = std::cos(rate * t), s = std::sin(rate * t);
        return std::array<double, 9>{c, s, 0, -s, c, 0, 0, 0, 1};
    };
    // The 6x6 state transformation holds the rotation on both diagonal blocks and its time
    // derivative in the lower-left block, zero elsewhere.
    auto state_turn = [rate, turn](double t) {
        const auto r = turn(t);
        const double c = std::cos(rate * t), s = std::sin(rate * t);
        const std::array<double, 9> dr{-rate * s, rate * c, 0, -rate * c, -rate * s, 0, 0, 0, 0};
        std::array<double, 36> m{};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                m[i * 6 + j] = m[(i + 3) * 6 + j + 3] = r[i * 3 + j];
                m[(i + 3) * 6 + j] = dr[i * 3 + j];
            }
        return m;
    };
    // Knots every 600 s from 0 to t_end; the padded coverage is then [-3000, t_end + 3000], e.g.
    // [-3000, 89400] for one day.
    return analytic_ephem_cache(
        t_grid(0.0, t_end, 600.0).value(),
        {{"MOON", "EARTH", [offset](double t) { return std::array<double, 6>{offset + t, 2.0, 3.0, 1.0, 0.0, 0.0}; }}},
        {{"J2000", "TURN", turn}}, {{"J2000", "TURN", state_turn}});
}

class Handles : public ::testing::Test {
protected:
    // Non-strict and empty before each test, so a missing cache yields an empty answer rather than
    // an error.
    void SetUp() override {
        set_ephem_cache_strict(false);
        clear_ephem_cache();
    }
    void TearDown() override {
        clear_ephem_cache();
        set_ephem_cache_strict(false);
    }
};

// The handle's answers against the name-based lookups, bit for bit, outcome for outcome.
void expect_same_as_by_name(const BodyHandle& body, const FrameHandle& frame, double et) {
    // Matches outcome first: an error on both sides with the same message, or success on both,
    // then cache answered on both, then equal values; an ASSERT failure here leaves only the
    // lambda.
    auto same = [](const auto& a, const auto& b) {
        ASSERT_EQ(a.has_value(), b.has_value());
        if (a) {
            ASSERT_EQ(a->has_value(), b->has_value());
            if (*a) {
                EXPECT_EQ(**a, **b);
            }
        } else {
            EXPECT_EQ(ephem_cache_error_message(a.error()), ephem_cache_error_message(b.error()));
        }
    };
    // Each handle lookup is checked against the name lookup for the pair the handle holds.
    same(cached_body_position(body, et), cached_body_position(body.target(), body.observer(), et));
    same(cached_body_velocity(body, et), cached_body_velocity(body.target(), body.observer(), et));
    same(cached_pxform(frame, et), cached_pxform(frame.from(), frame.to(), et));
    same(cached_sxform(frame, et), cached_sxform(frame.from(), frame.to(), et));
}

}  // namespace

TEST_F(Handles, ResolvedHandlesReadTheInstalledCache) {
    install_ephem_cache(cache_with(0.0, 1e-4).value());
    // The pair "301" from EARTH resolves to the MOON samples; VENUS and NOPE are never registered.
    const BodyHandle moon("301", "EARTH"), venus("VENUS", "EARTH");
    const FrameHandle turn("J2000", "TURN"), missing("J2000", "NOPE");
    EXPECT_TRUE(moon.is_current());
    // The epochs cover the knots, the upper edge, the padding (-1) and NaN, so the handle's
    // failures are checked against the names' failures too.
    for (double et : {0.0, 1234.5, 86400.0, -1.0, std::nan("")}) {
        expect_same_as_by_name(moon, turn, et);
        expect_same_as_by_name(venus, missing, et);
    }
    // With offset 0 the x coordinate equals the epoch.
    EXPECT_EQ((*cached_body_position(moon, 1234.5))->at(0), 1234.5);
    EXPECT_EQ(ephem_cache_error_message(cached_body_position(venus, 10.0).error()),
              "ephem cache key not registered: (VENUS, EARTH)");
    EXPECT_EQ(ephem_cache_error_message(cached_sxform(missing, 10.0).error()),
              "ephem cache key not registered: sxform (J2000, NOPE)");
}

TEST_F(Handles, StaleHandlesFindTheirKeyInTheNewCacheAndNeverReadTheOldOne) {
    install_ephem_cache(cache_with(0.0, 1e-4).value());
    const BodyHandle moon("MOON", "EARTH");
    const FrameHandle turn("J2000", "TURN");

    // Replaced by a cache with other values and another grid: the old one is freed here.
    install_ephem_cache(cache_with(1e6, 2e-4, 43200.0).value());
    // After a replacement the handle is no longer current, yet it still finds its key in the new
    // cache.
    EXPECT_FALSE(moon.is_current());
    EXPECT_EQ((*cached_body_position(moon, 100.0))->at(0), 1e6 + 100.0);
    // The new cache covers [-3000, 46200], so 50000 is out of its range.
    EXPECT_EQ(ephem_cache_error_message(cached_body_position(moon, 50000.0).error()),
              "ephem cache et 50000 out of range [-3000, 46200]");
    for (double et : {0.0, 777.0, 43200.0}) expect_same_as_by_name(moon, turn, et);

    // Cleared: no cache answers, as for the names; strict: not enabled.
    clear_ephem_cache();
    // Without a cache and without strict mode, lookups succeed with no value instead of failing.
    EXPECT_TRUE(cached_body_position(moon, 100.0).value() == std::nullopt);
    EXPECT_TRUE(cached_sxform(turn, 100.0).value() == std::nullopt);
    set_ephem_cache_strict(true);
    EXPECT_EQ(ephem_cache_error_message(cached_pxform(turn, 100.0).error()), "ephem cache not enabled");
    set_ephem_cache_strict(false);

    // A handle made while no cache was installed works once one is.
    const BodyHandle early("MOON", "EARTH");
    install_ephem_cache(cache_with(5.0, 1e-4).value());
    // Offset 5 plus epoch 1 gives 6, read from the cache installed after the handle was made.
    EXPECT_EQ((*cached_body_position(early, 1.0))->at(0), 6.0);
    expect_same_as_by_name(early, turn, 1.0);
}

TEST_F(Handles, ForceModelEphemerisPath) {
    install_ephem_cache(cache_with(0.0, 1e-4).value());
    // Recorded once so later checks show no call was counted on any cache path.
    const std::uint64_t calls = spice_ffi::ffi_call_count();
    const BodyHandle moon("MOON", "EARTH");
    const FrameHandle turn("J2000", "TURN");
    // Handle and name overloads are mixed on either side to show they reach the same entries.
    EXPECT_EQ(forces::ephem_body_position(moon, 10.0).value(), cached_body_position("MOON", "EARTH", 10.0).value());
    EXPECT_EQ(forces::ephem_body_velocity("MOON", "EARTH", 10.0).value(), cached_body_velocity(moon, 10.0).value());
    EXPECT_EQ(forces::ephem_rotation(turn, 10.0).value(), cached_pxform("J2000", "TURN", 10.0).value().value());
    EXPECT_EQ(forces::ephem_state_transformation("J2000", "TURN", 10.0).value(),
              cached_sxform(turn, 10.0).value().value());
    // A cache failure is the model's failure, in the cache's words; SPICE is not asked.
    EXPECT_EQ(forces::ephem_body_position("SUN", "EARTH", 10.0).error().message,
              "ephem cache key not registered: (SUN, EARTH)");
    // 1e9 lies beyond the padded span [-3000, 89400].
    EXPECT_EQ(forces::ephem_rotation(turn, 1e9).error().message, "ephem cache et 1000000000 out of range [-3000, 89400]");
    EXPECT_EQ(spice_ffi::ffi_call_count(), calls);

    set_ephem_cache_strict(true);
    clear_ephem_cache();
    // With strict on, a missing cache is an error even for the force-model path.
    EXPECT_EQ(forces::ephem_state_transformation(turn, 10.0).error().message, "ephem cache not enabled");
    EXPECT_EQ(spice_ffi::ffi_call_count(), calls);

    // Only without a cache (and without the strict flag) does the direct layer answer, as it would.
    set_ephem_cache_strict(false);
    // With no cache and strict off, the model defers to the direct layer, so its error text equals
    // that of the direct call.
    EXPECT_EQ(forces::ephem_body_position(moon, 10.0).error().message,
              spice_ffi::spkezr("MOON", 10.0, "J2000", "NONE", "EARTH").error().message);
    EXPECT_EQ(forces::ephem_rotation("J2000", "NO_SUCH_FRAME", 10.0).error().message,
              spice_ffi::pxform("J2000", "NO_SUCH_FRAME", 10.0).error().message);
}
