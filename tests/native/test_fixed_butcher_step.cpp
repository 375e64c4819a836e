// The step over compile-time coefficients against the general step it replaced, kept here as the
// reference: same stages, same weights, same bits.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/ode/butcher.hpp"
#include "core/restricted/cr3bp.hpp"
#include "core/restricted/megno.hpp"
#include "test_support.hpp"

namespace orvik {
namespace {

using testing::same_bits;

// The general step: every coefficient of the runtime table, zeros included, sums from 0.0.
template <std::size_t N, class Rhs>
double reference_step(const ButcherTable& table, double t, std::span<const double, N> y, double h, Rhs&& rhs,
                      std::span<double, N> y_new, RkWorkspace<N>& ws, std::optional<std::size_t> state_error_dim) {
    // Stage j evaluates rhs at t + c_j·h on y + h·Σ a[j][m]·k_m. The operand order of every
    // product and sum is fixed, because the tests compare bits and any other rounding order would
    // show up as a difference.
    const std::size_t s = table.stages, n = y.size();
    for (std::size_t j = 0; j < s; ++j) {
        // Stage 0 uses y and t unchanged, so c_0 and the first row of a are never read.
        std::span<const double, N> yj = y;
        double tj = t;
        if (j > 0) {
            auto Y = ws.stage();
            for (std::size_t l = 0; l < n; ++l) Y[l] = y[l];
            auto row = table.a[j];
            for (std::size_t m = 0; m < row.size(); ++m) {
                double p = row[m] * h;
                auto km = ws.k(m);
                // The update is written as p·k + Y, with the product p = a·h formed once per row
                // entry.
                for (std::size_t l = 0; l < n; ++l) Y[l] = p * km[l] + Y[l];
            }
            yj = Y;
            tj = table.c[j] * h + t;
        }
        // k(j) is filled in place, and later stages read it back through ws.k(m).
        rhs(tj, yj, ws.k(j));
    }
    auto S = ws.stage();
    auto y_hat = ws.y_hat();
    // Both weighted sums start from 0.0 and take every stage, so zero weights still add their
    // products.
    for (std::size_t l = 0; l < n; ++l) S[l] = y_hat[l] = 0.0;
    for (std::size_t m = 0; m < s; ++m) {
        double bm = table.b[m], bhm = table.b_hat[m];
        auto km = ws.k(m);
        for (std::size_t l = 0; l < n; ++l) {
            S[l] = S[l] + bm * km[l];
            y_hat[l] = y_hat[l] + bhm * km[l];
        }
    }
    // y_hat is the embedded solution. Both results add h times their weighted sum to y as the last
    // step.
    for (std::size_t l = 0; l < n; ++l) {
        y_hat[l] = y_hat[l] * h + y[l];
        y_new[l] = S[l] * h + y[l];
    }
    // Only the first d components enter the error norm. d is clamped to n, so a request past the
    // state size uses the whole state.
    const std::size_t d = state_error_dim ? std::min(*state_error_dim, n) : n;
    // Starting at −0.0 makes an empty norm (d = 0) return sqrt(−0.0) = −0.0, while any added term,
    // even +0.0, turns the sum into +0.0.
    double sum = -0.0;
    for (std::size_t l = 0; l < d; ++l) {
        double diff = y_new[l] - y_hat[l];
        sum = sum + diff * diff;
    }
    return std::sqrt(sum);
}

// This is the Earth-Moon mass parameter used by the CR3BP seeds.
constexpr double MU = 0.012150585609624;

// h is the trial step; a negative one, as in the NRHO seed, steps backward.
struct Seed {
    const char* name;
    double mu;
    State6 state;
    double h;
};

// Orbits where the steps differ most: a close lunar passage, a halo, a DRO, an NRHO at perilune.
std::vector<Seed> seeds() {
    std::vector<Seed> out = {
        {"arenstorf", 0.012277471, {0.994, 0.0, 0.0, 0.0, -2.00158510637908252240537862224, 0.0}, 0.01},
        {"arenstorf near the moon", 0.012277471, {0.97, 0.03, 0.0, -0.4, -0.9, 0.0}, 1e-3},
        {"l1 halo", MU, {0.8238446607566229, 0.0, 0.05, 0.0, 0.15970397512873555, 0.0}, 0.1},
        {"dro", MU, {0.8, 0.0, 0.0, 0.0, 0.52, 0.0}, 0.2},
        {"nrho perilune", MU, {1.0277, 0.0, -0.1857, 0.0, -0.1152, 0.0}, -0.003},
    };
    // The fixed seed 7 keeps the 20 random states reproducible. Components lie in [−1.5, 1.5), the
    // z parts are scaled by 0.3, and steps fall within ±0.075.
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> u(-1.5, 1.5);
    for (int k = 0; k < 20; ++k)
        out.push_back({"random", MU, {u(gen), u(gen), 0.3 * u(gen), u(gen), u(gen), 0.3 * u(gen)}, 0.05 * u(gen)});
    return out;
}

// Runs both steps from `y` and compares every output bit, and the controller's answer.
template <std::size_t N, class Rhs>
void expect_same_step(const ButcherTable& table, const std::array<double, N>& y, double h, Rhs rhs,
                      std::optional<std::size_t> error_dim, const std::string& what) {
    std::array<double, N> ref_new{}, new_new{};
    RkWorkspace<N> ref_ws, new_ws;
    // Both steps start at t = 0.25 from fresh workspaces, so nothing carries over between calls.
    const double ref_err = reference_step<N>(table, 0.25, y, h, rhs, ref_new, ref_ws, error_dim);
    const double new_err = butcher_step<N>(table, 0.25, y, h, rhs, new_new, new_ws, error_dim);
    EXPECT_TRUE(same_bits(ref_new, new_new)) << what;
    EXPECT_TRUE(same_bits(std::array{ref_err}, std::array{new_err})) << what;
    auto ref_hat = ref_ws.y_hat(), new_hat = new_ws.y_hat();
    // memcmp on the embedded solution catches differences that == hides, such as −0.0 against 0.0.
    EXPECT_EQ(std::memcmp(ref_hat.data(), new_hat.data(), N * sizeof(double)), 0) << what;
    // Equal error norms must also give the controller the same pair. It is checked at tolerance
    // 1e-10 with the table's embedded order.
    const auto ref_factor = step_size_factor(h, ref_err, 1e-10, table.embedded_order);
    const auto new_factor = step_size_factor(h, new_err, 1e-10, table.embedded_order);
    EXPECT_TRUE(same_bits(std::array{ref_factor.first, ref_factor.second},
                          std::array{new_factor.first, new_factor.second}))
        << what;
}

// These are three tables of different stage counts, and the failure messages name each one by its
// stage count.
const ButcherTable* const TABLES[] = {&PD45_TABLE, &PD78_TABLE, &RK89_TABLE};

// Each seed runs at three sizes: the 6-state CR3BP, the 14-state MEGNO system and the 42-state STM
// system. The last two put only the first six components into the error norm.
TEST(FixedButcherStep, SameBitsAsTheGeneralStepForEveryTableAndSize) {
    for (const ButcherTable* table : TABLES) {
        for (const Seed& seed : seeds()) {
            const std::string what = std::string(seed.name) + " stages " + std::to_string(table->stages);
            const double mu = seed.mu;
            expect_same_step<6>(*table, seed.state, seed.h,
                                [mu](double, std::span<const double, 6> s, std::span<double, 6> ds) {
                                    cr3bp_rhs(mu, s, ds);
                                },
                                std::nullopt, what + " 6");

            // Nonzero entries past the sixth make the extra components carry more than zeros
            // through the stages.
            MegnoState megno{};
            for (std::size_t l = 0; l < 6; ++l) megno[l] = seed.state[l];
            megno[6] = 1.0;
            megno[10] = -0.5;
            megno[12] = 0.3;
            megno[13] = 0.1;
            expect_same_step<14>(*table, megno, seed.h,
                                 [mu](double t, std::span<const double, 14> s, std::span<double, 14> ds) {
                                     cr3bp_megno_rhs(mu, t, 0.0, s, ds);
                                 },
                                 6, what + " 14");

            StmState stm = with_identity_stm(seed.state);
            // Adding 0.01·(k % 7) to the identity STM gives varied entries, so the products in the
            // variational rows are not trivial.
            for (std::size_t k = 6; k < 42; ++k) stm[k] = stm[k] + 0.01 * static_cast<double>(k % 7);
            expect_same_step<42>(*table, stm, seed.h,
                                 [mu](double, std::span<const double, 42> s, std::span<double, 42> ds) {
                                     cr3bp_stm_rhs(mu, s, ds);
                                 },
                                 6, what + " 42");
        }
    }
}

// This runs the same comparison with std::dynamic_extent workspaces sized 6 at run time, and an
// error norm over the first three components.
TEST(FixedButcherStep, SameBitsForDynamicStates) {
    for (const ButcherTable* table : TABLES) {
        for (const Seed& seed : seeds()) {
            std::vector<double> y(seed.state.begin(), seed.state.end()), ref_new(6), new_new(6);
            RkWorkspace<std::dynamic_extent> ref_ws(6), new_ws(6);
            const double mu = seed.mu;
            auto rhs = [mu](double, std::span<const double> s, std::span<double> ds) {
                cr3bp_rhs(mu, s.first<6>(), ds.first<6>());
            };
            const double ref_err = reference_step<std::dynamic_extent>(*table, 0.0, y, seed.h, rhs, ref_new, ref_ws, 3);
            const double new_err = butcher_step<std::dynamic_extent>(*table, 0.0, y, seed.h, rhs, new_new, new_ws, 3);
            EXPECT_TRUE(same_bits(ref_new, new_new)) << seed.name;
            EXPECT_TRUE(same_bits(std::array{ref_err}, std::array{new_err})) << seed.name;
        }
    }
}

// A failing right-hand side at a later stage stops the step with its own error.
TEST(FixedButcherStep, FailingStageHandsBackItsError) {
    // The rhs counts its calls and fails on the fifth. calls == 5 shows that the step makes no
    // further evaluations once a stage fails.
    int calls = 0;
    auto rhs = [&](double, std::span<const double, 2>, std::span<double, 2> dy) -> std::expected<void, std::string> {
        dy[0] = dy[1] = 1.0;
        if (++calls == 5) return std::unexpected(std::string("stage 5 failed"));
        return {};
    };
    std::array<double, 2> y{0.0, 1.0}, y_new{};
    RkWorkspace<2> ws;
    auto r = butcher_step<2>(PD78_TABLE, 0.0, y, 0.1, rhs, y_new, ws);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "stage 5 failed");
    EXPECT_EQ(calls, 5);
}

}  // namespace
}  // namespace orvik
