/*
 * Computes the acceleration of a spherical-harmonic gravity field. legendre_recursion precomputes
 * the square-root factors once. evaluate then walks the degrees upward: it builds each Legendre
 * row from the two before it, then its latitude derivative, then the radial, latitude and
 * longitude sums, and finally rotates these into Cartesian axes. The count helpers give in 128-bit
 * arithmetic the exact number of coefficients that a degree and order read. The public entry picks
 * the AVX2 or the baseline compilation from a flag set once.
 */
#include "core/forces/spherical_harmonic.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvik::forces {

namespace {

using u128 = unsigned __int128;

// Digits come out least significant first and are reversed at the end; the do-while makes 0 give
// "0". Example: 305 pushes 5, 0, 3.
std::string decimal(u128 value) {
    std::string digits;
    do {
        digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    std::reverse(digits.begin(), digits.end());
    return digits;
}

double real(std::uint64_t n) { return static_cast<double>(n); }

// The three addends of orders 0 ... count - 1 of one degree, each in the order of its sum's
// formula: the vectorised part of a row.
void row_addends(std::size_t count, const double* __restrict c_row, const double* __restrict s_row,
                 const double* __restrict cm, const double* __restrict sm, const double* __restrict pc,
                 const double* __restrict dp, const double* __restrict orders, double n1, double wn,
                 double* __restrict ar, double* __restrict aphi, double* __restrict alam) {
    // q is the coefficient pair rotated by m lambda, and p is its lambda derivative divided by m.
    // wn carries (radius/r)^n. The restrict qualifiers require that no output overlaps an input.
    for (std::size_t m = 0; m < count; ++m) {
        const double c = c_row[m], s = s_row[m];
        const double q = c * cm[m] + s * sm[m];
        const double p = s * cm[m] - c * sm[m];
        ar[m] = q * pc[m] * n1 * wn;
        aphi[m] = q * dp[m] * wn;
        alam[m] = p * orders[m] * wn * pc[m];
    }
}

}  // namespace

std::string CoefficientCount::text() const {
    if (!carry) return decimal(low);
    // Only 2^128 itself carries: both counts are at most (2^64)^2.
    return "340282366920938463463374607431768211456";
}

CoefficientCount coefficients_needed(std::uint64_t degree, std::uint64_t order) {
    // Rows 0 to degree - 1 take degree + 1 entries each, and the last row takes orders 0 to
    // min(degree, order). Degree 2, order 1 gives 6 + 2 = 8, where C21 sits at index 7.
    const u128 rows = static_cast<u128>(degree) * (static_cast<u128>(degree) + 1);  // at most 2^128 - 2^64
    const u128 last = static_cast<u128>(std::min(degree, order)) + 1;             // at most 2^64
    const u128 sum = rows + last;
    // The sum wraps only on reaching exactly 2^128, and the wrapped value is then below rows.
    return {sum, sum < rows};
}

CoefficientCount complete_count(std::uint64_t degree) {
    const u128 side = static_cast<u128>(degree) + 1;
    // side needs more than 64 bits only for degree 2^64 - 1, whose square 2^128 is returned as a
    // carry with low 0.
    if (side >> 64) return {0, true};  // (2^64)^2
    return {side * side, false};
}

std::shared_ptr<const LegendreRecursion> legendre_recursion(std::uint64_t degree, std::uint64_t order) {
    auto rec = std::make_shared<LegendreRecursion>();
    rec->degree = degree;
    rec->order = order;
    // One order past the highest order summed, because dP(n,m) reads P(n,m+1). Degree 10 with
    // order 3 gives top 4 and width 5.
    const std::uint64_t top = std::min(degree, std::min(degree, order) + 1);  // highest order computed
    const std::uint64_t w = rec->width = top + 1;
    const std::size_t size = static_cast<std::size_t>((degree + 1) * w);
    // The tables are zero-filled, so entries never written read as 0. These are a and b for n < 2
    // or m > n - 2, and down at m = 0.
    rec->a.assign(size, 0.0);
    rec->b.assign(size, 0.0);
    rec->up.assign(size, 0.0);
    rec->down.assign(size, 0.0);
    rec->next_t.assign(w, 0.0);
    rec->next_u.assign(w, 0.0);
    rec->orders.resize(w);
    for (std::uint64_t m = 0; m < w; ++m) {
        // The rows that the three-term recursion cannot give: next_t steps P(m,m) to P(m+1,m), and
        // next_u steps P(m,m) to P(m+1,m+1).
        rec->next_t[m] = std::sqrt(real(2 * m + 3));
        rec->next_u[m] = std::sqrt(real(2 * m + 3) / real(2 * m + 2));
        rec->orders[m] = real(m);
    }
    for (std::uint64_t n = 0; n <= degree; ++n) {
        const double N = real(n);
        const std::size_t row = static_cast<std::size_t>(n * w);
        if (n >= 2) {
            // Order 0 is handled here only because the order loop starts at 1; it uses the general
            // formula with M = 0. For n = 2 this gives a = sqrt(15)/2.
            rec->a[row] = std::sqrt((2 * N - 1) * (2 * N + 1) / (N * N));
            rec->b[row] = std::sqrt((N - 1) * (2 * N + 1) * (N - 1) / (N * N * (2 * N - 3)));
        }
        rec->up[row] = std::sqrt(N * (N + 1) / 2);
        for (std::uint64_t m = 1; m <= std::min(n, top); ++m) {
            const double M = real(m);
            if (m + 2 <= n) {
                rec->a[row + m] = std::sqrt((2 * N - 1) * (2 * N + 1) / ((N + M) * (N - M)));
                rec->b[row + m] =
                    std::sqrt((N - M - 1) * (N + M - 1) * (2 * N + 1) / ((2 * N - 3) * (N + M) * (N - M)));
            }
            // Order 1 gets the extra factor 2 because order 0 is normalised differently from the
            // higher orders.
            rec->up[row + m] = std::sqrt((m == 1 ? 2.0 : 1.0) * (N + M) * (N - M + 1));
            rec->down[row + m] = std::sqrt((N + M + 1) * (N - M));
        }
    }
    return rec;
}

namespace {

Vec3 evaluate(const Vec3& r, std::span<const double> C, std::span<const double> S, double mu, double radius,
              const LegendreRecursion& rec, const CoefficientOverlay* overlay) {
    const double x = r[0], y = r[1], z = r[2];
    const double r2 = x * x + y * y + z * z;
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    if (r2 == 0.0) return {nan, nan, nan};
    const double lambda = std::atan2(y, x);
    const double rn = std::sqrt(r2);
    // t is the sine of latitude and u its cosine; the max keeps u real when 1 - t^2 rounds below
    // zero.
    const double t = z / rn;
    const double u = std::sqrt(std::max(1.0 - t * t, 0.0));

    const std::uint64_t degree = rec.degree, top_order = std::min(degree, rec.order), w = rec.width;
    const std::size_t stride = static_cast<std::size_t>(degree + 1);

    // Per thread: three rolling rows of P (degrees n, n - 1, n - 2), the cos/sin of m lambda and
    // the three addends of a row. Grown only, so an evaluation allocates nothing once the thread
    // has met the degree.
    thread_local std::vector<double> rows, cos_m, sin_m, dp_row, add_r, add_phi, add_lambda;
    if (rows.size() < 3 * w) rows.resize(3 * w);
    // cos_m's size stands for all five order-indexed buffers, since they are resized together.
    if (cos_m.size() < top_order + 1) {
        for (auto* v : {&cos_m, &sin_m, &add_r, &add_phi, &add_lambda}) v->resize(top_order + 1);
    }
    if (dp_row.size() < w) dp_row.resize(w);
    for (std::uint64_t m = 0; m <= top_order; ++m) {
        cos_m[m] = std::cos(real(m) * lambda);
        sin_m[m] = std::sin(real(m) * lambda);
    }

    const double sqrt3 = std::sqrt(3.0);
    const double ratio = radius / rn;
    double wn = 1.0;  // (radius / r)^n
    double sum_r = 0.0, sum_phi = 0.0, sum_lambda = 0.0;
    for (std::uint64_t n = 0; n <= degree; ++n, wn *= ratio) {
        // Row n sits in slot n % 3, and slots (n + 2) % 3 and (n + 1) % 3 hold degrees n - 1 and n
        // - 2. Those slots are stale for n < 2 but are not read.
        double* cur = rows.data() + (n % 3) * w;
        const double* p1 = rows.data() + ((n + 2) % 3) * w;  // degree n - 1
        const double* p2 = rows.data() + ((n + 1) % 3) * w;  // degree n - 2
        const std::uint64_t top = std::min(n, w - 1);
        const std::size_t row = static_cast<std::size_t>(n * w);
        const double* a = rec.a.data() + row;
        const double* b = rec.b.data() + row;
        if (n == 0) {
            cur[0] = 1.0;
        } else if (n == 1) {
            cur[0] = sqrt3 * t;
            cur[1] = -sqrt3 * u;
        } else {
            // For n = 2 with top 2, cur[0] comes from the recursion, cur[1] from next_t[1] and
            // cur[2] from next_u[1].
            const std::uint64_t general = std::min(n - 2, top);
            for (std::uint64_t m = 0; m <= general; ++m) cur[m] = a[m] * t * p1[m] - b[m] * p2[m];
            if (n - 1 <= top) cur[n - 1] = rec.next_t[n - 1] * t * p1[n - 1];
            if (n <= top) cur[n] = rec.next_u[n - 1] * (-u) * p1[n - 1];
        }

        // dP of the row, then the addends of its pairs: two passes the compiler vectorises.
        const std::uint64_t last = std::min(n, top_order);
        // Degrees up to 4 read the overlay with row stride 5; higher degrees read the field's
        // arrays with stride degree + 1.
        const bool overlaid = overlay != nullptr && n <= 4;
        const double* c_row = overlaid ? overlay->C.data() + 5 * n : C.data() + n * stride;
        const double* s_row = overlaid ? overlay->S.data() + 5 * n : S.data() + n * stride;
        const double* up = rec.up.data() + row;
        const double* down = rec.down.data() + row;
        const double* pc = cur;
        double* dp = dp_row.data();
        // P(n,1) is stored for every n >= 1, because the width is at least 2 once the degree is at
        // least 1.
        dp[0] = n == 0 ? 0.0 : -up[0] * pc[1];
        // Thanks to the extra stored order, inner reaches last whenever last < n.
        const std::uint64_t inner = n == 0 ? 0 : std::min(last, n - 1);  // orders with a right neighbour
        for (std::uint64_t m = 1; m <= inner; ++m) dp[m] = 0.5 * (up[m] * pc[m - 1] - down[m] * pc[m + 1]);
        if (last == n && n > 0) dp[n] = 0.5 * (up[n] * pc[n - 1] - 0.0);  // P(n, n+1) is 0
        const double n1 = real(n + 1);
        row_addends(last + 1, c_row, s_row, cos_m.data(), sin_m.data(), pc, dp, rec.orders.data(), n1, wn,
                    add_r.data(), add_phi.data(), add_lambda.data());
        for (std::uint64_t m = 0; m <= last; ++m) {
            // Pairs that are both exactly zero are skipped after their addends are computed, so
            // they add nothing even where an addend is NaN.
            if (c_row[m] == 0.0 && s_row[m] == 0.0) continue;  // a NaN coefficient is summed
            sum_r += add_r[m];
            sum_phi += add_phi[m];
            sum_lambda += add_lambda[m];
        }
    }

    const double a_r = -(mu / r2) * sum_r;
    const double a_phi = (mu / r2) * sum_phi;
    const double a_lambda = mu * sum_lambda / (r2 * u);
    const double cl = std::cos(lambda), sl = std::sin(lambda);
    // c is the meridian component in the equatorial plane. c and a_lambda are rotated by lambda
    // into x and y, and z takes the vertical parts.
    const double c = a_r * u - a_phi * t;
    return {c * cl - a_lambda * sl, c * sl + a_lambda * cl, u * a_phi + t * a_r};
}

// One body, two compilations: flatten inlines the whole evaluation into each entry, so that the
// vectorised row passes use the wider registers where the processor has them. The elementwise
// passes give the same bits at any width, and the sums run in the one order either way.
[[gnu::flatten]] Vec3 on_baseline(const Vec3& r, std::span<const double> C, std::span<const double> S, double mu,
                                  double radius, const LegendreRecursion& rec, const CoefficientOverlay* overlay) {
    return evaluate(r, C, S, mu, radius, rec, overlay);
}

[[gnu::flatten, gnu::target("avx2")]] Vec3 on_avx2(const Vec3& r, std::span<const double> C,
                                                   std::span<const double> S, double mu, double radius,
                                                   const LegendreRecursion& rec, const CoefficientOverlay* overlay) {
    return evaluate(r, C, S, mu, radius, rec, overlay);
}

const bool HAS_AVX2 = [] {
    // __builtin_cpu_init must run before __builtin_cpu_supports when called during static
    // initialisation, as here.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

}  // namespace

Vec3 spherical_harmonic_acceleration(const Vec3& r, std::span<const double> C, std::span<const double> S, double mu,
                                     double radius, const LegendreRecursion& rec,
                                     const CoefficientOverlay* overlay) {
    // Both branches run the same evaluation, so the flag changes only the instructions used.
    return HAS_AVX2 ? on_avx2(r, C, S, mu, radius, rec, overlay) : on_baseline(r, C, S, mu, radius, rec, overlay);
}

}  // namespace orvik::forces
