#include "core/transfer/low_energy.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/support/checked.hpp"
#include "core/support/panic.hpp"
#include "core/support/parallel.hpp"
#include "core/transfer/geometry.hpp"

namespace orvik {

namespace {

// Pairs measured per progress message: a channel send costs far more than measuring one pair.
constexpr std::size_t CHUNK = 1 << 14;

double cost_of(const double* a, const double* b, double weight_r, double weight_v, double& delta_r,
               double& delta_v) {
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    const double du = a[3] - b[3], dv = a[4] - b[4], dw = a[5] - b[5];
    delta_r = std::sqrt(dx * dx + dy * dy + dz * dz);
    delta_v = std::sqrt(du * du + dv * dv + dw * dw);
    return weight_r * delta_r + weight_v * delta_v;
}

// An unsigned key ordered as the costs: −0 and +0 equal, every NaN above +∞.
std::uint64_t sort_key(double cost) {
    if (std::isnan(cost)) return UINT64_MAX;
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(cost == 0.0 ? 0.0 : cost);
    return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

// body(begin, end) over [0, n) in chunks of CHUNK.
template <class Body>
void for_chunks(std::size_t n, bool parallel, const Body& body) {
    map_indexed((n + CHUNK - 1) / CHUNK, parallel, [&](std::size_t c) {
        const std::size_t begin = c * CHUNK, end = std::min(n, begin + CHUNK);
        body(begin, end);
        return end - begin;
    });
}

// Pair indices ordered by key, equal keys in index order: a least-significant-digit radix sort,
// stable pass by pass, so the result is the stable sort by cost whatever the run's mode.
std::vector<std::uint64_t> order_by_key(std::vector<std::uint64_t>& keys) {
    constexpr int BITS = 11, PASSES = (64 + BITS - 1) / BITS;
    constexpr std::size_t BUCKETS = std::size_t{1} << BITS;
    const std::size_t n = keys.size();
    std::vector<std::array<std::size_t, BUCKETS>> counts(PASSES);
    for (auto& c : counts) c.fill(0);
    for (std::uint64_t key : keys)
        for (int p = 0; p < PASSES; ++p) ++counts[p][(key >> (p * BITS)) & (BUCKETS - 1)];

    std::vector<std::uint64_t> order(n), next_order(n), next_keys(n);
    for (std::size_t k = 0; k < n; ++k) order[k] = k;
    for (int p = 0; p < PASSES; ++p) {
        auto& c = counts[p];
        // A digit that every key shares moves nothing.
        if (n == 0 || c[(keys[0] >> (p * BITS)) & (BUCKETS - 1)] == n) continue;
        std::size_t start = 0;
        for (auto& slot : c) start += std::exchange(slot, start);
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t at = c[(keys[k] >> (p * BITS)) & (BUCKETS - 1)]++;
            next_keys[at] = keys[k];
            next_order[at] = order[k];
        }
        keys.swap(next_keys);
        order.swap(next_order);
    }
    return order;
}

std::vector<LowEnergyPatchCandidate> low_energy_patch(std::span<const double> states_a,
                                                      std::span<const double> states_b, double weight_r,
                                                      double weight_v, const ProgressSender& progress,
                                                      bool parallel) {
    const std::size_t n_a = state_rows(states_a), n_b = state_rows(states_b);
    const std::optional<std::size_t> pairs = checked_mul(n_a, n_b);
    if (!pairs) panic("n_a * n_b 溢出");
    const std::size_t n = *pairs;

    std::vector<std::uint64_t> keys(n);
    for_chunks(n, parallel, [&](std::size_t begin, std::size_t end) {
        double delta_r, delta_v;
        for (std::size_t k = begin; k < end; ++k)
            keys[k] = sort_key(cost_of(&states_a[6 * (k / n_b)], &states_b[6 * (k % n_b)], weight_r, weight_v,
                                       delta_r, delta_v));
        progress.send(end - begin);
    });
    const std::vector<std::uint64_t> order = order_by_key(keys);

    // The candidates are measured again in sorted order: the same expressions give the same bits,
    // and the sort moved 16 bytes per pair instead of a whole candidate.
    std::vector<LowEnergyPatchCandidate> out(n);
    for_chunks(n, parallel, [&](std::size_t begin, std::size_t end) {
        for (std::size_t p = begin; p < end; ++p)
            out[p] = patch_pair_metric(states_a, states_b, order[p] / n_b, order[p] % n_b, weight_r, weight_v);
    });
    return out;
}

}  // namespace

LowEnergyPatchCandidate patch_pair_metric(std::span<const double> states_a, std::span<const double> states_b,
                                          std::size_t i, std::size_t j, double weight_r, double weight_v) {
    LowEnergyPatchCandidate c;
    c.i_a = i;
    c.i_b = j;
    std::copy_n(&states_a[6 * i], 6, c.state_a.begin());
    std::copy_n(&states_b[6 * j], 6, c.state_b.begin());
    c.cost = cost_of(c.state_a.data(), c.state_b.data(), weight_r, weight_v, c.delta_r, c.delta_v);
    return c;
}

std::vector<LowEnergyPatchCandidate> low_energy_patch_serial(std::span<const double> states_a,
                                                             std::span<const double> states_b, double weight_r,
                                                             double weight_v, const ProgressSender& progress) {
    return low_energy_patch(states_a, states_b, weight_r, weight_v, progress, false);
}

std::vector<LowEnergyPatchCandidate> low_energy_patch_parallel(std::span<const double> states_a,
                                                               std::span<const double> states_b, double weight_r,
                                                               double weight_v, const ProgressSender& progress) {
    return low_energy_patch(states_a, states_b, weight_r, weight_v, progress, true);
}

}  // namespace orvik
