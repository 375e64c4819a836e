/*
 * Builds tidal corrections to the 5x5 coefficient tables. Step 1 sums degree-2 and degree-3 terms
 * for each perturbing body, scaled by Love numbers, with optional degree-4 terms driven by the
 * degree-2 tide. Step 2 sums fixed amplitude tables over arguments evaluated at an epoch. The pole
 * tide works from the pole offset. Each function returns a fresh TideCorrections whose untouched
 * entries stay zero.
 */
#include "core/forces/solid_tide.hpp"

#include <cmath>

namespace orvik::forces {

namespace {

// Every angle argument below is formed in degrees and is multiplied by this just before cos or
// sin.
constexpr double DEG = 0.017453292519943295;

}  // namespace

std::expected<TideCorrections, std::string_view> solid_tide_step1_corrections(
    std::span<const double> perturbers, std::span<const double> k_love,
    std::optional<std::span<const double>> k_plus, double mu_central, double r_central) {
    // The checks run in this order, so the first failure names the error. A zero body position is
    // caught only inside the loop; the bodies already summed are then dropped and only the error
    // is returned.
    if (k_love.size() != 25) return std::unexpected("k_love_flat must be length 25 (5x5)");
    if (k_plus && k_plus->size() != 5) return std::unexpected("k_plus_flat must be length 5");
    if (perturbers.size() % 4 != 0) return std::unexpected("perturbers_flat length must be multiple of 4");
    TideCorrections out;
    auto& dC = out.dC;
    auto& dS = out.dS;
    // Each body takes four values. An empty list passes every check and gives all-zero tables.
    for (std::size_t i = 0; i < perturbers.size(); i += 4) {
        const double x = perturbers[i], y = perturbers[i + 1], z = perturbers[i + 2], gm = perturbers[i + 3];
        const double rho2 = x * x + y * y + z * z;
        if (rho2 == 0.0) return std::unexpected("perturber position must be non-zero");
        const double phi = std::atan2(z, std::sqrt(x * x + y * y)), lambda = std::atan2(y, x);
        const double s = std::sin(phi), c = std::cos(phi);
        // g is the mass ratio and q is the radius over the distance. A degree-n term scales as g
        // q^(n+1), hence q^3 here and q^4 for degree 3.
        const double g = gm / mu_central, q = r_central / std::sqrt(rho2);
        // Order 0 gives cos 1 and sin 0, so every body adds zeros to dS[10] and dS[15].
        const double cos_m[4] = {std::cos(0.0), std::cos(lambda), std::cos(2.0 * lambda), std::cos(3.0 * lambda)};
        const double sin_m[4] = {std::sin(0.0), std::sin(lambda), std::sin(2.0 * lambda), std::sin(3.0 * lambda)};

        const double f2 = g * (q * q * q);
        const double sqrt15 = std::sqrt(15.0);
        const double p2[3] = {std::sqrt(5.0) * (1.5 * s * s - 0.5), sqrt15 * s * c, (sqrt15 / 2.0) * c * c};
        for (int m = 0; m < 3; ++m) {
            // Entry 5n + m, so 10 + m is degree 2, and the division by 5 is 2n + 1. k_love is read
            // at the coefficient's own index; for example, k_love[11] goes with C21.
            dC[10 + m] += (k_love[10 + m] / 5.0) * f2 * p2[m] * cos_m[m];
            dS[10 + m] += (k_love[10 + m] / 5.0) * f2 * p2[m] * sin_m[m];
            if (!k_plus) continue;
            // The degree-2 tide also feeds degree 4 (entries 20 + m) through k_plus, which is
            // indexed by order alone.
            dC[20 + m] += ((*k_plus)[m] / 5.0) * f2 * p2[m] * cos_m[m];
            dS[20 + m] += ((*k_plus)[m] / 5.0) * f2 * p2[m] * sin_m[m];
        }

        const double f3 = g * (q * q * q * q);
        const double p3[4] = {std::sqrt(7.0) * (2.5 * s * s * s - 1.5 * s),
                              std::sqrt(7.0 / 6.0) * c * (7.5 * s * s - 1.5), 5.123475382979799 * c * c * s,
                              2.091650066335189 * c * c * c};
        for (int m = 0; m < 4; ++m) {
            // Degree 3 goes to entries 15 + m and is divided by 2n + 1 = 7; it has no k_plus term.
            dC[15 + m] += (k_love[15 + m] / 7.0) * f3 * p3[m] * cos_m[m];
            dS[15 + m] += (k_love[15 + m] / 7.0) * f3 * p3[m] * sin_m[m];
        }
    }
    return out;
}

TideCorrections solid_tide_step2_corrections(double t) {
    // jd is offset away again, so T is t in Julian centuries: t = 0 gives T = 0.
    const double jd = t / 86400.0 + 2451545.0;
    const double T = (jd - 2451545.0) / 36525.0, T2 = T * T, T3 = T2 * T, T4 = T3 * T;
    // Each argument is a constant in degrees plus a polynomial in T given in arcseconds, divided
    // by 3600. None is reduced to one turn; cos and sin take it whole.
    const double l = 134.96340251 + (1717915923.2178 * T + 31.8792 * T2 + 0.051635 * T3 - 0.0002447 * T4) / 3600.0;
    const double lp = 357.52910918 + (129596581.0481 * T - 0.5532 * T2 + 0.000136 * T3 - 1.149e-5 * T4) / 3600.0;
    const double F = 93.27209062 + (1739527262.8478 * T - 12.7512 * T2 - 0.001037 * T3 + 4.17e-6 * T4) / 3600.0;
    const double D = 297.85019547 + (1602961601.209 * T - 6.3706 * T2 + 0.006593 * T3 - 3.169e-5 * T4) / 3600.0;
    const double Om = 125.04455501 + (-6962890.5431 * T + 7.4722 * T2 + 0.007702 * T3 - 5.939e-5 * T4) / 3600.0;
    const double theta = (67310.54841 + 3164400184.812866 * T + 0.093104 * T2 - 6.2e-6 * T3) / 240.0 + 180.0;
    auto nf = [&](const TideRow& row) { return row.l * l + row.lp * lp + row.F * F + row.D * D + row.Om * Om; };

    TideCorrections out;
    double c20 = 0.0;
    for (const TideRow& row : LONG_PERIOD_TIDES) {
        // Order-0 rows use the negated argument and accumulate into the C20 sum.
        const double a = -nf(row) * DEG;
        c20 += row.in_phase * std::cos(a) - row.out_of_phase * std::sin(a);
    }
    double c21 = 0.0, s21 = 0.0;
    for (const TideRow& row : DIURNAL_TIDES) {
        // Order-1 rows add theta to the negated argument and feed the C21 and S21 sums.
        const double a = (theta - nf(row)) * DEG;
        const double ca = std::cos(a), sa = std::sin(a);
        c21 += row.in_phase * sa + row.out_of_phase * ca;
        s21 += row.in_phase * ca - row.out_of_phase * sa;
    }
    const double a1 = (2.0 * theta - (l + 2.0 * F + 2.0 * Om)) * DEG;
    const double a2 = (2.0 * theta - (2.0 * F + 2.0 * Om)) * DEG;
    // The table amplitudes are in units of 1e-12, applied once here. Only entries 10, 11 and 12
    // are set.
    out.dC[10] = 1e-12 * c20;
    out.dC[11] = 1e-12 * c21;
    out.dS[11] = 1e-12 * s21;
    out.dC[12] = 1e-12 * (-0.3 * std::cos(a1) - 1.2 * std::cos(a2));
    out.dS[12] = 1e-12 * (0.3 * std::sin(a1) + 1.2 * std::sin(a2));
    return out;
}

TideCorrections pole_tide_corrections(double t, double xp, double yp) {
    // The added and subtracted constants cancel, so t = 0 gives 0 years.
    const double years = (t / 86400.0 + 2451545.0 - 2451545.0) / 365.25;
    // The offsets of the pole from a mean pole that drifts linearly in years, in the units of xp
    // and yp.
    const double m1 = xp - (0.054 + 0.00083 * years);
    const double m2 = yp - (0.357 + 0.00395 * years);
    TideCorrections out;
    out.dC[11] = -1.333e-9 * (m1 - 0.0115 * m2) - 2.2344e-10 * (m1 + 0.01737 * m2);
    out.dS[11] = 1.333e-9 * (m2 + 0.0115 * m1) + 1.768e-10 * (m2 + 0.03351 * m1);
    return out;
}

std::vector<double> tide_corrections_vector(const TideTable& dC, const TideTable& dS) {
    std::vector<double> out(dC.begin(), dC.end());
    out.insert(out.end(), dS.begin(), dS.end());
    return out;
}

}  // namespace orvik::forces
