#include "core/forces/srp.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/forces/ephem_source.hpp"
#include "core/forces/vec3.hpp"

namespace orvik::forces {

namespace {

using namespace vec3;

bool same_name_ignoring_case(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

// Near tangency, and for a body listed twice, these cosines come out a few ulps outside [-1, 1],
// where acos gives NaN.
double clamped_acos(double c) { return std::acos(std::clamp(c, -1.0, 1.0)); }

// One occulting body as the combination needs it: its own factor, its apparent radius and the
// unit vector towards it.
struct Occulter {
    double nu, alpha;
    Vec3 u;
};

// The shadow factor with the Sun's position s already looked up. The combination needs only the
// first two bodies, the count, whether any factor is exactly 0 and the smallest factor, so no list
// is kept.
Result<double, SpiceFfiError> shadow_factor_from(double t, const Vec3& r, const Vec3& s,
                                                 std::span<const std::string> shadow_bodies,
                                                 std::string_view observer) {
    const Vec3 d_s = minus(s, r);
    const double E = norm(d_s);
    const double alpha_s = std::asin(SHADOW_SUN_RADIUS / E);  // used only when E > the Sun's radius
    Occulter first{}, second{};
    std::size_t n = 0;
    bool total = false;
    double smallest = 1.0;
    for (const std::string& name : shadow_bodies) {
        if (name == "SUN") continue;
        const std::optional<double> radius = shadow_body_radius(name);
        if (!radius) continue;
        auto b = body_position(name, observer, t);
        if (!b) return std::unexpected(std::move(b.error()));
        const Vec3 d_b = minus(*b, r);
        const double K = norm(d_b);
        // The apparent radius, which is also the body's own alpha_b when the spacecraft is outside it.
        const double alpha = std::asin(std::min(*radius / K, 1.0));
        const double c = dot(d_s, d_b) / (E * K), apart = alpha_s + alpha;
        double nu;
        if (E <= SHADOW_SUN_RADIUS) nu = 1.0;  // within one solar radius of the Sun's centre
        else if (K <= *radius) nu = 0.0;       // inside the occulting body
        // Disks clearly apart, decided without the arc cosine: cos x >= 1 - x^2/2, and acos falls
        // at least as fast as its argument, so theta exceeds `apart` by 1e-12, far beyond rounding.
        else if (c < 1.0 - 0.5 * apart * apart - 1e-12) nu = 1.0;
        else nu = visible_solar_fraction(alpha_s, alpha, clamped_acos(c));
        const Occulter body{nu, alpha, divided(d_b, K)};
        if (n == 0) first = body, smallest = body.nu;
        else if (n == 1) second = body;
        if (n > 0 && body.nu < smallest) smallest = body.nu;
        total = total || body.nu == 0.0;
        ++n;
    }
    if (n == 0) return 1.0;
    if (n == 1) return first.nu;
    if (total) return 0.0;
    if (n > 2) return smallest;
    if (first.nu == 1.0 && second.nu == 1.0) return 1.0;  // both rules give 1
    const double theta_12 = clamped_acos(dot(first.u, second.u));
    if (theta_12 <= first.alpha + second.alpha) return std::min(first.nu, second.nu);  // disks touch
    return first.nu + second.nu - 1.0;  // disks apart: the two occluded parts add
}

// The scale of the acceleration without its coefficients: (AU/|d|)^2 P nu, with d from the Sun
// to the spacecraft; nothing when the spacecraft is at the Sun's centre.
struct SunLine {
    Vec3 d;
    double distance, nu;
};

Result<std::optional<SunLine>, SpiceFfiError> sun_line(double t, const Vec3& r,
                                                       std::span<const std::string> shadow_bodies,
                                                       std::string_view observer) {
    auto s = body_position("SUN", observer, t);
    if (!s) return std::unexpected(std::move(s.error()));
    const Vec3 d = minus(r, *s);
    const double d2 = dot(d, d);
    if (d2 == 0.0) return std::nullopt;
    double nu = 1.0;
    if (!shadow_bodies.empty()) {
        auto factor = shadow_factor_from(t, r, *s, shadow_bodies, observer);
        if (!factor) return std::unexpected(std::move(factor.error()));
        nu = *factor;
    }
    return SunLine{d, std::sqrt(d2), nu};
}

}  // namespace

double visible_solar_fraction(double alpha_s, double alpha_b, double theta) {
    if (theta >= alpha_s + alpha_b) return 1.0;
    if (theta <= std::abs(alpha_s - alpha_b)) {
        if (alpha_b < alpha_s) return 1.0 - (alpha_b / alpha_s) * (alpha_b / alpha_s);  // annular
        return 0.0;
    }
    const double x = (theta * theta + alpha_s * alpha_s - alpha_b * alpha_b) / (2.0 * theta);
    const double y = std::sqrt(std::max(alpha_s * alpha_s - x * x, 0.0));
    const double area = alpha_s * alpha_s * clamped_acos(x / alpha_s) +
                        alpha_b * alpha_b * clamped_acos((theta - x) / alpha_b) - y * theta;
    return 1.0 - area / (std::numbers::pi * alpha_s * alpha_s);
}

Result<Vec3, SpiceFfiError> body_position(std::string_view target, std::string_view observer, double t) {
    if (same_name_ignoring_case(target, observer)) return Vec3{};
    return ephem_body_position(target, observer, t);
}

std::optional<double> shadow_body_radius(std::string_view name) {
    struct Entry {
        std::string_view name;
        double radius;
    };
    static constexpr Entry TABLE[] = {
        {"SUN", 696000.0},   {"MOON", 1737.4},    {"MARS", 3396.19},   {"EARTH", 6378.1363},
        {"VENUS", 6051.8},   {"SATURN", 60268.0}, {"URANUS", 25559.0}, {"JUPITER", 71492.0},
        {"MERCURY", 2440.53}, {"NEPTUNE", 24764.0},
    };
    for (const Entry& entry : TABLE)
        if (entry.name == name) return entry.radius;
    return std::nullopt;
}

Result<double, SpiceFfiError> shadow_factor(double t, const Vec3& r, std::span<const std::string> shadow_bodies,
                                            std::string_view observer) {
    if (shadow_bodies.empty()) return 1.0;
    auto s = body_position("SUN", observer, t);
    if (!s) return std::unexpected(std::move(s.error()));
    return shadow_factor_from(t, r, *s, shadow_bodies, observer);
}

Result<Vec3, SpiceFfiError> srp_cannonball_accel(double t, const Vec3& r, double area, double mass, double cr,
                                                 std::span<const std::string> shadow_bodies,
                                                 std::string_view observer) {
    auto line = sun_line(t, r, shadow_bodies, observer);
    if (!line) return std::unexpected(std::move(line.error()));
    if (!*line) return Vec3{};
    const auto& [d, distance, nu] = **line;
    const double q = ASTRONOMICAL_UNIT / distance;
    const double k = area * (q * q * SOLAR_PRESSURE_1AU * nu * cr) / mass / 1000.0;
    return Vec3{k * d[0] / distance, k * d[1] / distance, k * d[2] / distance};
}

Result<Vec3, SpiceFfiError> ecom_srp_accel(double t, const Vec3& r, const std::array<double, 9>& dyb,
                                           std::span<const std::string> shadow_bodies, std::string_view observer) {
    auto line = sun_line(t, r, shadow_bodies, observer);
    if (!line) return std::unexpected(std::move(line.error()));
    if (!*line) return Vec3{};
    const auto& [d, distance, nu] = **line;
    const Vec3 e_d = divided(d, distance);
    Vec3 n = cross(r, e_d);
    double n_norm = norm(n);
    if (!(n_norm > 1e-10)) {
        n = {-e_d[1], e_d[0], 0.0};  // z x e_D: r along the Sun line
        n_norm = norm(n);
        if (!(n_norm > 1e-10)) {
            n = {0.0, -e_d[2], e_d[1]};  // x x e_D: the Sun line along z as well
            n_norm = norm(n);
        }
    }
    const Vec3 e_y = divided(n, n_norm), e_b = cross(e_d, e_y);
    const double q = ASTRONOMICAL_UNIT / distance;
    const double k = q * q * SOLAR_PRESSURE_1AU * nu * dyb[0] / 1000.0;
    const double D = 1.0 + dyb[1] + dyb[3], Y = dyb[5], B = dyb[7] + dyb[8];
    Vec3 a;
    for (int i = 0; i < 3; ++i) a[i] = k * (D * e_d[i] + Y * e_y[i] + B * e_b[i]);
    return a;
}

}  // namespace orvik::forces
