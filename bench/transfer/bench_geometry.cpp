// One transfer point, propagation and grading timed apart, on one thread, and the nearest-sample
// search against the plain scan of every pair. Build and run: bench/transfer/run.sh.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bench_case.hpp"
#include "core/restricted/cr3bp_propagation.hpp"
#include "core/transfer/geometry.hpp"

using namespace orvik;

namespace {

// For each trajectory sample, finds the nearest arrival sample by trying every one of them, so the
// cost is n·m distance evaluations. Both vectors hold 6 doubles per sample, and only the first
// three (the position) are read. The grouping (dx²+dy²)+dz² fixes the order of the sum, which
// matters because main compares the result with compute_distance_series bit for bit.
DistanceSeries scan_every_pair(const std::vector<double>& traj, const std::vector<double>& orbit) {
    const std::size_t n = traj.size() / 6, m = orbit.size() / 6;
    DistanceSeries s{std::vector<double>(n), std::vector<std::uint64_t>(n)};
    for (std::size_t k = 0; k < n; ++k) {
        double best = INFINITY;
        std::uint64_t idx = 0;
        for (std::size_t j = 0; j < m; ++j) {
            const double dx = traj[6 * k] - orbit[6 * j], dy = traj[6 * k + 1] - orbit[6 * j + 1],
                         dz = traj[6 * k + 2] - orbit[6 * j + 2];
            const double d = std::sqrt((dx * dx + dy * dy) + dz * dz);
            // The strict comparison keeps the lowest index when distances tie. A NaN distance
            // never replaces the best, so a sample whose distances are all NaN keeps INFINITY and
            // index 0.
            if (best > d) best = d, idx = j;
        }
        s.d_per_step[k] = best, s.orbit_idx_per_step[k] = idx;
    }
    return s;
}

}  // namespace

int main() {
    const auto& c = bench::CONFIG;
    const std::vector<double> arrival = bench::lunar_orbit(3600);
    const std::vector<double> times = transfer_output_grid(c.max_transfer_time, c.integration_dt);
    State6 y0 = bench::DEPARTURE;
    // Only the velocity components 3 to 5 are scaled by ALPHA; the position is left as it is.
    for (int l = 3; l < 6; ++l) y0[l] *= bench::ALPHA;

    std::vector<double> traj;
    const double propagation = bench::best_ms(20, [&] {
        // Clearing on every repeat keeps traj to a single run. Reserving 6 doubles per output time
        // keeps reallocation out of the timed loop.
        traj.clear();
        traj.reserve(6 * times.size());
        auto record = [&](double, double, std::span<const double, 6> y) { traj.insert(traj.end(), y.begin(), y.end()); };
        auto run = propagate_cr3bp(c.mu, 0.0, c.max_transfer_time, times, y0, c.rtol, c.atol, c.max_step, std::nullopt,
                                   record);
        // Aborting keeps a failed propagation from being reported as a fast one.
        if (!run) std::abort();
    });
    DistanceSeries series;
    const double grading = bench::best_ms(50, [&] {
        series = compute_distance_series(traj, arrival);
        const MinDistance m = first_minimum(series);
        const LocalMinimum l = local_minimum(series.d_per_step);
        const Collision col = check_collision(traj, c.mu, c.collision_earth_radius, c.collision_moon_radius);
        // Every grading result is read here so that none of the calls can be dropped as unused.
        // The bounds only catch indices that fall outside the output grid.
        if (m.step_idx > times.size() || l.idx > static_cast<std::int64_t>(times.size()) || col.idx > 1 << 30)
            std::abort();
    });
    DistanceSeries direct;
    // Only 5 repeats here, because one call computes 2001 × 3600, about 7.2 million, distances.
    const double scan = bench::best_ms(5, [&] { direct = scan_every_pair(traj, arrival); });
    // memcmp compares 8 bytes per double, so any difference in rounding counts as a mismatch, and
    // so does 0.0 against -0.0.
    const bool same =
        std::memcmp(direct.d_per_step.data(), series.d_per_step.data(), 8 * series.d_per_step.size()) == 0 &&
                      direct.orbit_idx_per_step == series.orbit_idx_per_step;
    TransferPointResult r;
    // evaluate_point gets the unscaled departure and alpha as separate arguments.
    const double whole =
        bench::best_ms(20, [&] { r = evaluate_point(bench::DEPARTURE, 0.0, bench::ALPHA, arrival, c); });

    std::printf("samples %zu, arrival samples %zu, status %s, min_distance %.3e at step %lld\n", times.size(),
                arrival.size() / 6, r.status.c_str(), *r.min_distance, static_cast<long long>(*r.min_distance_idx));
    std::printf("propagation            %8.3f ms\n", propagation);
    std::printf("grading (pruned)       %8.3f ms\n", grading);
    std::printf("scan of every pair     %8.3f ms   (same result bit for bit: %s)\n", scan, same ? "yes" : "NO");
    std::printf("whole evaluate_point   %8.3f ms\n", whole);
    // The exit status is 1 when the pruned search and the full scan disagree.
    return same ? 0 : 1;
}
