// The linear algebra of one multiple-shooting trial step, every node free and the times unknown:
// the block Householder solve of the damped least-squares problem at several node counts.
// Prints milliseconds, best of the repeats.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "core/correction/multiple_shooting.hpp"

using namespace orvik;

namespace {

// Runs f `repeats` times and returns the fastest run in milliseconds, so runs slowed by other work
// are discarded.
template <class F>
double best_ms(int repeats, F&& f) {
    double best = 1e300;
    for (int k = 0; k < repeats; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

}  // namespace

int main() {
    // Each node count builds a fresh problem: n nodes give n - 1 segments and 6(n - 1) residuals,
    // so 121 nodes give 120 segments and 720 residuals.
    for (std::size_t n_nodes : {121, 1000, 3333}) {
        // Reseeding with 1 for each node count makes the random blocks the same from run to run.
        std::mt19937_64 rng(1);
        std::normal_distribution<double> normal;
        shooting::Jacobian jac;
        // Every node is free, so free_index is 0 .. n - 1 and n_free equals n.
        for (std::size_t j = 0; j < n_nodes; ++j) jac.free_index.push_back(j);
        jac.n_free = n_nodes;
        jac.var_time = true;
        jac.weight = {1, 1, 1, 1, 1, 1};
        jac.segments.resize(n_nodes - 1);
        for (auto& s : jac.segments) {
            for (double& v : s.w_phi) v = normal(rng);
            for (double& v : s.t_start) v = normal(rng);
            for (double& v : s.t_end) v = normal(rng);
        }
        std::vector<double> r(6 * (n_nodes - 1));
        for (double& v : r) v = normal(rng);
        // The column norms are computed once, outside the timed calls, and the same d is passed to
        // every step.
        const std::vector<double> d = shooting::column_norms(jac);
        const double solve = best_ms(20, [&] { shooting::damped_step(jac, r, d, 1e-6); });
        // The Gauss-Newton step is computed once, untimed, and handed to each trust-region step.
        const shooting::TrustStep gn = shooting::gauss_newton_step(jac, r, d);
        const double trust = best_ms(5, [&] { shooting::trust_region_step(jac, r, d, 1e-3, 1e-6, gn); });
        std::printf("%zu nodes (n_u %zu): damped step %.3f ms, trust-region step (λ search) %.2f ms\n", n_nodes,
                    jac.cols(), solve, trust);
    }
    return 0;
}
