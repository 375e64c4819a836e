#include "core/normal_form/cr3bp_hamiltonian.hpp"

#include "core/support/format.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace orvik {

namespace {

constexpr double NEGLIGIBLE = 1e-15;

// Q_n = ρⁿ·P_n(x/ρ), homogeneous of degree n: the coefficient of x^a·y^b·z^c sits at (a, b) with
// c = n − a − b. An absent cell is no term.
class Homogeneous {
public:
    explicit Homogeneous(std::int64_t n)
        : n_(n), value_((n + 1) * (n + 1), 0.0), present_((n + 1) * (n + 1), false) {}

    std::int64_t degree() const { return n_; }
    bool has(std::int64_t a, std::int64_t b) const { return present_[cell(a, b)]; }
    double get(std::int64_t a, std::int64_t b) const { return value_[cell(a, b)]; }
    // A new entry starts at 0.
    double& entry(std::int64_t a, std::int64_t b) {
        present_[cell(a, b)] = true;
        return value_[cell(a, b)];
    }
    void drop_negligible() {
        for (std::size_t i = 0; i < value_.size(); ++i)
            if (present_[i] && !(std::fabs(value_[i]) > NEGLIGIBLE)) present_[i] = false;
    }
    // Every term in ascending (a, b, c) order.
    template <class F>
    void for_each(F&& term) const {
        for (std::int64_t a = 0; a <= n_; ++a)
            for (std::int64_t b = 0; a + b <= n_; ++b)
                if (has(a, b)) term(a, b, n_ - a - b, get(a, b));
    }

private:
    std::size_t cell(std::int64_t a, std::int64_t b) const { return static_cast<std::size_t>(a * (n_ + 1) + b); }

    std::int64_t n_;
    std::vector<double> value_;
    std::vector<bool> present_;
};

// Q_n = ((2n−1)/n)·x·Q_(n−1) − ((n−1)/n)·ρ²·Q_(n−2): the x pass first, then the ρ² pass over
// Q_(n−2) in ascending order, so that every entry takes its x², y², z² contributions in that
// order after the x one: the same sums in every run.
Homogeneous next_legendre(const Homogeneous& q1, const Homogeneous& q2) {
    const std::int64_t n = q1.degree() + 1;
    const double nd = static_cast<double>(n);
    const double x_factor = static_cast<double>(2 * n - 1) / nd;
    const double rho2_factor = 1.0 * (static_cast<double>(n - 1) / nd);
    Homogeneous q(n);
    q1.for_each([&](std::int64_t a, std::int64_t b, std::int64_t, double v) { q.entry(a + 1, b) += v * x_factor; });
    q2.for_each([&](std::int64_t a, std::int64_t b, std::int64_t, double v) {
        const double d = rho2_factor * v;
        q.entry(a + 2, b) -= d;
        q.entry(a, b + 2) -= d;
        q.entry(a, b) -= d;  // z²: c grows by 2 with a and b unchanged
    });
    q.drop_negligible();
    return q;
}

}  // namespace

Result<Cr3bpHamiltonian> build_cr3bp_hamiltonian(double mu, double gamma, double rho_e_ratio,
                                                 std::int64_t max_degree) {
    if (max_degree < 2) return fail(fill("max_degree 必须 ≥ 2，得到 {}", {std::to_string(max_degree)}));
    if (max_degree > CR3BP_EXPANSION_DEGREE_LIMIT)
        return fail(fill("max_degree 过大（上限 256），得到 {}", {std::to_string(max_degree)}));

    std::vector<std::pair<PowerKey, double>> h = {
        {{0, 0, 0, 2, 0, 0}, 0.5}, {{0, 0, 0, 0, 2, 0}, 0.5}, {{0, 0, 0, 0, 0, 2}, 0.5},
        {{0, 1, 0, 1, 0, 0}, 1.0}, {{1, 0, 0, 0, 1, 0}, -1.0},
    };
    const double gamma3 = (gamma * gamma) * gamma;
    const double one_minus_mu = 1.0 - mu;

    Homogeneous before(0), last(1);
    before.entry(0, 0) = 1.0;
    last.entry(1, 0) = 1.0;
    for (std::int64_t n = 2; n <= max_degree; ++n) {
        Homogeneous q = next_legendre(last, before);
        const double nd = static_cast<double>(n);
        // f_n = −c_n. Each potential power gets exactly this one contribution.
        const double f = (std::pow(-1.0, nd) / gamma3) * -(std::pow(rho_e_ratio, nd + 1.0) * one_minus_mu + mu);
        q.for_each([&](std::int64_t a, std::int64_t b, std::int64_t c, double v) {
            const double value = v * f;
            if (std::fabs(value) > NEGLIGIBLE) h.push_back({{a, b, c, 0, 0, 0}, value});
        });
        before = std::move(last);
        last = std::move(q);
    }

    std::sort(h.begin(), h.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    Cr3bpHamiltonian out;
    out.pows.reserve(h.size());
    out.coefs.reserve(h.size());
    for (const auto& [key, value] : h) {
        out.pows.push_back(key);
        out.coefs.push_back(value);
    }
    return out;
}

}  // namespace orvik
