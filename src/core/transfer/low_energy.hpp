// The low-energy patch: every pair of a state from set a with a state from set b, measured by a
// weighted position and velocity mismatch and sorted by that cost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/support/progress_channel.hpp"
#include "core/transfer/transfer_results.hpp"

namespace orvik {

// Pair (i, j): both states, |r_a − r_b|, |v_a − v_b| and weight_r·delta_r + weight_v·delta_v.
LowEnergyPatchCandidate patch_pair_metric(std::span<const double> states_a, std::span<const double> states_b,
                                          std::size_t i, std::size_t j, double weight_r, double weight_v);

// The sorted candidates as a view over the two state sets, which must outlive it: candidate p is
// measured when asked for, with the same expressions and so the same bits as during the sort.
// Holding 16 bytes per pair instead of a whole candidate keeps a patch of millions of pairs cheap.
class LowEnergyPatch {
public:
    LowEnergyPatch(std::span<const double> states_a, std::span<const double> states_b, double weight_r,
                   double weight_v, std::size_t size, std::unique_ptr<std::uint64_t[]> order)
        : a_(states_a), b_(states_b), weight_r_(weight_r), weight_v_(weight_v), n_b_(states_b.size() / 6),
          size_(size), order_(std::move(order)) {}

    std::size_t size() const { return size_; }
    LowEnergyPatchCandidate operator[](std::size_t p) const {
        return patch_pair_metric(a_, b_, order_[p] / n_b_, order_[p] % n_b_, weight_r_, weight_v_);
    }

private:
    std::span<const double> a_, b_;
    double weight_r_, weight_v_;
    std::size_t n_b_;
    std::size_t size_;
    std::unique_ptr<std::uint64_t[]> order_;  // pair k = i·n_b + j, in sorted order
};

// All n_a · n_b candidates by cost ascending; equal costs keep the generation order (i, then j)
// and NaN costs come last. Progress receives the number of pairs measured, chunk by chunk, adding
// up to n_a · n_b. A pair count beyond 64 bits panics.
LowEnergyPatch low_energy_patch_serial(std::span<const double> states_a, std::span<const double> states_b,
                                       double weight_r, double weight_v, const ProgressSender& progress);

// The same, on the current pool; the result equals the serial one element for element.
LowEnergyPatch low_energy_patch_parallel(std::span<const double> states_a, std::span<const double> states_b,
                                         double weight_r, double weight_v, const ProgressSender& progress);

}  // namespace orvik
