// Cost of one force-program evaluation against its floor: [point mass Earth, third body MOON,
// third body SUN] with an installed cache, per compute_total_acceleration,
// total_acceleration_and_jacobian and augmented_eom_64d, against the two cached position lookups
// that the list needs (by resolved pair, and by name) measured in the same run. Heap allocations
// are counted over every timed loop.
//
// The figure is the wall time over N evaluations at pseudo-random epochs of a 30-day cache
// (731 knots, dt 3600 s), in ns per evaluation, best of 7 runs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "core/forces/evaluate.hpp"
#include "core/forces/thrust_eom.hpp"
#include "core/spice/ephem_cache_build.hpp"
#include "core/spice/ephem_cache_fixture.hpp"

#include "bench_support.hpp"

using namespace orvik;
using namespace orvik::forces;

namespace {

constexpr long N = 400000;

void report(const char* label, Timing t, double floor) {
    std::printf("| %s | %.1f | %.2f | %ld |\n", label, t.ns, t.ns / floor, t.allocations);
}

}  // namespace

int main() {
    auto grid = spice::t_grid(0.0, SPAN, 3600.0).value();
    spice::ScopedEphemCache scope(spice::analytic_ephem_cache(
        grid, {{"MOON", "EARTH", [](double t) { return circular(384400.0, 27.321661 * DAY, 0.3, t); }},
               {"SUN", "EARTH", [](double t) { return circular(1.496e8, 365.25 * DAY, 2.0, t); }}}));

    ForceList forces{PointMass{398600.4418}, ThirdBody("MOON", 4902.800066), ThirdBody("SUN", 132712440041.93938)};
    bind_ephemeris(forces, "EARTH");
    const State6 s{-250000.0, 290000.0, 30000.0, 0.5, -0.2, 0.1};
    const spice::BodyHandle moon("MOON", "EARTH"), sun("SUN", "EARTH");

    const Timing by_handle = time_per_call(N, [&](double t) {
        return (*spice::cached_body_position(moon, t))->at(0) + (*spice::cached_body_position(sun, t))->at(0);
    });
    const Timing by_name = time_per_call(N, [&](double t) {
        return (*spice::cached_body_position("MOON", "EARTH", t))->at(0) +
               (*spice::cached_body_position("SUN", "EARTH", t))->at(0);
    });
    const Timing total = time_per_call(N, [&](double t) { return compute_total_acceleration(forces, t, s, "EARTH")->at(0); });
    const Timing jacobian =
        time_per_call(N, [&](double t) { return total_acceleration_and_jacobian(forces, t, s, "EARTH")->a[0]; });
    State64 y{};
    std::copy(s.begin(), s.end(), y.begin());
    y[6] = 1000.0;
    for (int i = 0; i < 6; ++i) y[7 + i * 7] = 1.0;
    const ThrustParams thrust{0.5, 3000.0, 0.8, {}};
    const Timing eom64 =
        time_per_call(N, [&](double t) { return augmented_eom_64d(forces, "EARTH", t, y, thrust, 0.3, -0.1)->at(3); });
    ForceList unbound{PointMass{398600.4418}, ThirdBody("MOON", 4902.800066), ThirdBody("SUN", 132712440041.93938)};
    const Timing total_unbound =
        time_per_call(N, [&](double t) { return compute_total_acceleration(unbound, t, s, "EARTH")->at(0); });

    const double floor = by_handle.ns;
    std::printf("| | ns per call | × floor | allocations in %ld calls |\n|---|---|---|---|\n", 7 * N);
    report("floor: two `cached_body_position` by resolved pair", by_handle, floor);
    report("two `cached_body_position` by name", by_name, floor);
    report("`compute_total_acceleration`", total, floor);
    report("`total_acceleration_and_jacobian`", jacobian, floor);
    report("`augmented_eom_64d`", eom64, floor);
    report("`compute_total_acceleration`, list not bound (lookups by name)", total_unbound, floor);

    // Where the time goes: each term alone, against one cached lookup.
    const Timing one_lookup = time_per_call(N, [&](double t) { return (*spice::cached_body_position(moon, t))->at(0); });
    std::printf("\n| term alone | acceleration, ns | with Jacobian, ns |\n|---|---|---|\n");
    std::printf("| (one `cached_body_position` by resolved pair) | %.1f | |\n", one_lookup.ns);
    const char* names[] = {"point mass Earth", "third body MOON", "third body SUN"};
    for (std::size_t k = 0; k < forces.size(); ++k) {
        const std::span<const CompiledForce> one(&forces[k], 1);
        const Timing a = time_per_call(N, [&](double t) { return compute_total_acceleration(one, t, s, "EARTH")->at(0); });
        const Timing j =
            time_per_call(N, [&](double t) { return total_acceleration_and_jacobian(one, t, s, "EARTH")->a[0]; });
        std::printf("| %s | %.1f | %.1f |\n", names[k], a.ns, j.ns);
    }
    return 0;
}
