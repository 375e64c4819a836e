// The ephemeris cache: lookup cost at 1, 2, 4 and 8 threads against a direct toolkit query and
// against two other ways of sharing the installed cache, and the position and velocity error of
// the cache against the toolkit.
//
//   bench_ephem_cache cost <kernel>...               the kernels must cover et 0 .. 30 days
//   bench_ephem_cache accuracy <label> <et0> <kernel>...
//
// Cost: each thread makes N lookups of the Moon relative to the Earth at pseudo-random epochs;
// the figure is the wall time of the slowest thread over N (ns per lookup and thread), best of
// 5 runs. Accuracy: for each grid step, the largest difference from the toolkit at the midpoints
// between knots of a 30-day span from et0 (all, and those at least INTERIOR knots from both ends
// of the grid), and at 2000 random epochs of the span.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <latch>
#include <memory>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/spice/cspice.hpp"
#include "core/spice/ephem_cache_build.hpp"
#include "core/spice/ephem_cache_lookup.hpp"
#include "core/spice/spice_ffi.hpp"

using namespace orvik;
using namespace orvik::spice;

namespace {

constexpr double DAY = 86400.0;
constexpr double SPAN = 30.0 * DAY;
// Knots from either end of the grid beyond which the natural end conditions no longer matter.
constexpr std::size_t INTERIOR = 20;

// Wall time per lookup and thread of `threads` threads each running `lookup` n times.
double ns_per_lookup(int threads, long n, const std::function<double(double)>& lookup) {
    double best = 1e300;
    for (int run = 0; run < 5; ++run) {
        std::latch start(threads + 1);
        std::vector<double> seconds(threads);
        std::atomic<double> sink{0.0};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                std::mt19937_64 rng(1234 + t);
                std::uniform_real_distribution<double> et(DAY, SPAN - DAY);
                std::vector<double> epochs(4096);
                for (double& e : epochs) e = et(rng);
                double acc = 0.0;
                start.arrive_and_wait();
                auto t0 = std::chrono::steady_clock::now();
                for (long i = 0; i < n; ++i) acc += lookup(epochs[i & 4095]);
                seconds[t] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                sink.store(acc);
            });
        }
        start.arrive_and_wait();
        for (auto& p : pool) p.join();
        best = std::min(best, *std::max_element(seconds.begin(), seconds.end()) / double(n) * 1e9);
    }
    return best;
}

double first(const Vec3& v) { return v[0]; }

void cost() {
    spice_ffi::register_bodies_once();
    std::vector<NamePair> bodies{{"MOON", "EARTH"}, {"SUN", "EARTH"}}, frames{{"J2000", "IAU_EARTH"}};
    auto built = build_ephem_cache(bodies, frames, frames, 0.0, SPAN, 3600.0);
    if (!built) {
        std::fprintf(stderr, "build failed: %s\n", built.error().c_str());
        std::exit(1);
    }
    std::printf("grid of %zu points (dt 3600 s), two body pairs, one frame pair, one sxform pair\n\n",
                built->grid.size());

    // The other ways of sharing one cache: a reader-writer lock, and an atomic shared_ptr.
    std::shared_mutex rw;
    auto rw_cache = std::make_shared<const EphemCache>(*built);
    std::atomic<std::shared_ptr<const EphemCache>> atomic_cache(rw_cache);
    install_ephem_cache(std::move(*built));
    const BodyHandle moon("MOON", "EARTH");

    struct Method {
        const char* name;
        long n;
        std::function<double(double)> lookup;
    };
    const Method methods[] = {
        {"toolkit spice_ffi::spkezr", 40000,
         [](double et) { return spice_ffi::spkezr("MOON", et, "J2000", "NONE", "EARTH").value().state[0]; }},
        {"cached_body_position", 4000000,
         [](double et) { return first(cached_body_position("MOON", "EARTH", et).value().value()); }},
        {"cached_body_position, resolved handle", 4000000,
         [&](double et) { return first(cached_body_position(moon, et).value().value()); }},
        {"  same record, std::shared_mutex", 1000000,
         [&](double et) {
             std::shared_lock lock(rw);
             return first(rw_cache->body_position("MOON", "EARTH", et).value());
         }},
        {"  same record, atomic<shared_ptr>", 1000000,
         [&](double et) { return first(atomic_cache.load()->body_position("MOON", "EARTH", et).value()); }},
        {"  same record, no sharing at all", 4000000,
         [&](double et) { return first(rw_cache->body_position("MOON", "EARTH", et).value()); }},
        {"cached_body_velocity", 4000000,
         [](double et) { return first(cached_body_velocity("MOON", "EARTH", et).value().value()); }},
        {"cached_body_acceleration", 4000000,
         [](double et) { return first(cached_body_acceleration("MOON", "EARTH", et).value().value()); }},
        {"cached_pxform", 4000000,
         [](double et) { return cached_pxform("J2000", "IAU_EARTH", et).value().value()[0]; }},
        {"cached_sxform", 2000000,
         [](double et) { return cached_sxform("J2000", "IAU_EARTH", et).value().value()[0]; }},
        {"toolkit spice_ffi::sxform", 40000,
         [](double et) { return spice_ffi::sxform("J2000", "IAU_EARTH", et).value()[0]; }},
    };
    std::printf("%-36s %10s %10s %10s %10s   [ns per lookup and thread]\n", "", "1 thread", "2", "4", "8");
    for (const Method& m : methods) {
        std::printf("%-36s", m.name);
        for (int threads : {1, 2, 4, 8}) std::printf(" %10.1f", ns_per_lookup(threads, m.n, m.lookup));
        std::printf("\n");
        std::fflush(stdout);
    }
    clear_ephem_cache();
}

