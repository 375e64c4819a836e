// The baseline and AVX2 compilations of the restricted-problem loops against the plain loop template:
// every recorded output, bit for bit.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/restricted/megno.hpp"
#include "core/restricted/trajectories.hpp"
#include "core/restricted/restricted_loops.hpp"
#include "test_support.hpp"

namespace orvik {
namespace {

using testing::grid;
using testing::same_bits;

constexpr double MU = 0.012150585609624;
constexpr Bcr4bpParams SUN{MU, 328900.54, 388.81114, -0.925195985520347, 0.7};

// max_step = 0 means no bound on the step (see expect_same_runs), and a negative t1 runs the orbit
// backwards.
struct Orbit {
    const char* name;
    State6 state;
    double t1;
    double max_step;
};

const Orbit ORBITS[] = {
    {"l1 halo", {0.8238446607566229, 0.0, 0.05, 0.0, 0.15970397512873555, 0.0}, 2.7585313527865556, 0.0},
    {"dro", {0.8, 0.0, 0.0, 0.0, 0.52, 0.0}, 12.0, 0.0},
    {"nrho near perilune, backwards", {1.0277, 0.0, -0.1857, 0.0, -0.1152, 0.0}, -1.5, 0.0},
    {"arenstorf-like close passage, capped step", {0.97, 0.03, 0.0, -0.4, -0.9, 0.0}, 0.5, 0.01},
};

// Flattens each record into one stream: both leading time values, then the N components. same_bits
// then checks every value and the order of the records.
template <std::size_t N>
struct Recorded {
    std::vector<double> values;
    void operator()(double time, double t, std::span<const double, N> y) {
        values.push_back(time);
        values.push_back(t);
        values.insert(values.end(), y.begin(), y.end());
    }
};

// The plain template run, and the loop entry on each instruction set this processor has.
template <std::size_t N, class Rhs, class Entry, class OnAccept = KeepAcceptedState>
void expect_same_runs(const std::array<double, N>& y0, const Orbit& orbit, Rhs rhs, Entry entry,
                      OnAccept on_accept = {}) {
    // Forty output times from 0 to t1; for a backward orbit these run downwards.
    const auto t_eval = grid(0.0, orbit.t1, 40);
    // Turns the table's 0 into "no bound" and passes any positive value through.
    const std::optional<double> max_step = orbit.max_step > 0.0 ? std::optional(orbit.max_step) : std::nullopt;
    Recorded<N> reference;
    // The reference run calls the template directly, with the same tolerance and bounds that the
    // LoopRequest below carries, and with the same accept hook.
    auto counts = adaptive_t_eval_loop<N>(rhs, y0, 0.0, orbit.t1, t_eval, 1e-12, max_step, std::nullopt, 6,
                                          reference, on_accept);
    ASSERT_TRUE(counts.has_value()) << orbit.name;
    // Baseline is always compared; AVX2 is added only when loop_isa reports that this processor
    // has it.
    std::vector<Isa> isas{Isa::Baseline};
    if (loop_isa() == Isa::Avx2) isas.push_back(Isa::Avx2);
    for (Isa isa : isas) {
        Recorded<N> run;
        auto r = entry(LoopRequest{0.0, orbit.t1, t_eval, 1e-12, max_step, std::nullopt}, RecordRef<N>(run), isa);
        ASSERT_TRUE(r.has_value()) << orbit.name;
        // Equal step and rejection counts, together with bit-equal records, mean each compilation
        // took the same accepted and rejected steps.
        EXPECT_EQ(r->n_steps, counts->n_steps) << orbit.name;
        EXPECT_EQ(r->n_rejected, counts->n_rejected) << orbit.name;
        EXPECT_TRUE(same_bits(run.values, reference.values)) << orbit.name << (isa == Isa::Avx2 ? " avx2" : " baseline");
    }
}

// The first six entries are the state, and entries 6..11 (the span rescale_tangent receives) start
// as the vector (1, 0, 0, 0, 0.25, 0). Entries 12 and 13 start at zero.
MegnoState megno_start(const State6& s) {
    MegnoState m{};
    for (std::size_t l = 0; l < 6; ++l) m[l] = s[l];
    m[6] = 1.0;
    m[10] = 0.25;
    return m;
}

TEST(RestrictedLoops, EveryCompilationRecordsTheSameBits) {
    for (const Orbit& orbit : ORBITS) {
        const State6 y0 = orbit.state;
        expect_same_runs<6>(
            y0, orbit, [](double, std::span<const double, 6> y, std::span<double, 6> dy) { cr3bp_rhs(MU, y, dy); },
            [&](const LoopRequest& r, RecordRef<6> rec, Isa isa) { return cr3bp_loop(MU, y0, r, rec, isa); });
        expect_same_runs<6>(
            y0, orbit,
            [](double t, std::span<const double, 6> y, std::span<double, 6> dy) { bcr4bp_rhs(SUN, t, y, dy); },
            [&](const LoopRequest& r, RecordRef<6> rec, Isa isa) { return bcr4bp_loop(SUN, y0, r, rec, isa); });

        const StmState s0 = with_identity_stm(orbit.state);
        expect_same_runs<42>(
            s0, orbit, [](double, std::span<const double, 42> y, std::span<double, 42> dy) { cr3bp_stm_rhs(MU, y, dy); },
            [&](const LoopRequest& r, RecordRef<42> rec, Isa isa) { return cr3bp_stm_loop(MU, s0, r, rec, isa); });
        expect_same_runs<42>(
            s0, orbit,
            [](double t, std::span<const double, 42> y, std::span<double, 42> dy) { bcr4bp_stm_rhs(SUN, t, y, dy); },
            [&](const LoopRequest& r, RecordRef<42> rec, Isa isa) { return bcr4bp_stm_loop(SUN, s0, r, rec, isa); });

        const MegnoState m0 = megno_start(orbit.state);
        // Only the reference run gets this as its accept hook. For the records to match bit for
        // bit, each compiled megno loop must rescale the same entries after every accepted step.
        auto rescale = [](std::span<double, 14> s) { rescale_tangent(s.subspan<6, 6>()); };
        expect_same_runs<14>(
            m0, orbit,
            [](double t, std::span<const double, 14> s, std::span<double, 14> ds) { cr3bp_megno_rhs(MU, t, 0.0, s, ds); },
            [&](const LoopRequest& r, RecordRef<14> rec, Isa isa) { return cr3bp_megno_loop(MU, m0, r, rec, isa); },
            rescale);
        expect_same_runs<14>(
            m0, orbit,
            [](double t, std::span<const double, 14> s, std::span<double, 14> ds) {
                bcr4bp_megno_rhs(SUN, t, 0.0, s, ds);
            },
            [&](const LoopRequest& r, RecordRef<14> rec, Isa isa) { return bcr4bp_megno_loop(SUN, m0, r, rec, isa); },
            rescale);
    }
}

// A failure reaches the caller from either compilation with the loop's own message.
TEST(RestrictedLoops, FailuresCarryTheLoopMessage) {
    const std::vector<double> t_eval{0.0, 1.0};
    // Keeps only the latest record, so on failure the test needs only the returned error.
    LastRecord<42> last;
    for (Isa isa : {Isa::Baseline, loop_isa()}) {
        // The request's last field is a step budget of 3. That is too few to reach t = 1, so only
        // the point at t = 0 is recorded.
        auto r = cr3bp_stm_loop(MU, with_identity_stm({0.8, 0, 0, 0, 0.5, 0}),
                                {0.0, 1.0, t_eval, 1e-12, std::nullopt, std::uint64_t{3}}, last, isa);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "output length mismatch: got 1 time points, expected 2");
    }
}

}  // namespace
}  // namespace orvik
