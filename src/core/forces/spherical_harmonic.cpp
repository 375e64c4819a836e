#include "core/forces/spherical_harmonic.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvik::forces {

namespace {

using u128 = unsigned __int128;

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

}  // namespace

std::string CoefficientCount::text() const {
    if (!carry) return decimal(low);
    // Only 2^128 itself carries: both counts are at most (2^64)^2.
    return "340282366920938463463374607431768211456";
}

CoefficientCount coefficients_needed(std::uint64_t degree, std::uint64_t order) {
    const u128 rows = static_cast<u128>(degree) * (static_cast<u128>(degree) + 1);  // at most 2^128 - 2^64
    const u128 last = static_cast<u128>(std::min(degree, order)) + 1;             // at most 2^64
    const u128 sum = rows + last;
    return {sum, sum < rows};
}

CoefficientCount complete_count(std::uint64_t degree) {
    const u128 side = static_cast<u128>(degree) + 1;
    if (side >> 64) return {0, true};  // (2^64)^2
    return {side * side, false};
}

std::shared_ptr<const LegendreRecursion> legendre_recursion(std::uint64_t degree, std::uint64_t order) {
    auto rec = std::make_shared<LegendreRecursion>();
    rec->degree = degree;
    rec->order = order;
    const std::uint64_t top = std::min(degree, std::min(degree, order) + 1);  // highest order computed
    const std::uint64_t w = rec->width = top + 1;
    const std::size_t size = static_cast<std::size_t>((degree + 1) * w);
    rec->a.assign(size, 0.0);
    rec->b.assign(size, 0.0);
    rec->up.assign(size, 0.0);
    rec->down.assign(size, 0.0);
    rec->next_t.assign(w, 0.0);
    rec->next_u.assign(w, 0.0);
    for (std::uint64_t m = 0; m < w; ++m) {
        rec->next_t[m] = std::sqrt(real(2 * m + 3));
        rec->next_u[m] = std::sqrt(real(2 * m + 3) / real(2 * m + 2));
    }
    for (std::uint64_t n = 0; n <= degree; ++n) {
        const double N = real(n);
        const std::size_t row = static_cast<std::size_t>(n * w);
        if (n >= 2) {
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
            rec->up[row + m] = std::sqrt((m == 1 ? 2.0 : 1.0) * (N + M) * (N - M + 1));
            rec->down[row + m] = std::sqrt((N + M + 1) * (N - M));
        }
    }
    return rec;
}

Vec3 spherical_harmonic_acceleration(const Vec3& r, std::span<const double> C, std::span<const double> S, double mu,
                                     double radius, const LegendreRecursion& rec,
                                     const CoefficientOverlay* overlay) {
    const double x = r[0], y = r[1], z = r[2];
    const double r2 = x * x + y * y + z * z;
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    if (r2 == 0.0) return {nan, nan, nan};
    const double lambda = std::atan2(y, x);
    const double rn = std::sqrt(r2);
    const double t = z / rn;
    const double u = std::sqrt(std::max(1.0 - t * t, 0.0));

    const std::uint64_t degree = rec.degree, top_order = std::min(degree, rec.order), w = rec.width;
    const std::size_t stride = static_cast<std::size_t>(degree + 1);

    // Three rolling rows of P (degrees n, n - 1, n - 2) and the cos/sin of m lambda, per thread.
    thread_local std::vector<double> rows, cos_m, sin_m;
    if (rows.size() < 3 * w) rows.resize(3 * w);
    if (cos_m.size() < top_order + 1) {
        cos_m.resize(top_order + 1);
        sin_m.resize(top_order + 1);
    }
    for (std::uint64_t m = 0; m <= top_order; ++m) {
        cos_m[m] = std::cos(real(m) * lambda);
        sin_m[m] = std::sin(real(m) * lambda);
    }

    const double sqrt3 = std::sqrt(3.0);
    const double ratio = radius / rn;
    double sum_r = 0.0, sum_phi = 0.0, sum_lambda = 0.0;
    for (std::uint64_t n = 0; n <= degree; ++n) {
        double* cur = rows.data() + (n % 3) * w;
        const double* p1 = rows.data() + ((n + 2) % 3) * w;  // degree n - 1
        const double* p2 = rows.data() + ((n + 1) % 3) * w;  // degree n - 2
        const std::uint64_t top = std::min(n, w - 1);
        const std::size_t row = static_cast<std::size_t>(n * w);
        if (n == 0) {
            cur[0] = 1.0;
        } else if (n == 1) {
            cur[0] = sqrt3 * t;
            cur[1] = -sqrt3 * u;
        } else {
            const std::uint64_t general = std::min(n - 2, top);
            for (std::uint64_t m = 0; m <= general; ++m)
                cur[m] = rec.a[row + m] * t * p1[m] - rec.b[row + m] * p2[m];
            if (n - 1 <= top) cur[n - 1] = rec.next_t[n - 1] * t * p1[n - 1];
            if (n <= top) cur[n] = rec.next_u[n - 1] * (-u) * p1[n - 1];
        }

        const std::uint64_t last = std::min(n, top_order);
        const bool overlaid = overlay != nullptr && n <= 4;
        const double* c_row = overlaid ? overlay->C.data() + 5 * n : C.data() + n * stride;
        const double* s_row = overlaid ? overlay->S.data() + 5 * n : S.data() + n * stride;
        const double wn = std::pow(ratio, real(n));
        const double n1 = real(n + 1);
        for (std::uint64_t m = 0; m <= last; ++m) {
            const double c = c_row[m], s = s_row[m];
            if (c == 0.0 && s == 0.0) continue;
            double dp;
            if (m == 0) dp = n == 0 ? 0.0 : -rec.up[row] * cur[1];
            else dp = 0.5 * (rec.up[row + m] * cur[m - 1] - (m < n ? rec.down[row + m] * cur[m + 1] : 0.0));
            const double q = c * cos_m[m] + s * sin_m[m];
            const double p = s * cos_m[m] - c * sin_m[m];
            sum_r += q * cur[m] * n1 * wn;
            sum_phi += q * dp * wn;
            sum_lambda += p * real(m) * wn * cur[m];
        }
    }

    const double a_r = -(mu / r2) * sum_r;
    const double a_phi = (mu / r2) * sum_phi;
    const double a_lambda = mu * sum_lambda / (r2 * u);
    const double cl = std::cos(lambda), sl = std::sin(lambda);
    const double c = a_r * u - a_phi * t;
    return {c * cl - a_lambda * sl, c * sl + a_lambda * cl, u * a_phi + t * a_r};
}

}  // namespace orvik::forces
