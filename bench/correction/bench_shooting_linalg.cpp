// The linear algebra of one damped multiple-shooting attempt at N = 121 nodes, every node free and
// the times unknown (n_u = 847, m = 720): JᵀJ and g from the per-segment Jacobian, then the
// elimination, zero-skipping against the dense order. Prints milliseconds, best of the repeats.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "core/correction/multiple_shooting.hpp"

using namespace orvik;

namespace {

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
    const std::size_t n_nodes = 121;
    std::mt19937_64 rng(1);
    std::normal_distribution<double> normal;
    shooting::Jacobian jac;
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
    std::vector<double> r(jac.rows());
    for (double& v : r) v = normal(rng);
    std::vector<double> fast_delta, dense_delta;
    const double form = best_ms(20, [&] { shooting::normal_equations(jac, r); });
    const shooting::NormalEquations ne = shooting::normal_equations(jac, r);
    const double fast = best_ms(20, [&] {
        std::vector<double> m = shooting::augmented(ne, 1e-6);
        fast_delta = shooting::solve_augmented(m, ne.n);
    });
    const double dense = best_ms(3, [&] {
        std::vector<double> m = shooting::augmented(ne, 1e-6);
        dense_delta = shooting::solve_augmented_dense(m, ne.n);
    });
    const double dense_form = best_ms(1, [&] { shooting::normal_equations_dense(jac, r); });
    std::printf("n_u %zu, m %zu\n", ne.n, jac.rows());
    std::printf("normal equations, per-segment J: %.3f ms (dense order %.1f ms)\n", form, dense_form);
    std::printf("augment + zero-skipping elimination: %.3f ms\n", fast);
    std::printf("augment + dense elimination: %.1f ms (%.0fx)\n", dense, dense / fast);
    std::printf("steps bit-identical: %s\n", fast_delta == dense_delta ? "yes" : "NO");
    return 0;
}
