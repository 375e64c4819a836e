// The level-set term φ_τ = L(τ, φ): the dynamics' Hamiltonian at the central ENO2 gradient with
// Lax–Friedrichs dissipation, and the largest stable step of the state.
//
// The dynamics enter through an adapter with two operations, evaluated node by node:
//   Frame frame_at(double t) const                 what every node at time t shares;
//   void node(const Frame&, const double* x, const double* p, double& H, double* alpha) const
//                                                  H and the bounds α_a ≥ |∂H/∂p_a| at the node
//                                                  with coordinates x and central gradient p;
// and `void check_grid(const LevelSetGrid&) const`, which panics on an axis count the model lacks.
// No model reads the derivative bounds, so they are not formed.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "core/hjb/grid.hpp"
#include "core/hjb/upwind.hpp"

namespace orvik::hjb {

template <class Adapter>
class HamiltonianTerm {
public:
    HamiltonianTerm(LevelSetGrid grid, Adapter adapter) : grid_(std::move(grid)), adapter_(std::move(adapter)) {
        adapter_.check_grid(grid_);
        const std::size_t size = grid_.size();
        for (std::size_t a = 0; a < grid_.ndim(); ++a) {
            minus_[a].resize(size);
            plus_[a].resize(size);
        }
    }

    const LevelSetGrid& grid() const { return grid_; }

    // rhs := −(H − D) at every node, where D = Σ_a (p⁺_a − p⁻_a)·(α_a·0.5) summed from 0.0 in axis
    // order; returns 1 / Σ_a (max α_a / dx_a), the maxima from 0.0 and blind to NaN.
    double evaluate(double t, std::span<const double> values, std::span<double> rhs) {
        const std::size_t D = grid_.ndim();
        for (std::size_t a = 0; a < D; ++a) upwind_derivatives(grid_, values, a, minus_[a], plus_[a], scratch_);
        const auto frame = adapter_.frame_at(t);
        std::array<double, MAX_AXES> x{}, p{}, alpha{}, top{};
        std::array<std::size_t, MAX_AXES> index{};
        const std::size_t last = D - 1, n_last = grid_.n(last);
        const std::vector<double>& last_axis = grid_.axis(last);
        for (std::size_t node = 0, size = grid_.size(); node < size;) {
            for (std::size_t a = 0; a < last; ++a) x[a] = grid_.axis(a)[index[a]];
            for (std::size_t k = 0; k < n_last; ++k, ++node) {
                x[last] = last_axis[k];
                for (std::size_t a = 0; a < D; ++a) p[a] = (minus_[a][node] + plus_[a][node]) * 0.5;
                double H;
                adapter_.node(frame, x.data(), p.data(), H, alpha.data());
                double dissipation = 0.0;
                for (std::size_t a = 0; a < D; ++a) {
                    dissipation = dissipation + (plus_[a][node] - minus_[a][node]) * (alpha[a] * 0.5);
                    if (alpha[a] > top[a]) top[a] = alpha[a];
                }
                rhs[node] = -(H - dissipation);
            }
            for (std::size_t a = last; a-- > 0;) {  // odometer over the outer axes
                if (++index[a] < grid_.n(a)) break;
                index[a] = 0;
            }
        }
        double S = 0.0;
        for (std::size_t a = 0; a < D; ++a) S = S + top[a] / grid_.dx(a);
        return 1.0 / S;
    }

private:
    LevelSetGrid grid_;
    Adapter adapter_;
    std::array<std::vector<double>, MAX_AXES> minus_, plus_;
    Eno2Scratch scratch_;
};

}  // namespace orvik::hjb
