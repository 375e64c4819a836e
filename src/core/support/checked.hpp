// Sizes computed from caller input are checked before anything is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace orvik {

inline std::optional<std::size_t> checked_mul(std::size_t a, std::size_t b) {
    std::size_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
    return product;
}

inline std::optional<std::size_t> checked_add(std::size_t a, std::size_t b) {
    std::size_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
    return sum;
}

// The one limit on counts a caller sizes (entries, cells, samples, pairs): far above any real
// mission-design request, far below what would exhaust memory.
inline constexpr std::uint64_t CALLER_COUNT_LIMIT = 10'000'000;

// A count derived from a caller's double, never through a plain cast (undefined out of range):
// NaN and negatives give 0, 2^64 and above give the maximum.
inline std::uint64_t saturating_u64(double value) {
    if (!(value > 0.0)) return 0;
    if (value >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(value);
}

}  // namespace orvik