double distance(const double* a, const double* b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

void accuracy(const char* label, double et0) {
    spice_ffi::register_bodies_once();
    const std::vector<NamePair> bodies{{"MOON", "EARTH"}, {"SUN", "EARTH"}, {"EARTH", "SOLAR SYSTEM BARYCENTER"},
                                       {"MARS", "EARTH"}};
    std::printf("%s, 30 days from et %.0f: largest |r_cache - r_toolkit| [km] and |v_cache - v_toolkit| [km/s]\n",
                label, et0);
    std::printf("%-34s %8s %12s %12s %12s %12s\n", "pair", "dt [s]", "midpoints", "interior", "random", "velocity");
    for (double dt : {600.0, 3600.0, 21600.0}) {
        auto built = build_ephem_cache(bodies, {}, {}, et0, et0 + SPAN, dt);
        if (!built) {
            std::printf("dt %.0f: build failed: %s\n", dt, built.error().c_str());
            continue;
        }
        const std::vector<double> grid = built->grid;
        install_ephem_cache(std::move(*built));
    const BodyHandle moon("MOON", "EARTH");
        std::mt19937_64 rng(99);
        std::uniform_real_distribution<double> uniform(et0, et0 + SPAN);
        for (const auto& [target, observer] : bodies) {
            double mid = 0.0, interior = 0.0, random = 0.0, velocity = 0.0;
            auto compare = [&](double et, double& worst) {
                auto truth = spice_ffi::spkezr(target, et, "J2000", "NONE", observer).value().state;
                auto r = cached_body_position(target, observer, et).value().value();
                auto v = cached_body_velocity(target, observer, et).value().value();
                worst = std::max(worst, distance(r.data(), truth.data()));
                velocity = std::max(velocity, distance(v.data(), truth.data() + 3));
            };
            for (std::size_t i = 0; i + 1 < grid.size(); ++i) {
                if (grid[i] < et0 || grid[i + 1] > et0 + SPAN) continue;
                const bool far_from_ends = i >= INTERIOR && i + 1 + INTERIOR < grid.size();
                compare(0.5 * (grid[i] + grid[i + 1]), far_from_ends ? interior : mid);
            }
            mid = std::max(mid, interior);
            for (int k = 0; k < 2000; ++k) compare(uniform(rng), random);
            std::printf("%-34s %8.0f %12.3e %12.3e %12.3e %12.3e\n", (target + " / " + observer).c_str(), dt, mid,
                        interior, random, velocity);
        }
        clear_ephem_cache();
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || (std::strcmp(argv[1], "cost") != 0 && std::strcmp(argv[1], "accuracy") != 0)) {
        std::fprintf(stderr, "usage: %s cost <kernel>... | accuracy <label> <et0> <kernel>...\n", argv[0]);
        return 2;
    }
    const bool is_cost = std::strcmp(argv[1], "cost") == 0;
    for (int i = is_cost ? 2 : 4; i < argc; ++i) {
        if (auto loaded = cspice::furnsh(argv[i]); !loaded) {
            std::fprintf(stderr, "cannot load %s: %s\n", argv[i], loaded.error().debug().c_str());
            return 1;
        }
    }
    if (is_cost) cost();
    else accuracy(argv[2], std::atof(argv[3]));
    return 0;
}
