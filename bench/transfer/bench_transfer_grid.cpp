// A 64-point transfer grid (8 departures × 8 alphas) serially and on one-off pools of 1-8 threads:
// wall time, parallel efficiency, and bit-for-bit agreement with the serial run.
// Build and run: bench/transfer/run.sh.
#include <cstdio>
#include <cstring>
#include <string>

#include "bench_case.hpp"
#include "core/support/parallel.hpp"
#include "core/transfer/transfer_grid.hpp"

using namespace orvik;

namespace {

// Appends the raw bytes of the value, so two doubles match only when their bits match: a NaN
// matches an identical NaN, while 0.0 and -0.0 differ, unlike with ==.
template <class T>
void append_bytes(std::string& out, const T& value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// The trailing '\0' closes each string, so "ab" followed by "c" encodes differently from "a"
// followed by "bc".
void append_bytes(std::string& out, const std::string& text) { out += text + '\0'; }

// Declared before use: the calls inside the templates see only what precedes them.
template <class T>
void append_bytes(std::string& out, const std::vector<T>& values);

template <class T>
void append_bytes(std::string& out, const std::optional<T>& value) {
    // A '1' or '0' flag goes before the value, so an empty optional never encodes like a present
    // one.
    out += value ? '1' : '0';
    if (value) append_bytes(out, *value);
}

template <class T>
void append_bytes(std::string& out, const std::vector<T>& values) {
    // The element count comes first, so the bytes fix where one vector ends and the next begins.
    append_bytes(out, values.size());
    for (const T& v : values) append_bytes(out, v);
}

// Every field's bits, in order.
std::string fingerprint(const std::vector<TransferPointResult>& records) {
    // Records are encoded in their order, so two fingerprints match only when both runs return the
    // same points in the same order with the same bits in every listed field.
    std::string out;
    for (const auto& r : records) {
        append_bytes(out, r.status), append_bytes(out, r.cause), append_bytes(out, r.message);
        append_bytes(out, r.departure_state), append_bytes(out, r.departure_time), append_bytes(out, r.alpha);
        append_bytes(out, r.transfer_trajectory), append_bytes(out, r.transfer_times);
        append_bytes(out, r.transfer_time), append_bytes(out, r.min_distance), append_bytes(out, r.min_distance_idx);
        append_bytes(out, r.min_distance_orbit_idx);
        append_bytes(out, r.dv_departure), append_bytes(out, r.dv_insertion), append_bytes(out, r.intersection_found);
        append_bytes(out, r.intersection_point), append_bytes(out, r.intersection_idx);
        append_bytes(out, r.first_intersection_idx), append_bytes(out, r.first_intersection_time);
        append_bytes(out, r.first_min_distance_idx), append_bytes(out, r.first_min_distance_time);
        append_bytes(out, r.local_minimum_found), append_bytes(out, r.local_minimum_distance);
        append_bytes(out, r.local_minimum_idx), append_bytes(out, r.collision_found);
        append_bytes(out, r.collision_body);
        append_bytes(out, r.collision_idx);
    }
    return out;
}

}  // namespace

int main() {
    std::vector<double> dep_states, dep_times, alphas;
    for (int i = 0; i < 8; ++i) {
        // The eight angles run from 2π·12/72 to 2π·19/72, that is 60° to 95° in 5° steps; each
        // state is flattened onto the end of dep_states.
        const State6 s = bench::earth_departure(2 * bench::PI * (12 + i) / 72);
        dep_states.insert(dep_states.end(), s.begin(), s.end());
        dep_times.push_back(0.0);
    }
    // The alphas run 1.398, 1.400, …, 1.412, giving 8 × 8 = 64 grid points.
    for (int j = 0; j < 8; ++j) alphas.push_back(1.398 + 0.002 * j);
    const std::vector<double> arrival = bench::lunar_orbit(3600);
    const ProgressSender none;

    std::vector<TransferPointResult> serial;
    double cpu_serial = 0.0;
    const double t_serial = bench::best_ms(3, [&] {
        serial = transfer_grid_search_serial(dep_states, dep_times, alphas, arrival, bench::CONFIG, none);
    }, &cpu_serial);
    // The reference comes from whatever the last timed serial repetition left in serial.
    const std::string reference = fingerprint(serial);
    int converged = 0;
    // A bool adds 1 for each point whose status text is "converged".
    for (const auto& r : serial) converged += r.status == "converged";
    std::printf("64 points (%d converged), serial %.1f ms, %.2f ms per point\n", converged, t_serial, t_serial / 64);
    std::printf("threads  wall [ms]  speed-up  efficiency  CPU [ms]  CPU / serial CPU  bit-identical\n");
    bool all_same = true;
    for (std::size_t threads : {1, 2, 4, 8}) {
        std::vector<TransferPointResult> parallel;
        double cpu = 0.0;
        const double t = bench::best_ms(5, [&] {
            auto run = run_in_pool(threads, [&] {
                return transfer_grid_search_parallel(dep_states, dep_times, alphas, arrival, bench::CONFIG, none);
            });
            // The records from the last repetition are the ones compared against the serial
            // reference.
            parallel = std::move(*run);
        }, &cpu);
        const bool same = fingerprint(parallel) == reference;
        all_same = all_same && same;
        // Speed-up is serial over parallel wall time, and efficiency is speed-up per thread: a
        // serial run of 800 ms and 4 threads at 250 ms give 3.20 and 80 %.
        std::printf("%7zu  %9.1f  %8.2f  %9.0f %%  %8.1f  %16.2f  %s\n", threads, t, t_serial / t,
                    100 * t_serial / (t * static_cast<double>(threads)), cpu, cpu / cpu_serial, same ? "yes" : "NO");
    }
    // The exit status is 1 when the records for any thread count differed from the serial ones.
    return all_same ? 0 : 1;
}
