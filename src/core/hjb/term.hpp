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
//
// The pass goes slab by slab, a slab being the block of the last two axes: their derivatives are
// taken within the slab, into slab-sized buffers that stay in cache, and only the outer axes'
// derivatives are whole-grid arrays. Every node sees the same operations as with whole-grid arrays.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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
        const std::size_t D = grid_.ndim();
        first_fused_ = D > 2 ? D - 2 : 0;
        slab_ = 1;
        for (std::size_t a = first_fused_; a < D; ++a) slab_ *= grid_.n(a);
        for (std::size_t a = 0; a < D; ++a) {
            minus_[a].resize(a < first_fused_ ? grid_.size() : slab_);
            plus_[a].resize(minus_[a].size());
            if (a >= first_fused_) {
                std::vector<std::uint64_t> slab_shape(grid_.shape().begin() + first_fused_, grid_.shape().end());
                slab_lines_[a] = axis_lines(slab_shape, a - first_fused_);
            }
        }
    }

    // rhs := −(H − D) at every node, where D = Σ_a (p⁺_a − p⁻_a)·(α_a·0.5) summed from 0.0 in axis
    // order; returns 1 / Σ_a (max α_a / dx_a), the maxima from 0.0 and blind to NaN.
    double evaluate(double t, std::span<const double> values, std::span<double> rhs) {
        for (std::size_t a = 0; a < first_fused_; ++a)
            upwind_derivatives(grid_, values, a, minus_[a], plus_[a], scratch_);
        const auto frame = adapter_.frame_at(t);
        // The axis count as a constant, so that the per-axis loops of the node pass unroll.
        switch (grid_.ndim()) {
            case 1: return node_pass<1>(frame, values, rhs);
            case 2: return node_pass<2>(frame, values, rhs);
            case 3: return node_pass<3>(frame, values, rhs);
            case 4: return node_pass<4>(frame, values, rhs);
            default: return node_pass<5>(frame, values, rhs);
        }
    }

private:
    template <std::size_t D, class Frame>
    double node_pass(const Frame& frame, std::span<const double> values, std::span<double> rhs) {
        std::array<double, MAX_AXES> x{}, p{}, alpha{}, top{};
        std::array<std::size_t, D> index{};
        std::array<const double*, D> mp{}, pp{};
        constexpr std::size_t last = D - 1;
        const std::size_t n_last = grid_.n(last);
        const double* last_axis = grid_.axis(last).data();
        for (std::size_t base = 0, size = grid_.size(); base < size; base += slab_) {
            for (std::size_t a = 0; a < D; ++a) {
                if (a < first_fused_) {
                    mp[a] = minus_[a].data() + base;
                    pp[a] = plus_[a].data() + base;
                } else {
                    eno2_lines(values.data() + base, slab_lines_[a], grid_.boundary(a), grid_.dx(a), minus_[a].data(),
                               plus_[a].data(), scratch_);
                    mp[a] = minus_[a].data();
                    pp[a] = plus_[a].data();
                }
            }
            for (std::size_t j = 0; j < slab_;) {
                for (std::size_t a = 0; a < last; ++a) x[a] = grid_.axis(a)[index[a]];
                for (std::size_t k = 0; k < n_last; ++k, ++j) {
                    x[last] = last_axis[k];
                    for (std::size_t a = 0; a < D; ++a) p[a] = (mp[a][j] + pp[a][j]) * 0.5;
                    double H;
                    adapter_.node(frame, x.data(), p.data(), H, alpha.data());
                    double dissipation = 0.0;
                    for (std::size_t a = 0; a < D; ++a) {
                        dissipation = dissipation + (pp[a][j] - mp[a][j]) * (alpha[a] * 0.5);
                        if (alpha[a] > top[a]) top[a] = alpha[a];
                    }
                    rhs[base + j] = -(H - dissipation);
                }
                for (std::size_t a = last; a-- > 0;) {  // odometer over the outer axes
                    if (++index[a] < grid_.n(a)) break;
                    index[a] = 0;
                }
            }
        }
        double S = 0.0;
        for (std::size_t a = 0; a < D; ++a) S = S + top[a] / grid_.dx(a);
        return 1.0 / S;
    }

    LevelSetGrid grid_;
    Adapter adapter_;
    std::size_t first_fused_, slab_;                       // axes from first_fused_ on are taken per slab
    std::array<std::vector<double>, MAX_AXES> minus_, plus_;  // whole grid, or one slab
    std::array<AxisLines, MAX_AXES> slab_lines_{};
    Eno2Scratch scratch_;
};

}  // namespace orvik::hjb
