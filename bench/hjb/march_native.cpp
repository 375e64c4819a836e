// The march alone, on one thread: node updates per second of the level-set term for the planar
// double integrator on 41⁴ and the CR3BP on 31⁴ (the grids of bench_hjb.py), without the Python
// conversions of the terminal list and the snapshots.
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/hjb/cr3bp_synodic.hpp"
#include "core/hjb/double_integrator.hpp"
#include "core/hjb/march.hpp"

using namespace orvik::hjb;

template <class Model>
void run(const char* name, std::uint64_t n, std::vector<double> lo, std::vector<double> hi, double tf, Model model) {
    LevelSetGrid grid = LevelSetGrid(lo, hi, {n, n, n, n}).with_boundary(BoundaryCondition::ExtrapolateAwayFromZero);
    std::vector<double> terminal;
    terminal.reserve(grid.size());
    for (double x : grid.axis(0))
        for (double y : grid.axis(1))
            for (double vx : grid.axis(2))
                for (double vy : grid.axis(3)) terminal.push_back(((x * x + y * y) + vx * vx) + vy * vy);
    const auto start = std::chrono::steady_clock::now();
    auto solution = march_hjb(grid, std::move(terminal), 0.0, tf, model, 0.5, 10.0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double evaluations = 2.0 * static_cast<double>(solution->steps) * static_cast<double>(grid.size());
    std::printf("%-26s %3llu^4  %3llu steps  %7.3f s  %6.1f ns per node per evaluation\n", name,
                static_cast<unsigned long long>(n), static_cast<unsigned long long>(solution->steps), seconds,
                seconds / evaluations * 1e9);
}

int main() {
    run("planar_double_integrator", 41, {-1, -1, -1, -1}, {1, 1, 1, 1}, 0.1,
        PlanarDoubleIntegrator({0.1, 0.0}, 1.0, 0.5));
    run("cr3bp_synodic", 31, {0.7, -0.2, -0.2, -0.2}, {0.95, 0.2, 0.2, 0.2}, 0.02, Cr3bpSynodic(0.0121505856, 0.1, 0.05));
}
