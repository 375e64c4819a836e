// The IEEE 754 total order of doubles as a signed integer key:
// -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN.
#pragma once

#include <bit>
#include <cstdint>

namespace orvik {

// The bit pattern read as sign-magnitude, turned into two's complement so integer order is the
// total order: a negative value's magnitude bits are flipped.
inline std::int64_t total_order_key(double value) {
    const auto bits = std::bit_cast<std::int64_t>(value);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace orvik
