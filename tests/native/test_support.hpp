// Small helpers shared by the native tests.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

namespace orvik::testing {

// n evenly spaced times from t0 to t1, both included.
inline std::vector<double> grid(double t0, double t1, std::size_t n) {
    std::vector<double> t(n);
    for (std::size_t k = 0; k < n; ++k) t[k] = t0 + (t1 - t0) * static_cast<double>(k) / static_cast<double>(n - 1);
    return t;
}

// Equal bit for bit (so -0.0 differs from 0.0 and a NaN equals itself).
template <class A, class B>
bool same_bits(const A& a, const B& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
}

}  // namespace orvik::testing
