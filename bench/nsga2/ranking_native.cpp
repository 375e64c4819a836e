// The native ranking alone (`pareto_fronts`, no crowding, no Python), timed on populations written
// by bench_sort.py: reads "n m" and n·m doubles (row-major) from each file given, prints one line
// "best_ms fronts" per file.
#include "core/nsga2/sort.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

int main(int argc, char** argv) {
    for (int a = 1; a < argc; ++a) {
        std::ifstream in(argv[a], std::ios::binary);
        std::size_t n = 0, m = 0;
        in.read(reinterpret_cast<char*>(&n), sizeof n).read(reinterpret_cast<char*>(&m), sizeof m);
        std::vector<double> values(n * m);
        in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(double)));
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", argv[a]);
            return 1;
        }
        double best = 1e300;
        std::int64_t fronts = 0;
        for (int run = 0; run < 21; ++run) {
            const auto t0 = std::chrono::steady_clock::now();
            const auto rank = orvik::pareto_fronts(values, m);
            const auto t1 = std::chrono::steady_clock::now();
            best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
            fronts = *std::max_element(rank.begin(), rank.end()) + 1;
        }
        std::printf("%.3f %lld\n", best, static_cast<long long>(fronts));
    }
}
