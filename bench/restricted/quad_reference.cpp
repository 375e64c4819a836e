// The reference end states of bench_peers.py: the CR3BP (optionally with its state transition
// matrix) integrated in quadruple precision (113-bit significand) by Boost.Odeint's
// Runge-Kutta-Fehlberg 7(8) at a tolerance far below any double-precision run. It shares no code
// with our core or scipy, and differs from the double odeint runs in arithmetic and tolerance.
// The inputs are doubles taken as exact, so it solves the very problem the double runs solve.
//   quad_reference <stm 0|1> <mu> <t1> <x y z vx vy vz> <tol>...
// One line per tolerance: "tol accepted_steps" and the 6 or 42 end components (22 digits).
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/multiprecision/float128.hpp>
#include <boost/numeric/odeint/integrate/integrate_adaptive.hpp>
#include <boost/numeric/odeint/stepper/generation.hpp>
#include <boost/numeric/odeint/stepper/runge_kutta_fehlberg78.hpp>

using quad = boost::multiprecision::float128;

// The number type declares itself as its value_type, which sends odeint's search for the scalar
// of a state into an endless descent: end it at the number.
template <>
struct boost::numeric::odeint::detail::extract_value_type<quad, void> {
    using type = quad;
};

namespace {

namespace odeint = boost::numeric::odeint;

template <std::size_t N>
struct Cr3bp {
    quad mu;
    void operator()(const std::array<quad, N>& s, std::array<quad, N>& ds, quad) const {
        const quad x = s[0], y = s[1], z = s[2], m1 = 1 - mu;
        const quad dx1 = x + mu, dx2 = x - 1 + mu;
        const quad r1 = sqrt(dx1 * dx1 + y * y + z * z), r2 = sqrt(dx2 * dx2 + y * y + z * z);
        const quad k1 = m1 / (r1 * r1 * r1), k2 = mu / (r2 * r2 * r2);
        ds[0] = s[3];
        ds[1] = s[4];
        ds[2] = s[5];
        ds[3] = x + 2 * s[4] - k1 * dx1 - k2 * dx2;
        ds[4] = y - 2 * s[3] - (k1 + k2) * y;
        ds[5] = -(k1 + k2) * z;
        if constexpr (N == 42) {
            // Φ' = [0 I; U C]·Φ, U the Hessian of the effective potential.
            const quad q1 = 3 * k1 / (r1 * r1), q2 = 3 * k2 / (r2 * r2);
            const quad d1[3] = {dx1, y, z}, d2[3] = {dx2, y, z};
            quad u[3][3];
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    u[i][j] = (i == j ? (i < 2 ? 1 : 0) - k1 - k2 : 0) + q1 * d1[i] * d1[j] + q2 * d2[i] * d2[j];
            for (int j = 0; j < 6; ++j) {
                auto phi = [&](int i) { return s[6 + 6 * i + j]; };
                for (int i = 0; i < 3; ++i) ds[6 + 6 * i + j] = phi(i + 3);
                for (int i = 0; i < 3; ++i)
                    ds[6 + 6 * (i + 3) + j] = u[i][0] * phi(0) + u[i][1] * phi(1) + u[i][2] * phi(2);
                ds[6 + 6 * 3 + j] += 2 * phi(4);
                ds[6 + 6 * 4 + j] -= 2 * phi(3);
            }
        }
    }
};

template <std::size_t N>
void run(char** argv, int first_tol, int argc) {
    const quad mu = std::strtod(argv[2], nullptr), t1 = std::strtod(argv[3], nullptr);
    for (int a = first_tol; a < argc; ++a) {
        const quad tol = std::strtod(argv[a], nullptr);
        std::array<quad, N> s{};
        for (int l = 0; l < 6; ++l) s[l] = std::strtod(argv[4 + l], nullptr);
        if constexpr (N == 42)
            for (int i = 0; i < 6; ++i) s[6 + 7 * i] = 1;
        auto stepper = odeint::make_controlled<odeint::runge_kutta_fehlberg78<std::array<quad, N>, quad>>(tol, tol);
        std::size_t steps = odeint::integrate_adaptive(stepper, Cr3bp<N>{mu}, s, quad(0), t1, quad(1e-3));
        std::printf("%s %zu", argv[a], steps);
        for (const quad& v : s) std::printf(" %s", v.str(22, std::ios_base::scientific).c_str());
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 11) {
        std::fprintf(stderr, "usage: quad_reference <stm 0|1> <mu> <t1> <x y z vx vy vz> <tol>...\n");
        return 2;
    }
    if (std::string(argv[1]) == "1")
        run<42>(argv, 10, argc);
    else
        run<6>(argv, 10, argc);
}
