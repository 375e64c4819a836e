// The three embedded pairs, each coefficient the double of its published value.
#include "core/ode/butcher.hpp"
#include "core/ode/butcher_coefficients.hpp"

namespace orvik {

using namespace rk_coefficients;

namespace {

// Views of the rows of a strictly lower-triangular matrix stored row after row.
template <std::size_t S, std::size_t F>
constexpr std::array<std::span<const double>, S> triangular_rows(const double (&flat)[F]) {
    static_assert(F == S * (S - 1) / 2);
    std::array<std::span<const double>, S> rows{};
    for (std::size_t i = 0, offset = 0; i < S; offset += i, ++i) rows[i] = std::span<const double>(flat + offset, i);
    return rows;
}

// All four arrays of a table have `stages` entries, checked at compile time.
template <std::size_t S>
constexpr ButcherTable make_table(const double (&c)[S], const std::array<std::span<const double>, S>& a,
                                  const double (&b)[S], const double (&b_hat)[S], std::size_t order,
                                  std::size_t embedded_order) {
    return {c, a, b, b_hat, S, order, embedded_order};
}

constexpr auto PD45_ROWS = triangular_rows<7>(PD45_A);
constexpr auto PD78_ROWS = triangular_rows<13>(PD78_A);
constexpr auto RK89_ROWS = triangular_rows<16>(RK89_A);

}  // namespace

constexpr ButcherTable PD45_TABLE = make_table(PD45_C, PD45_ROWS, PD45_B, PD45_B_HAT, 5, 4);
constexpr ButcherTable PD78_TABLE = make_table(PD78_C, PD78_ROWS, PD78_B, PD78_B_HAT, 8, 7);
constexpr ButcherTable RK89_TABLE = make_table(RK89_C, RK89_ROWS, RK89_B, RK89_B_HAT, 9, 8);

}  // namespace orvik
