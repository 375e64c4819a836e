#include "core/transfer/low_energy.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "core/support/checked.hpp"
#include "core/support/panic.hpp"
#include "core/support/parallel.hpp"
#include "core/transfer/geometry.hpp"

namespace orvik {

namespace {

// Pairs per work item and per progress message: a channel send costs far more than one pair.
constexpr std::size_t CHUNK = 1 << 14;
constexpr std::uint64_t NAN_KEY = std::numeric_limits<std::uint64_t>::max();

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
    if (std::isnan(cost)) return NAN_KEY;
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(cost == 0.0 ? 0.0 : cost);
    return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

// Ordered by key, then by pair index: a total order, so any correct sort gives one answer, the
// stable sort by cost.
struct KeyedPair {
    std::uint64_t key;
    std::uint64_t k;
    bool operator<(const KeyedPair& o) const { return key < o.key || (key == o.key && k < o.k); }
};

struct KeyRange {
    std::uint64_t lo = NAN_KEY, hi = 0;  // over the keys that are not NaN; empty when lo > hi
};

std::size_t chunk_count(std::size_t n) { return (n + CHUNK - 1) / CHUNK; }

// Sorts [first, last), whose pairs are in index order, by splitting the keys' own range into 256
// equal parts with a stable counting pass and sorting each part the same way; a run of equal
// keys is already in order, and a short run is sorted by comparison. `spare` holds as many pairs.
void sort_bucket(KeyedPair* first, KeyedPair* last, KeyedPair* spare) {
    const std::size_t n = static_cast<std::size_t>(last - first);
    if (n <= 64) {
        std::sort(first, last);
        return;
    }
    std::uint64_t lo = first->key, hi = first->key;
    for (const KeyedPair* p = first; p != last; ++p) lo = std::min(lo, p->key), hi = std::max(hi, p->key);
    if (lo == hi) return;
    int shift = 0;
    while (((hi - lo) >> shift) >= 256) ++shift;
    std::array<std::size_t, 257> start{};
    for (const KeyedPair* p = first; p != last; ++p) ++start[((p->key - lo) >> shift) + 1];
    for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
    std::array<std::size_t, 256> next;
    std::copy_n(start.begin(), 256, next.begin());
    for (const KeyedPair* p = first; p != last; ++p) spare[next[(p->key - lo) >> shift]++] = *p;
    std::copy(spare, spare + n, first);
    for (std::size_t b = 0; b < 256; ++b) sort_bucket(first + start[b], first + start[b + 1], spare);
}

// Sorted pair indices: the key range is split into equal buckets of about 64 keys on average,
// each part of the pairs counts its keys per bucket, the counts give every part its places, parts
// scatter in index order and each bucket is sorted on its own. Parts and buckets depend on n
// alone and only the prefix sum of the counts runs serially, so the result never depends on the
// mode. `pairs` is spare room once scattered.
std::unique_ptr<std::uint64_t[]> sorted_order(KeyedPair* pairs, std::size_t n, KeyRange range, bool parallel) {
    const int bucket_bits = std::clamp(static_cast<int>(std::bit_width(n)) - 6, 1, 14);
    int shift = 0;
    if (range.lo <= range.hi)
        while (((range.hi - range.lo) >> shift) >= (std::uint64_t{1} << bucket_bits)) ++shift;
    const std::size_t nan_bucket = std::size_t{1} << bucket_bits, n_buckets = nan_bucket + 1;
    auto bucket = [&](std::uint64_t key) {
        return key == NAN_KEY ? nan_bucket : static_cast<std::size_t>((key - range.lo) >> shift);
    };
    const std::size_t n_parts = std::min<std::size_t>(64, chunk_count(n));
    auto part_begin = [&](std::size_t p) { return (n / n_parts) * p + std::min(p, n % n_parts); };

    std::vector<std::vector<std::size_t>> places = map_indexed(n_parts, parallel, [&](std::size_t p) {
        std::vector<std::size_t> count(n_buckets, 0);
        for (std::size_t k = part_begin(p); k < part_begin(p + 1); ++k) ++count[bucket(pairs[k].key)];
        return count;
    });
    std::vector<std::size_t> bucket_start(n_buckets + 1, 0);
    std::size_t next = 0;
    for (std::size_t b = 0; b < n_buckets; ++b) {
        bucket_start[b] = next;
        for (auto& count : places) next += std::exchange(count[b], next);
    }
    bucket_start[n_buckets] = next;

    const auto scattered = std::make_unique_for_overwrite<KeyedPair[]>(n);
    map_indexed(n_parts, parallel, [&](std::size_t p) {
        for (std::size_t k = part_begin(p); k < part_begin(p + 1); ++k)
            scattered[places[p][bucket(pairs[k].key)]++] = pairs[k];
        return 0;
    });
    auto order = std::make_unique_for_overwrite<std::uint64_t[]>(n);
    map_indexed(n_buckets, parallel, [&](std::size_t b) {
        const std::size_t begin = bucket_start[b], end = bucket_start[b + 1];
        sort_bucket(&scattered[begin], &scattered[end], &pairs[begin]);
        for (std::size_t p = begin; p < end; ++p) order[p] = scattered[p].k;
        return 0;
    });
    return order;
}

LowEnergyPatch low_energy_patch(std::span<const double> states_a, std::span<const double> states_b, double weight_r,
                                double weight_v, const ProgressSender& progress, bool parallel) {
    const std::size_t n_a = state_rows(states_a), n_b = state_rows(states_b);
    const std::optional<std::size_t> pairs_count = checked_mul(n_a, n_b);
    if (!pairs_count) panic("n_a * n_b 溢出");
    const std::size_t n = *pairs_count;

    // Every slot is written before it is read: no zero-filling of millions of pairs.
    const auto pairs = std::make_unique_for_overwrite<KeyedPair[]>(n);
    const std::vector<KeyRange> ranges = map_indexed(chunk_count(n), parallel, [&](std::size_t c) {
        KeyRange range;
        double delta_r, delta_v;
        const std::size_t end = std::min(n, (c + 1) * CHUNK);
        // Pair k is (k / n_b, k mod n_b); stepping i and j saves two divisions per pair.
        std::size_t i = c * CHUNK / n_b, j = c * CHUNK % n_b;
        for (std::size_t k = c * CHUNK; k < end; ++k) {
            const std::uint64_t key =
                sort_key(cost_of(&states_a[6 * i], &states_b[6 * j], weight_r, weight_v, delta_r, delta_v));
            pairs[k] = {key, k};
            if (key != NAN_KEY) range.lo = std::min(range.lo, key), range.hi = std::max(range.hi, key);
            if (++j == n_b) j = 0, ++i;
        }
        progress.send(end - c * CHUNK);
        return range;
    });
    KeyRange range;
    for (const KeyRange& r : ranges) range.lo = std::min(range.lo, r.lo), range.hi = std::max(range.hi, r.hi);
    return LowEnergyPatch(states_a, states_b, weight_r, weight_v, n, sorted_order(pairs.get(), n, range, parallel));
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

LowEnergyPatch low_energy_patch_serial(std::span<const double> states_a, std::span<const double> states_b,
                                       double weight_r, double weight_v, const ProgressSender& progress) {
    return low_energy_patch(states_a, states_b, weight_r, weight_v, progress, false);
}

LowEnergyPatch low_energy_patch_parallel(std::span<const double> states_a, std::span<const double> states_b,
                                         double weight_r, double weight_v, const ProgressSender& progress) {
    return low_energy_patch(states_a, states_b, weight_r, weight_v, progress, true);
}

}  // namespace orvik
