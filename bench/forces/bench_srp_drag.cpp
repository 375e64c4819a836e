// Cost of one radiation-pressure evaluation with two occulting bodies and of one drag Jacobian
// with an installed cache, against the floor of the cached lookups each must make, measured in the
// same run. Heap allocations are counted over every timed loop.
//
// The SRP evaluation (observer EARTH, occulters EARTH and MOON) looks up the Sun and the Moon, the
// Earth being the observer; the drag Jacobian makes thirteen ITRF93 -> J2000 rotation lookups.
// The figure is the wall time over N evaluations at pseudo-random epochs of a 30-day cache
// (731 knots, dt 3600 s), in ns per evaluation, best of 7 runs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "core/forces/drag.hpp"
#include "core/forces/evaluate.hpp"
#include "core/forces/srp.hpp"
#include "core/spice/ephem_cache_build.hpp"
#include "core/spice/ephem_cache_fixture.hpp"

#include "bench_support.hpp"

using namespace orvik;
using namespace orvik::forces;

namespace {

constexpr long N = 200000;

std::array<double, 9> earth_rotation(double t) {
    const double a = 7.2921159e-5 * t, c = std::cos(a), s = std::sin(a);
    return {c, -s, 0.0, s, c, 0.0, 0.0, 0.0, 1.0};
}

void report(const char* label, Timing t, double floor) {
    std::printf("| %s | %.1f | %.2f | %ld |\n", label, t.ns, t.ns / floor, t.allocations);
}

}  // namespace

int main() {
    auto grid = spice::t_grid(0.0, SPAN, 3600.0).value();
    spice::ScopedEphemCache scope(spice::analytic_ephem_cache(
        grid,
        {{"MOON", "EARTH", [](double t) { return circular(384400.0, 27.321661 * DAY, 0.3, t); }},
         {"SUN", "EARTH", [](double t) { return circular(1.496e8, 365.25 * DAY, 2.0, t); }}},
        {{"ITRF93", "J2000", earth_rotation}}));

    // SRP: a spacecraft beyond the Moon, so that the Moon's factor takes the geometry path.
    const Vec3 r{-250000.0, 290000.0, 30000.0};
    const std::vector<std::string> shadow{"EARTH", "MOON"};
    const Timing sun_moon = time_per_call(N, [&](double t) {
        return (*spice::cached_body_position("SUN", "EARTH", t))->at(0) +
               (*spice::cached_body_position("MOON", "EARTH", t))->at(0);
    });
    const Timing srp = time_per_call(N,
        [&](double t) { return srp_cannonball_accel(t, r, 20.0, 800.0, 1.3, shadow, "EARTH")->at(0); });
    const CompiledForce srp_term = SRP{20.0, 800.0, 1.3, shadow};
    const State6 s{r[0], r[1], r[2], 0.5, -0.2, 0.1};
    const Timing srp_term_time = time_per_call(N, [&](double t) { return acceleration(srp_term, t, s, "EARTH")->at(0); });

    std::printf("| | ns per call | × floor | allocations in %ld calls |\n|---|---|---|---|\n", 7 * N);
    report("floor: `cached_body_position` of SUN and MOON by name", sun_moon, sun_moon.ns);
    report("`srp_cannonball_accel`, occulters EARTH and MOON", srp, sun_moon.ns);
    report("`acceleration` of the same SRP term", srp_term_time, sun_moon.ns);

    // Drag: a low orbit, thirteen rotation lookups per Jacobian.
    const State6 leo{6700.0, 300.0, -100.0, -0.3, 7.6, 0.4};
    const spice::FrameHandle rotation("ITRF93", "J2000");
    const Timing by_name_13 = time_per_call(N, [&](double t) {
        double sum = 0.0;
        for (int k = 0; k < 13; ++k) sum += (*spice::cached_pxform("ITRF93", "J2000", t))->at(k % 9);
        return sum;
    });
    const Timing by_handle_13 = time_per_call(N, [&](double t) {
        double sum = 0.0;
        for (int k = 0; k < 13; ++k) sum += (*spice::cached_pxform(rotation, t))->at(k % 9);
        return sum;
    });
    const Timing drag_j = time_per_call(N,
        [&](double t) { return drag_jacobian(t, leo, 10.0, 800.0, 2.2, 150.0, 15.0, "J2000")->a[0]; });
    const Timing drag_a =
        time_per_call(N, [&](double t) { return drag_accel(t, leo, 10.0, 800.0, 2.2, 150.0, 15.0, "J2000")->at(0); });
    const Timing one_by_name =
        time_per_call(N, [&](double t) { return (*spice::cached_pxform("ITRF93", "J2000", t))->at(0); });

    std::printf("\n| | ns per call | × floor | allocations in %ld calls |\n|---|---|---|---|\n", 7 * N);
    report("floor: 13 `cached_pxform` by name", by_name_13, by_name_13.ns);
    report("13 `cached_pxform` by resolved pair", by_handle_13, by_name_13.ns);
    report("`drag_jacobian`", drag_j, by_name_13.ns);
    report("floor of one: `cached_pxform` by name", one_by_name, one_by_name.ns);
    report("`drag_accel`", drag_a, one_by_name.ns);
    return 0;
}
