// IAS15 on a Kepler orbit and on Sun-Jupiter-Saturn: steps, right-hand-side evaluations,
// energy error and time per period. Build and run from the repository root:
//   g++ -std=c++23 -O3 -ffp-contract=off -fno-math-errno -Isrc bench/ias15/bench_ias15.cpp
//       src/core/ode/ias15_constants.cpp src/core/support/format.cpp -o /tmp/bench_ias15
//   /tmp/bench_ias15
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <span>
#include <vector>

#include "core/ode/ias15.hpp"

using namespace orvik;

struct Figures {
    std::size_t steps, rejected, evals;
    double energy_error, seconds;
    double position_error = NAN;  // at the last stop, against the reference
};

// Steps through `stops`, reading the relative energy error at each.
template <std::size_t N, class F, class Energy>
Figures integrate(F& rhs, std::span<double, N> y, double t1, double tol, const std::vector<double>& stops,
                  Energy energy) {
    Ias15Integrator<N> ias(y.size(), 0.0, t1, tol);
    double e0 = energy(), worst = 0.0, t = 0.0;
    auto start = std::chrono::steady_clock::now();
    for (double stop : stops) {
        while (t != stop) {
            auto r = ias.step(rhs, t, y, stop);
            if (!r) {
                std::printf("failed: %s\n", r.error().c_str());
                return {};
            }
        }
        worst = std::max(worst, std::abs(energy() / e0 - 1.0));
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {ias.n_steps(), ias.n_rejected(), rhs.evals, worst, seconds};
}

struct Kepler {
    std::size_t evals = 0;
    void operator()(double, std::span<const double, 6> z, std::span<double, 6> f) {
        ++evals;
        double r2 = z[0] * z[0] + z[1] * z[1] + z[2] * z[2];
        double k = -1.0 / (r2 * std::sqrt(r2));
        for (int i = 0; i < 3; ++i) f[i + 3] = k * z[i];
    }
};

// Heliocentric Jupiter (the second-order block) and Saturn (first-order rows 6..11); AU, yr.
struct SunJupiterSaturn {
    static constexpr double G = 4.0 * std::numbers::pi * std::numbers::pi, m_j = 9.547919e-4, m_s = 2.858860e-4;
    std::size_t evals = 0;

    void operator()(double, std::span<const double, 12> z, std::span<double, 12> f) {
        ++evals;
        const double* rj = &z[0];
        const double* rs = &z[6];
        double d[3] = {rs[0] - rj[0], rs[1] - rj[1], rs[2] - rj[2]};
        // q·√q, as REBOUND writes it: pow(q, 1.5) would cost several times the rest of the field.
        double qj = rj[0] * rj[0] + rj[1] * rj[1] + rj[2] * rj[2];
        double qs = rs[0] * rs[0] + rs[1] * rs[1] + rs[2] * rs[2];
        double qd = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        double rj3 = qj * std::sqrt(qj), rs3 = qs * std::sqrt(qs), d3 = qd * std::sqrt(qd);
        for (int i = 0; i < 3; ++i) {
            f[3 + i] = -G * (1.0 + m_j) * rj[i] / rj3 + G * m_s * (d[i] / d3 - rs[i] / rs3);
            f[6 + i] = z[9 + i];
            f[9 + i] = -G * (1.0 + m_s) * rs[i] / rs3 + G * m_j * (-d[i] / d3 - rj[i] / rj3);
        }
    }

    static double energy(const std::array<double, 12>& y) {
        const double m[3] = {1.0, m_j, m_s}, total = 1.0 + m_j + m_s;
        double v[3][3], kinetic = 0.0;
        for (int i = 0; i < 3; ++i) {
            v[0][i] = -(m_j * y[3 + i] + m_s * y[9 + i]) / total;
            v[1][i] = y[3 + i] + v[0][i];
            v[2][i] = y[9 + i] + v[0][i];
        }
        for (int b = 0; b < 3; ++b) kinetic += 0.5 * m[b] * (v[b][0] * v[b][0] + v[b][1] * v[b][1] + v[b][2] * v[b][2]);
        double rj = std::hypot(y[0], y[1], y[2]), rs = std::hypot(y[6], y[7], y[8]);
        double djs = std::hypot(y[6] - y[0], y[7] - y[1], y[8] - y[2]);
        return kinetic - G * (m_j / rj + m_s / rs + m_j * m_s / djs);
    }
};

// |r − r_exact| of a GM = 1, a = 1 orbit started at pericentre, at time t.
double kepler_position_error(double e, double t, std::span<const double, 6> y) {
    const long double pi2 = 6.283185307179586476925286766559L, le = e;
    const long double m = std::fmod(static_cast<long double>(t), pi2);
    long double E = m + le * std::sin(m);
    for (int k = 0; k < 60; ++k) E = E - (E - le * std::sin(E) - m) / (1.0L - le * std::cos(E));
    const long double x = std::cos(E) - le, yy = std::sqrt(1.0L - le * le) * std::sin(E);
    return static_cast<double>(std::hypot(static_cast<long double>(y[0]) - x, static_cast<long double>(y[1]) - yy,
                                          static_cast<long double>(y[2])));
}

void report(const char* name, double tol, double periods, const Figures& f) {
    std::printf("%-22s tol %-7.0e steps/period %7.1f  rejected %5zu  evals/period %8.1f  evals/step %5.2f  "
                "|dE/E| %.1e  |dr| %.1e  us/period %8.2f\n",
                name, tol, f.steps / periods, f.rejected, f.evals / periods, double(f.evals) / f.steps,
                f.energy_error, f.position_error, 1e6 * f.seconds / periods);
}

int main() {
    const double two_pi = 2.0 * std::numbers::pi;
    for (double e : {0.5, 0.9}) {
        for (double tol : {1e-6, 1e-7, 1e-8, 1e-9, 1e-12, 1e-15}) {
            const int periods = 1000;
            std::array<double, 6> y = {1.0 - e, 0.0, 0.0, 0.0, std::sqrt((1.0 + e) / (1.0 - e)), 0.0};
            std::vector<double> stops;  // apocentres, where the energy's two terms do not cancel
            for (int k = 0; k < periods; ++k) stops.push_back((k + 0.5) * two_pi);
            Kepler rhs;
            auto energy = [&] { return 0.5 * (y[3] * y[3] + y[4] * y[4]) - 1.0 / std::hypot(y[0], y[1]); };
            Figures f = integrate<6>(rhs, y, stops.back(), tol, stops, energy);
            // The last stop is an apocentre: (−(1 + e), 0, 0) up to the rounding of its time,
            // taken into account by solving Kepler's equation in long double at that very time.
            f.position_error = kepler_position_error(e, stops.back(), y);
            char name[32];
            std::snprintf(name, sizeof name, "Kepler e=%.1f", e);
            report(name, tol, periods, f);
        }
    }
    for (double tol : {1e-9, 1e-12, 1e-15}) {
        std::array<double, 12> y = {3.9966344561445886, 2.9483387099846006, -0.10176048855961503,
                                    -1.6706834297035775, 2.349984586167046, 0.027665921001479764,
                                    6.427821319981242,  6.552446108934869,  -0.36962940995262444,
                                    -1.5675839544213377, 1.42333784124404,  0.037466936364487065};
        const double jupiter_period = 11.862, years = 10000.0;
        std::vector<double> stops;
        for (int k = 1; k <= 100; ++k) stops.push_back(years * k / 100);
        SunJupiterSaturn rhs;
        Figures f = integrate<12>(rhs, y, years, tol, stops, [&] { return SunJupiterSaturn::energy(y); });
        report("Sun-Jupiter-Saturn", tol, years / jupiter_period, f);
    }
}
