// Thread scaling of the manifold arcs and the WSB search in the core, without the Python
// conversion of the results (which runs on one thread, holding the interpreter lock): the serial
// driver, then the parallel driver on one-off pools of 1, 2, 4 and 8 threads, each checked bit for
// bit against the serial result. Best of `repeat` runs.
//   bench_scaling [repeat]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/support/parallel.hpp"
#include "core/transfer/manifold.hpp"
#include "core/transfer/wsb.hpp"

using namespace orvik;

namespace {

constexpr double MU = 0.012150585609624;

template <class F>
double best_seconds(int repeat, F&& run) {
    double best = 1e300;
    for (int r = 0; r < repeat; ++r) {
        const auto start = std::chrono::steady_clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

bool same_arcs(const ManifoldArcs& a, const ManifoldArcs& b) {
    if (a.arcs.size() != b.arcs.size() || a.seed_indices != b.seed_indices || a.n_failures != b.n_failures)
        return false;
    for (std::size_t i = 0; i < a.arcs.size(); ++i)
        if (std::memcmp(a.arcs[i].states.data(), b.arcs[i].states.data(), a.arcs[i].states.size() * sizeof(State6)))
            return false;
    return true;
}

bool same_search(const WsbSearchResult& a, const WsbSearchResult& b) {
    return a.candidates.size() == b.candidates.size() && a.n_tolerated_failures == b.n_tolerated_failures &&
           a.n_perilune_in_band == b.n_perilune_in_band &&
           std::memcmp(a.candidates.data(), b.candidates.data(), a.candidates.size() * sizeof(WsbCandidate)) == 0;
}

template <class Serial, class Parallel, class Same>
void scaling(const char* name, int repeat, Serial serial, Parallel parallel, Same same) {
    auto reference = serial();
    const double t_serial = best_seconds(repeat, serial);
    std::printf("\n%s: serial %.2f ms\n| threads | time [ms] | speed-up | efficiency | bit-identical |\n"
                "|---|---|---|---|---|\n",
                name, t_serial * 1e3);
    double t1 = 0.0;
    for (std::size_t n : {1, 2, 4, 8}) {
        decltype(reference) out;
        const double t = best_seconds(repeat, [&] { out = *run_in_pool(n, parallel); });
        if (n == 1) t1 = t;
        std::printf("| %zu | %.2f | %.2f | %.0f %% | %s |\n", n, t * 1e3, t1 / t, 100.0 * t1 / (n * t),
                    same(out, reference) ? "yes" : "NO");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int repeat = argc > 1 ? std::atoi(argv[1]) : 5;

    // 64 unstable-manifold seeds of the L1 Lyapunov orbit of bench_manifold.py, 1001 samples each.
    const State6 orbit{0.8234, 0.0, 0.0, 0.0, 0.12623169403958637, 0.0};
    auto seeds = manifold_seeds(MU, orbit, 2.74291208432854, ManifoldKind::Unstable, 1.0, 1e-6, 64, 1e-13, 1e-13,
                                std::nullopt);
    if (!seeds) return std::fprintf(stderr, "%s\n", seeds.error().c_str()), 1;
    const std::vector<State6>& s = seeds->seeds;
    scaling(
        "64 manifold arcs", repeat, [&] { return manifold_arcs_serial(MU, s, 3.0, 0.003, 1e-12, 1e-12, std::nullopt); },
        [&] { return manifold_arcs_parallel(MU, s, 3.0, 0.003, 1e-12, 1e-12, std::nullopt); }, same_arcs);

    // The launches of bench_wsb.py on a grid of 16 Sun phases × 8 times of flight × 8 departure
    // phases: 128 cells, 16 per thread at 8 threads.
    const double l_star = 384400.0, t_star = 375190.0;
    const State6 departure{-MU + 6578.0 / l_star, 0.0, 0.0, 1.0, 0.3, 0.0};
    const State6 target{1.0 - MU + 0.01, 0.0, 0.0, 0.0, 0.5, 0.0};
    const WsbSearchConfig config{.sun_phase_min = 0.4, .sun_phase_max = 2.0, .n_sun_phase = 16,
                                 .departure_phase_min = -0.6, .departure_phase_max = 0.6, .n_departure_phase = 8,
                                 .tof_min_sec = 5 * 86400.0, .tof_max_sec = 6 * 86400.0, .n_tof = 8,
                                 .perilune_alt_min = 0.0, .perilune_alt_max = 50000.0, .max_total_dv = 12.0,
                                 .h2_energy_threshold = 1.0, .tli_speed_factor = 0.535,
                                 .n_propagation_samples = 1000, .rtol = 1e-10, .atol = 1e-10, .max_steps = 200000,
                                 .max_step = 0.05, .secondary_radius_km = 1737.4,
                                 .characteristic_length_km = l_star, .characteristic_time_sec = t_star};
    auto search = [&](auto driver) {
        return *driver(departure, target, MU, 328900.5614, 388.81114, -0.9251959, config, {});
    };
    scaling(
        "WSB, 128 cells of 8 arcs", repeat, [&] { return search(wsb_search_serial); },
        [&] { return search(wsb_search_parallel); }, same_search);
}
