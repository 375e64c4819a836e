// Times series_fft followed by series_ifft at the lengths given on the command line; prints one
// line per length: M and the best time of one forward + inverse pair in microseconds.
#include "core/normal_form/complex_fft.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

int main(int argc, char** argv) {
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    double sink = 0.0;
    for (int a = 1; a < argc; ++a) {
        const std::size_t m = std::strtoull(argv[a], nullptr, 10);
        std::vector<std::complex<double>> x(m);
        for (auto& v : x) v = {u(rng), u(rng)};
        const int reps = std::max<int>(1, static_cast<int>(2'000'000 / (m + 1)));
        double best = 1e300;
        for (int round = 0; round < 7; ++round) {
            const auto t0 = std::chrono::steady_clock::now();
            for (int r = 0; r < reps; ++r) {
                const auto back = orvik::series_ifft(orvik::series_fft(x));
                sink += back[0].real();
            }
            const auto t1 = std::chrono::steady_clock::now();
            best = std::min(best, std::chrono::duration<double, std::micro>(t1 - t0).count() / reps);
        }
        std::printf("%zu %.3f\n", m, best);
    }
    return sink == 12345.678 ? 1 : 0;
}
