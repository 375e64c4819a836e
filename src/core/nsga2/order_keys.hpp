// Orders of doubles as integer keys: the IEEE 754 total order (violations, survival) and the
// numeric order with -0.0 equal to +0.0 and every NaN equal and last (ranking, crowding), with a
// radix sort by the latter: over large populations a comparison sort of doubles with an index
// tiebreak costs several times more.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace orvik {

// -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN.
// The bit pattern read as sign-magnitude, turned into two's complement so integer order is the
// total order: a negative value's magnitude bits are flipped.
inline std::int64_t total_order_key(double value) {
    const auto bits = std::bit_cast<std::int64_t>(value);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// Numeric order; -0.0 and +0.0 share a key, and every NaN has the largest.
inline std::uint64_t ascending_key(double value) {
    if (std::isnan(value)) return UINT64_MAX;
    const auto bits = std::bit_cast<std::uint64_t>(value + 0.0);  // -0.0 + 0.0 is +0.0
    return bits >> 63 ? ~bits : bits | (std::uint64_t{1} << 63);
}

using KeyedIndex = std::pair<std::uint64_t, std::size_t>;

// Orders items given in ascending index order by (key, index): a stable sort on the key alone
// keeps the index order of equal keys. Doubles that are small integers differ in their two top
// bytes only, so the radix passes over constant bytes are skipped.
inline void sort_by_key(std::vector<KeyedIndex>& items) {
    const std::size_t n = items.size();
    if (n < 64) {  // insertion sort: no buffer, and few moves at this size
        for (std::size_t i = 1; i < n; ++i) {
            const KeyedIndex item = items[i];
            std::size_t k = i;
            for (; k > 0 && items[k - 1].first > item.first; --k) items[k] = items[k - 1];
            items[k] = item;
        }
        return;
    }
    std::array<std::array<std::size_t, 256>, 8> count{};
    for (const KeyedIndex& item : items)
        for (std::size_t d = 0; d < 8; ++d) ++count[d][(item.first >> (8 * d)) & 0xFF];
    std::vector<KeyedIndex> buffer(n);
    for (std::size_t d = 0; d < 8; ++d) {
        auto& bucket = count[d];
        if (std::find(bucket.begin(), bucket.end(), n) != bucket.end()) continue;  // one digit value: no reorder
        std::size_t start = 0;
        for (std::size_t& c : bucket) start += std::exchange(c, start);
        for (const KeyedIndex& item : items) buffer[bucket[(item.first >> (8 * d)) & 0xFF]++] = item;
        items.swap(buffer);
    }
}

}  // namespace orvik
