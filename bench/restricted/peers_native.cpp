// Our CR3BP propagation core and Boost.Odeint's Runge-Kutta-Fehlberg 7(8) with its adaptive
// controller, timed in one process over a sweep of tolerances (driven by bench_peers.py). Both
// run the core's right-hand side (cr3bp_rhs, or cr3bp_stm_rhs for the 42-state), so the figures
// compare integrators, not equations. Their runs alternate, round after round, so that a busy
// spell of the machine weighs on both alike; each keeps its best time over three passes.
//   peers_native <stm 0|1> <mu> <t1> <x y z vx vy vz> <tol>...
// Per tolerance two lines, "ours" and "odeint":
//   name tol attempts rejected rhs_calls seconds <6 or 42 end components>
// Our core controls the unscaled error norm of the 6-state against rtol; odeint its scaled
// maximum norm over all components with atol = rtol = tol.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include <boost/numeric/odeint/integrate/integrate_adaptive.hpp>
#include <boost/numeric/odeint/stepper/generation.hpp>
#include <boost/numeric/odeint/stepper/runge_kutta_fehlberg78.hpp>

#include "core/restricted/cr3bp_propagation.hpp"

namespace {

namespace odeint = boost::numeric::odeint;

constexpr std::size_t PD78_STAGES = 13, RKF78_STAGES = 13;  // neither reuses a stage across steps

struct Run {
    std::uint64_t attempts = 0, rejected = 0, rhs_calls = 0;
    std::array<double, 42> end{};
};

template <std::size_t N>
void cr3bp_derivative(double mu, const std::array<double, N>& s, std::array<double, N>& ds) {
    if constexpr (N == 6)
        orvik::cr3bp_rhs(mu, s, ds);
    else
        orvik::cr3bp_stm_rhs(mu, s, ds);
}

template <std::size_t N>
Run ours(double mu, double t1, const orvik::State6& y0, double tol) {
    const std::array<double, 1> t_eval{t1};
    orvik::LastRecord<N> last;
    orvik::Result<orvik::LoopCounts> counts;
    if constexpr (N == 6)
        counts = orvik::message_only(
            orvik::propagate_cr3bp(mu, 0.0, t1, t_eval, y0, tol, tol, std::nullopt, std::nullopt, last));
    else
        counts = orvik::propagate_cr3bp_stm(mu, 0.0, t1, t_eval, y0, tol, tol, std::nullopt, std::nullopt, last);
    if (!counts) {
        std::fprintf(stderr, "our propagation failed: %s\n", counts.error().c_str());
        std::exit(1);
    }
    Run r{counts->n_steps, counts->n_rejected, counts->n_steps * PD78_STAGES, {}};
    std::copy(last.y.begin(), last.y.end(), r.end.begin());
    return r;
}

// The system counts its calls only in the untimed run that reports them.
template <std::size_t N, bool Count>
struct OdeintSystem {
    double mu;
    std::uint64_t* calls;
    void operator()(const std::array<double, N>& s, std::array<double, N>& ds, double) const {
        if constexpr (Count) ++*calls;
        cr3bp_derivative<N>(mu, s, ds);
    }
};

template <std::size_t N, bool Count>
Run odeint_rkf78(double mu, double t1, const orvik::State6& y0, double tol) {
    std::array<double, N> s{};
    std::copy(y0.begin(), y0.end(), s.begin());
    if constexpr (N == 42)
        for (std::size_t i = 0; i < 6; ++i) s[6 + 7 * i] = 1.0;
    Run r;
    auto stepper = odeint::make_controlled<odeint::runge_kutta_fehlberg78<std::array<double, N>>>(tol, tol);
    const std::size_t accepted =
        odeint::integrate_adaptive(stepper, OdeintSystem<N, Count>{mu, &r.rhs_calls}, s, 0.0, t1, 1e-2);
    // A try evaluates the derivative at its start and 12 stages more, retries included.
    r.attempts = r.rhs_calls / RKF78_STAGES;
    r.rejected = r.attempts - accepted;
    std::copy(s.begin(), s.end(), r.end.begin());
    return r;
}

volatile double sink;  // keeps a timed run from being optimised away

template <class F>
double seconds(F&& f) {
    auto start = std::chrono::steady_clock::now();
    sink = f().end[0];
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void print(const char* name, const char* tol, const Run& r, double best, std::size_t n) {
    std::printf("%s %s %llu %llu %llu %.6e", name, tol, static_cast<unsigned long long>(r.attempts),
                static_cast<unsigned long long>(r.rejected), static_cast<unsigned long long>(r.rhs_calls), best);
    for (std::size_t l = 0; l < n; ++l) std::printf(" %.17g", r.end[l]);
    std::printf("\n");
}

template <std::size_t N>
void sweep(char** argv, int first_tol, int argc) {
    const double mu = std::strtod(argv[2], nullptr), t1 = std::strtod(argv[3], nullptr);
    orvik::State6 y0;
    for (std::size_t l = 0; l < 6; ++l) y0[l] = std::strtod(argv[4 + l], nullptr);
    std::vector<double> tols;
    for (int a = first_tol; a < argc; ++a) tols.push_back(std::strtod(argv[a], nullptr));
    std::vector<double> best_mine(tols.size(), INFINITY), best_theirs(tols.size(), INFINITY);
    // Three passes over the sweep: a busy spell of the machine spoils one pass of a tolerance.
    for (int pass = 0; pass < 3; ++pass)
        for (std::size_t i = 0; i < tols.size(); ++i) {
            double spent = 0.0;
            for (int round = 0; round < 5 || spent < 0.1; ++round) {
                const double s_mine = seconds([&] { return ours<N>(mu, t1, y0, tols[i]); });
                const double s_theirs = seconds([&] { return odeint_rkf78<N, false>(mu, t1, y0, tols[i]); });
                best_mine[i] = std::min(best_mine[i], s_mine);
                best_theirs[i] = std::min(best_theirs[i], s_theirs);
                spent += s_mine + s_theirs;
            }
        }
    for (std::size_t i = 0; i < tols.size(); ++i) {
        const char* tol = argv[first_tol + static_cast<int>(i)];
        print("ours", tol, ours<N>(mu, t1, y0, tols[i]), best_mine[i], N);
        print("odeint", tol, odeint_rkf78<N, true>(mu, t1, y0, tols[i]), best_theirs[i], N);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 11) {
        std::fprintf(stderr, "usage: peers_native <stm 0|1> <mu> <t1> <x y z vx vy vz> <tol>...\n");
        return 2;
    }
    if (std::string(argv[1]) == "1")
        sweep<42>(argv, 10, argc);
    else
        sweep<6>(argv, 10, argc);
}
