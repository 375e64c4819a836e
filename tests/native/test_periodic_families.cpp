/*
 * Checks the collinear family generators for determinism, the halo member corrector's refusals,
 * and request dispatch, all in the Earth-Moon context. expect_same compares two FamilyResults
 * field by field with exact floating-point equality, so any difference caused by scheduling would
 * fail. The parallel test runs each request several times, serially and through map_indexed's
 * parallel path. It then compares every run against the serial run of the same request.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "core/periodic/collinear_families.hpp"
#include "core/periodic/family.hpp"
#include "core/support/parallel.hpp"

using namespace orvik;

namespace {

const FamilyGenerationContext EARTH_MOON{DE421_EARTH_MOON_MU, 384400.0, 1737.4, 1e-12, 1e-12, std::nullopt};

// Equality is exact, even for doubles and optional amplitudes, so this demands bit-for-bit
// reproducibility.
void expect_same(const FamilyResult& a, const FamilyResult& b) {
    EXPECT_EQ(a.family_type, b.family_type);
    EXPECT_STREQ(a.status, b.status);
    EXPECT_STREQ(a.cause, b.cause);
    EXPECT_EQ(a.message, b.message);
    // ASSERT stops before the index loop could read past the shorter member list.
    ASSERT_EQ(a.members.size(), b.members.size());
    for (std::size_t i = 0; i < a.members.size(); ++i) {
        const FamilyMember &m = a.members[i], &n = b.members[i];
        EXPECT_EQ(m.states, n.states);
        EXPECT_EQ(m.times, n.times);
        EXPECT_EQ(m.period, n.period);
        EXPECT_EQ(m.closure_error, n.closure_error);
        EXPECT_EQ(m.amplitude_km, n.amplitude_km);
        EXPECT_EQ(m.perilune_height_km, n.perilune_height_km);
        EXPECT_EQ(m.sampling_fraction, n.sampling_fraction);
    }
}

}  // namespace

TEST(CollinearFamilies, ParallelRunsEqualTheSerialOnes) {
    const std::vector<FamilyRequest> requests = {
        HaloRequest{2, 2000.0, 4},
        HaloRequest{1, -1500.0, 3},
        AxialRequest{1, 5000.0, 3},
        LissajousRequest{2, 1000.0, 500.0, 0.1, 0.3, 2, 2},
        NrhoRequest{2, 2, 30000.0, 3},
        NrhoRequest{1, 1, 49400.0, 2},
    };
    // Six requests repeated three times give 18 runs. Run i uses request i % 6, so the repeats of
    // a request fall at i, i + 6 and i + 12.
    const std::size_t n = 3 * requests.size();
    auto run = [&](std::size_t i) { return generate_family(EARTH_MOON, requests[i % requests.size()]); };
    const auto serial = map_indexed(n, false, run);
    const auto parallel = map_indexed(n, true, run);
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(serial[i].has_value() && parallel[i].has_value());
        EXPECT_FALSE(serial[i]->members.empty());
        expect_same(*serial[i], *parallel[i]);
        // Each run is also compared with the serial run at index i % 6. Results must therefore
        // depend only on the request, not on when or on which thread it ran.
        expect_same(*serial[i], *serial[i % requests.size()]);
    }
}

TEST(CollinearFamilies, HaloMemberFailures) {
    // The centre modes are asked first, so their refusal of L4 comes before the halo's own.
    auto l4 = correct_halo_member(EARTH_MOON, 0.001, 4, std::nullopt);
    ASSERT_FALSE(l4.has_value());
    EXPECT_EQ(l4.error().message, "collinear_point 必须为 1、2 或 3，当前 4");
    EXPECT_STREQ(l4.error().cause, "invalid_input");
    auto l3 = correct_halo_member(EARTH_MOON, 0.001, 3, std::nullopt);
    ASSERT_FALSE(l3.has_value());
    EXPECT_EQ(l3.error().message, "Halo 平动点必须为 L1 或 L2");
    EXPECT_STREQ(l3.error().status, "failed");
    EXPECT_STREQ(l3.error().cause, "invalid_input");

    // A predecessor whose period is well short of the corrected one marks a long-period jump.
    auto first = correct_halo_member(EARTH_MOON, 0.001, 2, std::nullopt);
    ASSERT_TRUE(first.has_value());
    CorrectedOrbit short_period = *first;
    // Dividing by 1.25 makes the newly corrected period 1.25 times the predecessor's, which the
    // corrector treats as a jump to a long-period solution.
    short_period.period = first->period / 1.25;
    auto jump = correct_halo_member(EARTH_MOON, 0.001, 2, short_period);
    ASSERT_FALSE(jump.has_value());
    EXPECT_EQ(jump.error().message, "Halo 修正跳到长周期伪解");
    EXPECT_STREQ(jump.error().status, "diverged");
    EXPECT_STREQ(jump.error().cause, "divergence_detected");
}

// Each request type, default-constructed, must map to a non-null generator.
TEST(CollinearFamilies, EveryFamilyIsDispatched) {
    EXPECT_NE(family_generator(HaloRequest{}), nullptr);
    EXPECT_NE(family_generator(NrhoRequest{}), nullptr);
    EXPECT_NE(family_generator(AxialRequest{}), nullptr);
    EXPECT_NE(family_generator(LissajousRequest{}), nullptr);
    EXPECT_NE(family_generator(TriangularRequest{}), nullptr);
    EXPECT_NE(family_generator(DroRequest{}), nullptr);
}
