// The low-energy patch of 2000 × 2000 random states: search and sort, serially and on one-off
// pools of 1-8 threads, each checked equal to the serial result.
// Build and run: bench/transfer/run.sh.
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>

#include "bench_case.hpp"
#include "core/support/parallel.hpp"
#include "core/transfer/low_energy.hpp"

using namespace orvik;

namespace {

// Two patches are equal only if they have the same length and every candidate matches. The indices
// and states are compared with !=, and the cost, delta_r and delta_v are compared byte for byte
// over 8 bytes each.
bool same(const LowEnergyPatch& a, const LowEnergyPatch& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        const LowEnergyPatchCandidate x = a[k], y = b[k];
        if (x.i_a != y.i_a || x.i_b != y.i_b || x.state_a != y.state_a || x.state_b != y.state_b ||
            std::memcmp(&x.cost, &y.cost, 8) || std::memcmp(&x.delta_r, &y.delta_r, 8) ||
            std::memcmp(&x.delta_v, &y.delta_v, 8))
            return false;
    }
    return true;
}

}  // namespace

int main() {
    // A fixed seed gives the same 2000 states for each side on every run, each with 6
    // standard-normal components.
    std::mt19937_64 rng(2026);
    std::normal_distribution<double> normal;
    std::vector<double> a(6 * 2000), b(6 * 2000);
    for (double& v : a) v = normal(rng);
    for (double& v : b) v = normal(rng);
    const ProgressSender none;

    std::optional<LowEnergyPatch> serial;
    double cpu_serial = 0.0;
    // cpu_serial receives the CPU time of the fastest of the 5 calls.
    const double t_serial =
        bench::best_ms(5, [&] { serial.emplace(low_energy_patch_serial(a, b, 1.0, 0.5, none)); }, &cpu_serial);
    std::printf("2000 x 2000 pairs: serial search and sort %.1f ms (CPU %.1f ms)\n", t_serial, cpu_serial);
    std::printf("threads  wall [ms]  CPU [ms]  equal to serial\n");
    bool all_same = true;
    for (std::size_t threads : {1, 2, 4, 8}) {
        std::optional<LowEnergyPatch> parallel;
        double cpu = 0.0;
        const double t = bench::best_ms(5, [&] {
            // The result of run_in_pool is dereferenced, and emplace replaces the patch left by
            // the previous repeat.
            parallel.emplace(*run_in_pool(threads, [&] { return low_energy_patch_parallel(a, b, 1.0, 0.5, none); }));
        }, &cpu);
        const bool ok = same(*parallel, *serial);
        all_same = all_same && ok;
        std::printf("%7zu  %9.1f  %8.1f  %s\n", threads, t, cpu, ok ? "yes" : "NO");
    }
    // The exit status is 1 if any thread count produced a patch that differs from the serial one.
    return all_same ? 0 : 1;
}
