// Cost of the spherical-harmonic kernel at degree 20, 50 and 100 (ns per evaluation and per term,
// a term being one (n, m) pair with m <= n), and of one Earth degree-20 gravity-field term with
// the solid tide of the Sun and the Moon through an installed cache. Heap allocations are counted
// over every timed loop; the figure is the thread's CPU time, best of 7 runs over pseudo-random
// positions.
//
// Coefficients: `bench_gravity_field FILE` reads C and S (fully normalised, the field's (-1)^m
// convention, row-major with stride 101, degree 100) as two whitespace-separated lists from FILE;
// without a file, random coefficients with Kaula's decay (sigma_n = 1e-5 / n^2) stand in.
#include <algorithm>
#include <atomic>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <random>
#include <vector>

#include "core/forces/gravity_field.hpp"
#include "core/forces/spherical_harmonic.hpp"
#include "core/spice/ephem_cache_build.hpp"
#include "core/spice/ephem_cache_fixture.hpp"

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

using namespace orvik;
using namespace orvik::forces;

namespace {

constexpr double DAY = 86400.0;
constexpr double MU = 398600.4415, RADIUS = 6378.1363;
constexpr std::uint64_t FULL = 100;

struct Timing {
    double ns;
    long allocations;
};

std::vector<Vec3> positions() {
    std::mt19937_64 rng(99);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> height(6578.0, 7378.0);
    std::vector<Vec3> out(1024);
    for (Vec3& p : out) {
        Vec3 d{normal(rng), normal(rng), normal(rng)};
        const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]), h = height(rng);
        p = {d[0] / n * h, d[1] / n * h, d[2] / n * h};
    }
    return out;
}

// The thread's CPU time: on the shared machine wall time counts other processes' turns.
double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

template <class F>
Timing time_per_call(long n, F&& call) {
    const std::vector<Vec3> at = positions();
    double best = 1e300;
    long allocated = 0;
    volatile double sink = 0.0;
    for (int run = 0; run < 7; ++run) {
        const long before = allocations.load();
        const double t0 = cpu_seconds();
        double acc = 0.0;
        for (long i = 0; i < n; ++i) acc += call(at[i & 1023], static_cast<double>(i));
        const double s = cpu_seconds() - t0;
        allocated += allocations.load() - before;
        sink = acc;
        best = std::min(best, s / double(n) * 1e9);
    }
    (void)sink;
    return {best, allocated};
}

// The degree-d block of the degree-100 arrays, with stride d + 1.
std::vector<double> truncated(const std::vector<double>& full, std::uint64_t d) {
    std::vector<double> out((d + 1) * (d + 1), 0.0);
    for (std::uint64_t n = 0; n <= d; ++n)
        for (std::uint64_t m = 0; m <= n; ++m) out[n * (d + 1) + m] = full[n * (FULL + 1) + m];
    return out;
}

std::array<double, 6> circular(double radius, double period, double phase, double t) {
    const double w = 2.0 * 3.141592653589793 / period, a = phase + w * t;
    return {radius * std::cos(a), radius * std::sin(a), 0.0, -radius * w * std::sin(a), radius * w * std::cos(a), 0.0};
}

