// What the restricted-problem propagators return, and the recording policies that fill it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "core/restricted/variational_state.hpp"

namespace orvik {

struct StateTrajectory {
    std::vector<double> time;  // the requested output times
    std::vector<State6> states;
    std::uint64_t n_steps = 0;
    std::uint64_t n_rejected = 0;

    void reserve(std::size_t n) {
        time.reserve(n);
        states.reserve(n);
    }
    void append(double t, std::span<const double, 6> y) {
        time.push_back(t);
        State6& s = states.emplace_back();
        for (std::size_t l = 0; l < 6; ++l) s[l] = y[l];
    }
};

struct StmTrajectory {
    std::vector<double> time;
    std::vector<State6> states;
    std::vector<Mat6> stm;  // stm[k][6·i + j] = ∂x_i(t_k)/∂x_j(t0)
    std::uint64_t n_steps = 0;
    std::uint64_t n_rejected = 0;

    void reserve(std::size_t n) {
        time.reserve(n);
        states.reserve(n);
        stm.reserve(n);
    }
    void append(double t, std::span<const double, 42> y) {
        time.push_back(t);
        State6& s = states.emplace_back();
        for (std::size_t l = 0; l < 6; ++l) s[l] = y[l];
        Mat6& m = stm.emplace_back();
        for (std::size_t l = 0; l < 36; ++l) m[l] = y[6 + l];
    }
};

// The recording policy that keeps only the last output: the end state of a propagation without
// any allocation.
template <std::size_t N>
struct LastRecord {
    double time = std::numeric_limits<double>::quiet_NaN();
    std::array<double, N> y{};

    void operator()(double t_out, double, std::span<const double, N> y_out) {
        time = t_out;
        for (std::size_t l = 0; l < N; ++l) y[l] = y_out[l];
    }
};

// Runs run(record) with a recording policy that appends every output to a new trajectory, and
// hands back that trajectory with the step counts, or the error of the run.
template <class Trajectory, class Run>
auto record_trajectory(std::size_t n_out, Run&& run) {
    Trajectory out;
    out.reserve(n_out);
    auto counts = run([&out](double time, double, auto y) { out.append(time, y); });
    using Out = std::expected<Trajectory, typename decltype(counts)::error_type>;
    if (!counts) return Out(std::unexpect, std::move(counts.error()));
    out.n_steps = counts->n_steps;
    out.n_rejected = counts->n_rejected;
    return Out(std::move(out));
}

}  // namespace orvik
