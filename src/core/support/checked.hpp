// Sizes computed from caller input are checked before anything is allocated.
#pragma once

#include <cstddef>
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

}  // namespace orvik
