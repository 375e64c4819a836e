// What the force benchmarks share: a counting operator new (so that every timed loop reports its
// heap allocations), the best-of-7 timing over pseudo-random epochs of a 30-day cache, and circular
// orbits for analytic caches. Each benchmark is its own program, so the replaced operator new is
// defined once per program.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

namespace {
std::atomic<long> allocations{0};
}

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr double DAY = 86400.0;
constexpr double SPAN = 30.0 * DAY;

struct Timing {
    double ns;
    long allocations;
};

// Best of 7 runs of n calls at pseudo-random epochs, in ns per call.
template <class F>
Timing time_per_call(long n, F&& call) {
    std::mt19937_64 rng(1234);
    std::uniform_real_distribution<double> et(DAY, SPAN - DAY);
    std::vector<double> epochs(4096);
    for (double& e : epochs) e = et(rng);
    double best = 1e300;
    long allocated = 0;
    volatile double sink = 0.0;
    for (int run = 0; run < 7; ++run) {
        const long before = allocations.load();
        auto t0 = std::chrono::steady_clock::now();
        double acc = 0.0;
        for (long i = 0; i < n; ++i) acc += call(epochs[i & 4095]);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        allocated += allocations.load() - before;
        sink = acc;
        best = std::min(best, s / double(n) * 1e9);
    }
    (void)sink;
    return {best, allocated};
}

std::array<double, 6> circular(double radius, double period, double phase, double t) {
    const double w = 2.0 * 3.141592653589793 / period, a = phase + w * t;
    return {radius * std::cos(a), radius * std::sin(a), 0.0, -radius * w * std::sin(a), radius * w * std::cos(a), 0.0};
}

}  // namespace
