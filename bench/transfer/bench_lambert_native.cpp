// Native cost of the Lambert solver and of the porkchop cell phase.
//   bench_lambert_native solve     time per lambert_izzo call on random 3-D sets, N = 0 and N = 1…3
//   bench_lambert_native cells N   porkchop_grid_states on an N × N grid, serial and on the pool
// Run the second under taskset to fix the pool's size (the pool follows the affinity mask).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/transfer/lambert.hpp"
#include "core/transfer/porkchop.hpp"

using namespace orvik;

namespace {

// One Lambert input: two positions, the time of flight, the direction of transfer and the number
// of revolutions.
struct Problem {
    Vec3 r0, rf;
    double tof;
    bool long_way;
    std::uint32_t revs;
};

// Normalising a 3-D Gaussian gives a direction with no preferred axis. That direction is then
// scaled to a radius drawn uniformly from [0.5, 2.0).
Vec3 random_position(std::mt19937_64& rng) {
    std::normal_distribution<double> gauss;
    std::uniform_real_distribution<double> radius(0.5, 2.0);
    Vec3 d{gauss(rng), gauss(rng), gauss(rng)};
    const double k = radius(rng) / std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    return {d[0] * k, d[1] * k, d[2] * k};
}

// Random 3-D problems with mu = 1; N ≥ 1 times of flight lie well above the minimum.
std::vector<Problem> problems(std::size_t n, bool multi, std::uint64_t seed) {
    // A fixed seed makes the problem set the same on every run.
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> tof(0.5, 10.0);
    std::uniform_int_distribution<int> coin(0, 1), revs(1, 3);
    std::vector<Problem> out(n);
    for (Problem& p : out) {
        p.r0 = random_position(rng);
        p.rf = random_position(rng);
        p.long_way = coin(rng) == 1;
        p.revs = multi ? static_cast<std::uint32_t>(revs(rng)) : 0;
        // Each revolution adds 6π to the time of flight. For example, revs = 2 adds about 37.7 to
        // the base draw of 0.5 to 10.
        p.tof = tof(rng) + 2 * M_PI * 3.0 * p.revs;
    }
    return out;
}

// Returns the smallest wall time, in seconds, over `repeats` calls.
template <class F>
double best_seconds(int repeats, F&& f) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

void solve() {
    for (bool multi : {false, true}) {
        // Each mode gets its own seed, 1 or 2, so the two sets are independent of each other.
        const auto set = problems(200000, multi, multi ? 2 : 1);
        std::size_t failed = 0;
        std::uint64_t iterations = 0;
        // sink adds up v0[0] so that the solves are not optimised away. It is printed multiplied
        // by zero.
        double sink = 0;
        const double s = best_seconds(7, [&] {
            // The counters are reset on each repeat so that the printout describes one pass over
            // the set.
            failed = 0;
            iterations = 0;
            for (const Problem& p : set) {
                auto r = lambert_izzo(p.r0, p.rf, p.tof, 1.0, p.long_way, p.revs);
                if (r) {
                    sink += r->v0[0];
                    iterations += r->n_iter;
                } else {
                    ++failed;
                }
            }
        });
        // The time per solve is the best pass divided by 200000, in microseconds. The iteration
        // count is averaged over successful solves only.
        std::printf("%-8s %zu solves: %.3f us per solve, %.2f iterations per solve, %zu failed (sink %g)\n",
                    multi ? "N=1..3" : "N=0", set.size(), s / set.size() * 1e6,
                    static_cast<double>(iterations) / static_cast<double>(set.size() - failed), failed, sink * 0);
    }
}

// Builds n departures, n² arrivals and n times of flight, then times porkchop_grid_states serially
// (false) and on the pool (true). The two grids are then compared bit for bit.
void cells(std::size_t n) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> v(-0.5, 0.5), tof(0.5, 5.0);
    auto state = [&] {
        const Vec3 r = random_position(rng);
        return State6{r[0], r[1], r[2], v(rng), v(rng), v(rng)};
    };
    std::vector<State6> departures(n), arrivals(n * n);
    std::vector<double> tofs(n);
    for (auto& s : departures) s = state();
    for (auto& s : arrivals) s = state();
    for (auto& t : tofs) t = tof(rng);
    const LambertConfig config{1.0, false, 0};
    PorkchopGrid serial, parallel;
    const double ts = best_seconds(5, [&] { serial = porkchop_grid_states(departures, arrivals, tofs, config, false); });
    // The parallel run gets more repeats than the serial one, 15 against 5.
    const double tp = best_seconds(15, [&] { parallel = porkchop_grid_states(departures, arrivals, tofs, config, true); });
    // The byte count is taken from the serial grid's sizes.
    const bool same = std::memcmp(serial.dv1.data(), parallel.dv1.data(), serial.dv1.size() * sizeof(double)) == 0 &&
                      std::memcmp(serial.dv2.data(), parallel.dv2.data(), serial.dv2.size() * sizeof(double)) == 0;
    std::printf("cells %zu x %zu: serial %.3f s, parallel %.3f s, speed-up %.2f, identical %s\n", n, n, ts, tp,
                ts / tp, same ? "yes" : "NO");
}

}  // namespace

int main(int argc, char** argv) {
    // Without arguments the program runs "solve". "cells" without a size uses n = 1000, which
    // means 1000 departures and 1,000,000 arrivals.
    const std::string mode = argc > 1 ? argv[1] : "solve";
    if (mode == "solve") solve();
    else if (mode == "cells") cells(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000);
    else return std::fprintf(stderr, "usage: %s solve | cells N\n", argv[0]), 2;
    return 0;
}
