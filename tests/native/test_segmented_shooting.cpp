/*
 * Tests segmented::partition and segmented_shooting_run against a fake corrector that records each
 * call and adds 1 to x[0] of every node it returns. The final x[0] of a node therefore counts how
 * many stages corrected it. The partition tests fix which node index pairs become groups. The run
 * tests cover several things: input checks come before any correction, groups are corrected first
 * and then merged pairwise in layers, a non-converged layer decides status, cause and message, the
 * first error in collection order wins, and serial and parallel runs give equal records.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/correction/segmented_shooting.hpp"

using namespace orvik;

namespace {

// A corrector that replays chosen outcomes, keyed by (first node time, node count), and marks
// every node it "corrects" by adding 1 to its x component.
struct FakeCorrector {
    // Defaults describe a converged correction with residual 1e-9, which is what every key missing
    // from outcomes gets.
    struct Outcome {
        std::uint8_t row = SHOOTING_CONVERGED;
        double max_residual = 1e-9;
        std::string error;  // non-empty: the correction fails with it
    };
    // The key is (first time, node count). Because points() sets t[j] = j, {36, 37} means the
    // 37-node span that starts at node 36.
    std::map<std::pair<double, std::size_t>, Outcome> outcomes;
    // Guards calls, since a parallel run may invoke the const operator() from several threads at
    // once.
    mutable std::mutex mutex;
    // Records keys in arrival order. Only serial runs compare this order; the parallel test checks
    // only its size.
    mutable std::vector<std::pair<double, std::size_t>> calls;

    Result<MultipleShootingRustResult> operator()(std::span<const double> t,
                                                  std::span<const forces::State6> x) const {
        const std::pair<double, std::size_t> key{t.front(), t.size()};
        {
            std::lock_guard lock(mutex);
            calls.push_back(key);
        }
        Outcome outcome;
        if (auto it = outcomes.find(key); it != outcomes.end()) outcome = it->second;
        // A scripted error ends the call before any output is built, so no node gets marked.
        if (!outcome.error.empty()) return fail(outcome.error);
        MultipleShootingRustResult out;
        out.t_patch.assign(t.begin(), t.end());
        out.state_patch.assign(x.begin(), x.end());
        // This mark is how the tests count corrections per node. For example, a node that passed
        // the group stage and two merge layers ends with x[0] = 3.
        for (auto& s : out.state_patch) s[0] += 1.0;
        // Fixed at 2, so a run's total_iterations is twice its call count: 7 calls give 14.
        out.iterations = 2;
        out.max_residual = outcome.max_residual;
        out.outcome_row = outcome.row;
        return out;
    }
};

struct Points {
    std::vector<double> t;
    std::vector<forces::State6> x;
};

// Times equal node indices and x[0] starts at 0, so call keys read as node positions and x[0]
// starts counting from zero.
Points points(std::size_t n) {
    Points p;
    for (std::size_t j = 0; j < n; ++j) {
        p.t.push_back(static_cast<double>(j));
        p.x.push_back({0.0, static_cast<double>(j), 0.0, 0.0, 0.0, 0.0});
    }
    return p;
}

// Sets only the three fields the tests vary; every other setting keeps its default.
SegmentedShootingSettings settings(std::uint64_t per_rev, std::uint64_t revs_per_group, bool parallel = false) {
    SegmentedShootingSettings s;
    s.per_rev = per_rev;
    s.revs_per_group = revs_per_group;
    s.parallel = parallel;
    return s;
}

using Calls = std::vector<std::pair<double, std::size_t>>;

}  // namespace

// partition returns (first, last) node index pairs, and neighbouring groups share their boundary
// node.
TEST(SegmentedShooting, PartitionSharesBoundaryNodesAndDropsThePartialRevolution) {
    using Groups = std::vector<std::pair<std::size_t, std::size_t>>;
    // 121 nodes at 12 per revolution hold ten revolutions. The groups span 36 nodes each, and the
    // last one holds the single remaining revolution, 108 to 120.
    EXPECT_EQ(segmented::partition(121, 12, 3), (Groups{{0, 36}, {36, 72}, {72, 108}, {108, 120}}));
    // 40 nodes give three whole revolutions ending at node 36; nodes 37 to 39 form a partial
    // revolution and are left out.
    EXPECT_EQ(segmented::partition(40, 12, 3), (Groups{{0, 36}}));
    // Fewer nodes than one revolution give no groups at all.
    EXPECT_EQ(segmented::partition(5, 12, 3), Groups{});
    // With 24 nodes the two revolutions would end at node 24, which does not exist, so the only
    // group ends at the last node, 23.
    EXPECT_EQ(segmented::partition(24, 12, 2), (Groups{{0, 23}}));
    // A revs_per_group at the uint64 maximum does not overflow; it gives one group over every
    // whole revolution.
    EXPECT_EQ(segmented::partition(121, 12, std::numeric_limits<std::uint64_t>::max()), (Groups{{0, 120}}));
}

// With one node per revolution the last revolution has no closing node, so the last group can start
// on the last node; the group before already ends there.
TEST(SegmentedShooting, PartitionWithOneNodePerRevolutionLeavesNoOneNodeGroup) {
    using Groups = std::vector<std::pair<std::size_t, std::size_t>>;
    // per_rev is 1 in every case, so each node after the first closes a revolution.
    struct Case {
        std::size_t n;
        std::uint64_t revs_per_group;
        Groups groups;
    };
    const std::vector<Case> cases = {
        {2, 1, {{0, 1}}},
        {3, 1, {{0, 1}, {1, 2}}},
        {4, 1, {{0, 1}, {1, 2}, {2, 3}}},
        {7, 1, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}}},
        {8, 1, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}}},
        {10, 1, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 9}}},
        {2, 3, {{0, 1}}},
        {3, 3, {{0, 2}}},
        {4, 3, {{0, 3}}},
        {7, 3, {{0, 3}, {3, 6}}},
        {8, 3, {{0, 3}, {3, 6}, {6, 7}}},
        {10, 3, {{0, 3}, {3, 6}, {6, 9}}},
    };
    // The streamed n and revs_per_group name the failing case.
    for (const Case& c : cases)
        EXPECT_EQ(segmented::partition(c.n, 1, c.revs_per_group), c.groups) << c.n << " " << c.revs_per_group;
}

// Each case passes every check before its own, so the list pins the order of the checks. No case
// may reach the corrector.
TEST(SegmentedShooting, ChecksComeFirstInOrder) {
    struct Case {
        std::size_t n_times, n_states;
        SegmentedShootingSettings s;
        const char* message;
    };
    // With var_time set, the expected message counts 2000005 unknowns for 285715 nodes, which is
    // seven per node.
    SegmentedShootingSettings timed = settings(1, 1);
    timed.var_time = true;
    const std::vector<Case> cases = {
        {1, 1, settings(0, 0), "need at least 2 patch points"},
        {2, 2, settings(0, 3), "per_rev must be > 0"},
        {2, 2, settings(1, 0), "revs_per_group must be > 0"},
        {121, 120, settings(12, 3), "state_patch length 120 != t_patch length 121"},
        {5, 5, settings(12, 3), "need at least per_rev = 12 patch points for one revolution, got 5"},
        {285715, 285715, timed, "multiple shooting system too large: 2000005 unknowns, limit 2000000"},
    };
    for (const Case& c : cases) {
        FakeCorrector fake;
        Points p = points(c.n_times);
        // Resizing only the states produces the length mismatch case: 120 states for 121 times.
        p.x.resize(c.n_states);
        auto run = segmented_shooting_run(p.t, p.x, c.s, fake);
        ASSERT_FALSE(run) << c.message;
        EXPECT_EQ(run.error(), c.message);
        EXPECT_TRUE(fake.calls.empty());
    }
    // Rows past the last grouped node are never read, and a system at the limit is taken.
    FakeCorrector fake;
    Points p = points(40);
    // 40 nodes group only nodes 0 to 36, so 37 states are enough even though there are 40 times.
    p.x.resize(37);
    EXPECT_TRUE(segmented_shooting_run(p.t, p.x, settings(12, 3), fake));
    const Points big = points(3001);
    // One group spanning all 3001 nodes passes the size check.
    EXPECT_TRUE(segmented_shooting_run(big.t, big.x, settings(3001, 1), fake));
}

// Four groups take four calls, {0,37}, {36,37}, {72,37} and {108,13}. Layer 1 then merges pairs
// into nodes 0 to 72 (73 nodes) and 72 to 120 (49 nodes), and layer 2 joins all 121.
TEST(SegmentedShooting, LayersMergeInPairsAndStitchFromTheLeftSegment) {
    FakeCorrector fake;
    const Points p = points(121);
    auto run = segmented_shooting_run(p.t, p.x, settings(12, 3), fake);
    ASSERT_TRUE(run);
    EXPECT_EQ(fake.calls, (Calls{{0, 37}, {36, 37}, {72, 37}, {108, 13}, {0, 73}, {72, 49}, {0, 121}}));
    EXPECT_EQ(run->stage_residuals.size(), 7u);
    EXPECT_EQ(run->n_segments, 4u);
    EXPECT_EQ(run->total_iterations, 14u);
    // The fake copies the times it receives, so the stitched times must come back unchanged.
    EXPECT_EQ(run->t_patch, p.t);
    ASSERT_EQ(run->state_patch.size(), 121u);
    // Every node went through three corrections.
    for (std::size_t j = 0; j < 121; ++j) EXPECT_EQ(run->state_patch[j][0], 3.0) << j;
    EXPECT_EQ(run->status, "converged");
    EXPECT_EQ(run->cause, "none");
    EXPECT_EQ(run->message, "多重打靶收敛");

    // Three groups: the third is carried through stage 1 and joined in stage 2.
    FakeCorrector three;
    const Points q = points(37);
    // 37 nodes with one revolution per group give three groups of 13. Layer 1 merges the first two
    // into nodes 0 to 24, and layer 2 joins that with the third group.
    run = segmented_shooting_run(q.t, q.x, settings(12, 1), three);
    ASSERT_TRUE(run);
    EXPECT_EQ(three.calls, (Calls{{0, 13}, {12, 13}, {24, 13}, {0, 25}, {0, 37}}));
    EXPECT_EQ(run->stage_residuals.size(), 5u);
    // Node 24 is shared by the merged left span (three marks) and the third group (two marks). It
    // reads 3, so the shared node comes from the left segment.
    for (std::size_t j = 0; j < 37; ++j) EXPECT_EQ(run->state_patch[j][0], j <= 24 ? 3.0 : 2.0) << j;
}

// Each case scripts non-converged outcomes and checks the reported status, cause, message, the
// calls made and max_residual. A stop ends the run after its layer, so no later layer's calls
// appear.
TEST(SegmentedShooting, OutcomeTable) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    using O = FakeCorrector::Outcome;
    struct Case {
        const char* name;
        std::size_t n;
        std::uint64_t revs_per_group;
        std::map<std::pair<double, std::size_t>, O> outcomes;
        std::string status, cause, message;
        Calls calls;
        double max_residual;
    };
    const std::vector<Case> cases = {
        {"second group at its budget", 121, 3, {{{36, 37}, O{SHOOTING_MAX_ITERATIONS, 1.5, ""}}},
         "max_iterations", "max_iterations_reached", "分段打靶段 2 未收敛（残差 1.500）",
         {{0, 37}, {36, 37}, {72, 37}, {108, 13}}, 1.5},
        {"lower index names, higher index sets the status", 121, 3,
         {{{36, 37}, O{SHOOTING_STAGNATED, 0.25, ""}}, {{108, 13}, O{SHOOTING_MAX_ITERATIONS, 0.5, ""}}},
         "max_iterations", "max_iterations_reached", "分段打靶段 2 未收敛（残差 0.500）",
         {{0, 37}, {36, 37}, {72, 37}, {108, 13}}, 0.5},
        {"merge stage stops", 121, 3, {{{72, 49}, O{SHOOTING_STAGNATED, 2e-3, ""}}}, "stagnated",
         "stagnation_detected", "分层合并第 1 层段 2 未收敛（残差 0.002）",
         {{0, 37}, {36, 37}, {72, 37}, {108, 13}, {0, 73}, {72, 49}}, 2e-3},
        {"infinite residual", 121, 3,
         {{{0, 37}, O{SHOOTING_MAX_ITERATIONS, inf, ""}}, {{36, 37}, O{SHOOTING_MAX_ITERATIONS, inf, ""}}},
         "max_iterations", "max_iterations_reached", "分段打靶段 1 未收敛（残差 inf）",
         {{0, 37}, {36, 37}, {72, 37}, {108, 13}}, inf},
        {"NaN residual is reported", 37, 3, {{{0, 37}, O{SHOOTING_STAGNATED, nan, ""}}}, "stagnated",
         "stagnation_detected", "分段打靶段 1 未收敛（残差 NaN）", {{0, 37}}, nan},
    };
    for (const Case& c : cases) {
        FakeCorrector fake;
        fake.outcomes = c.outcomes;
        const Points p = points(c.n);
        auto run = segmented_shooting_run(p.t, p.x, settings(12, c.revs_per_group), fake);
        ASSERT_TRUE(run) << c.name;
        EXPECT_EQ(run->status, c.status) << c.name;
        EXPECT_EQ(run->cause, c.cause) << c.name;
        EXPECT_EQ(run->message, c.message) << c.name;
        EXPECT_EQ(fake.calls, c.calls) << c.name;
        // A NaN residual never compares equal to itself, so both sides being NaN counts as a
        // match.
        EXPECT_TRUE(run->max_residual == c.max_residual || (std::isnan(run->max_residual) && std::isnan(c.max_residual))) << c.name;
        // One stage residual is expected per corrector call, including calls in the stopping
        // layer.
        EXPECT_EQ(run->stage_residuals.size(), c.calls.size()) << c.name;
    }
    // A stop keeps the segments as they stand: four groups stitched, each corrected once.
    FakeCorrector fake;
    // The second group stops at its iteration budget, so no merge layer runs.
    fake.outcomes[{36, 37}] = O{SHOOTING_MAX_ITERATIONS, 1.5, ""};
    const Points p = points(121);
    auto run = segmented_shooting_run(p.t, p.x, settings(12, 3), fake);
    ASSERT_TRUE(run);
    ASSERT_EQ(run->state_patch.size(), 121u);
    // Each node holds a single mark, so the returned patch is the four group results stitched
    // without any merge.
    for (const auto& s : run->state_patch) EXPECT_EQ(s[0], 1.0);
}

// The third and fourth groups both fail. The run reports "third", the earlier group, in both
// modes, yet all four calls happen because the layer completes before errors are read.
TEST(SegmentedShooting, FirstErrorInCollectionOrderEndsTheRunInBothModes) {
    for (bool parallel : {false, true}) {
        FakeCorrector fake;
        fake.outcomes[{72, 37}] = {SHOOTING_CONVERGED, 0.0, "third"};
        fake.outcomes[{108, 13}] = {SHOOTING_CONVERGED, 0.0, "fourth"};
        const Points p = points(121);
        auto run = segmented_shooting_run(p.t, p.x, settings(12, 3, parallel), fake);
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error(), "third");
        EXPECT_EQ(fake.calls.size(), 4u);  // the whole layer ran
    }
}

// 97 nodes make eight groups of 13 and then four layer-1 merges of 25 nodes, starting at nodes 0,
// 24, 48 and 72. Two of these merges are scripted not to converge.
TEST(SegmentedShooting, SerialAndParallelRecordsAgree) {
    auto record = [](bool parallel) {
        FakeCorrector fake;
        fake.outcomes[{0, 25}] = {SHOOTING_STAGNATED, 0.75, ""};
        fake.outcomes[{48, 25}] = {SHOOTING_MAX_ITERATIONS, 0.5, ""};
        const Points p = points(97);
        auto run = segmented_shooting_run(p.t, p.x, settings(12, 1, parallel), fake);
        EXPECT_TRUE(run);
        return *run;
    };
    const SegmentedShootingResult serial = record(false), parallel = record(true);
    // The message names layer 1, segment 1, the stagnated merge with residual 0.750, while the
    // status comes from the later merge that hit max_iterations.
    EXPECT_EQ(serial.message, "分层合并第 1 层段 1 未收敛（残差 0.750）");
    EXPECT_EQ(serial.status, "max_iterations");
    EXPECT_EQ(serial.message, parallel.message);
    EXPECT_EQ(serial.status, parallel.status);
    EXPECT_EQ(serial.stage_residuals, parallel.stage_residuals);
    EXPECT_EQ(serial.state_patch, parallel.state_patch);
    EXPECT_EQ(serial.t_patch, parallel.t_patch);
}