std::array<double, 9> earth_rotation(double t) {
    const double a = 7.2921159e-5 * t, c = std::cos(a), s = std::sin(a);
    return {c, -s, 0.0, s, c, 0.0, 0.0, 0.0, 1.0};
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t size = (FULL + 1) * (FULL + 1);
    std::vector<double> C(size, 0.0), S(size, 0.0);
    const char* source = "random, Kaula decay";
    if (argc > 1) {
        std::ifstream in(argv[1]);
        for (double& x : C) in >> x;
        for (double& x : S) in >> x;
        if (!in) {
            std::fprintf(stderr, "cannot read %zu + %zu coefficients from %s\n", size, size, argv[1]);
            return 1;
        }
        source = argv[1];
    } else {
        std::mt19937_64 rng(7);
        std::normal_distribution<double> normal;
        C[0] = 1.0;
        for (std::uint64_t n = 2; n <= FULL; ++n)
            for (std::uint64_t m = 0; m <= n; ++m) {
                const double sigma = 1e-5 / double(n * n);
                C[n * (FULL + 1) + m] = sigma * normal(rng);
                if (m > 0) S[n * (FULL + 1) + m] = sigma * normal(rng);
            }
        C[2 * (FULL + 1)] = -4.84165e-4;
    }
    std::printf("coefficients: %s\n\n", source);
    std::printf("| degree | terms | ns per evaluation | ns per term | allocations |\n|---|---|---|---|---|\n");
    for (std::uint64_t d : {20, 50, 100}) {
        const auto c = truncated(C, d), s = truncated(S, d);
        const auto recursion = legendre_recursion(d, d);
        const long n = d == 20 ? 400000 : d == 50 ? 100000 : 30000;
        const Timing t = time_per_call(n, [&](const Vec3& r, double) {
            return spherical_harmonic_acceleration(r, c, s, MU, RADIUS, *recursion)[0];
        });
        const double terms = double((d + 1) * (d + 2) / 2);
        std::printf("| %lu | %.0f | %.0f | %.2f | %ld |\n", static_cast<unsigned long>(d), terms, t.ns, t.ns / terms,
                    t.allocations);
    }

    // An Earth degree-20 term with the Sun's and the Moon's solid tide and Step 2, cached lookups.
    auto grid = spice::t_grid(0.0, 30.0 * DAY, 3600.0).value();
    spice::ScopedEphemCache scope(spice::analytic_ephem_cache(
        grid,
        {{"MOON", "EARTH", [](double t) { return circular(384400.0, 27.321661 * DAY, 0.3, t); }},
         {"SUN", "EARTH", [](double t) { return circular(1.496e8, 365.25 * DAY, 2.0, t); }}},
        {{"ITRF93", "J2000", earth_rotation}}));
    std::vector<double> k_love(25, 0.0);
    for (int m = 0; m < 3; ++m) k_love[10 + m] = 0.30;
    for (int m = 0; m < 4; ++m) k_love[15 + m] = 0.093;
    auto term = [&](TideMode tides) {
        GravityField f{truncated(C, 20), truncated(S, 20), MU, RADIUS, 20, 20, "ITRF93", "J2000", "EARTH", "EARTH",
                       tides, k_love, std::vector<double>{-0.00087, -0.00079, -0.00057, 0.0, 0.0}, {}};
        prepare_recursion(f);
        return f;
    };
    const GravityField plain = term(TideMode::None), tidal = term(TideMode::Solid);
    // Epochs spread over the second day of the cache.
    auto at = [](double i) { return DAY + std::fmod(i * 37.0, DAY); };
    const Timing a0 = time_per_call(100000, [&](const Vec3& r, double i) {
        return gravity_field_accel(plain, at(i), r)->at(0);
    });
    const Timing a1 = time_per_call(100000, [&](const Vec3& r, double i) {
        return gravity_field_accel(tidal, at(i), r)->at(0);
    });
    const Timing j1 = time_per_call(30000, [&](const Vec3& r, double i) {
        return gravity_field_jacobian(tidal, at(i), r)->gradient[0];
    });
    std::printf("\n| Earth degree-20 term, cached lookups | ns per call | allocations |\n|---|---|---|\n");
    std::printf("| `gravity_field_accel`, no tide | %.0f | %ld |\n", a0.ns, a0.allocations);
    std::printf("| `gravity_field_accel`, solid tide (Sun, Moon, Step 2) | %.0f | %ld |\n", a1.ns, a1.allocations);
    std::printf("| `gravity_field_jacobian`, solid tide | %.0f | %ld |\n", j1.ns, j1.allocations);
    return 0;
}
