/*
 * Turns per-key samples on one shared time grid into natural cubic splines and evaluates them at
 * any epoch within the grid's span. ephem_cache_from_samples validates the grid and every sample
 * count before fitting, fit_set stores each key's components interleaved per knot, and read
 * locates et on the grid once before evaluating each requested component. Body targets written as
 * the NAIF code of a listed body are mapped to its name both at build time and at lookup, so
 * either spelling reaches the same splines; observers and frame names match only exactly.
 */
#include "core/spice/ephem_cache.hpp"

#include <cstdint>

#include "core/spice/cubic_spline.hpp"
#include "core/support/format.hpp"

namespace orvik::spice {

namespace {

struct NaifName {
    std::int64_t code;
    std::string_view name;
};

// The ten bodies that the direct layer registers with the toolkit, so a code and its name are the
// same body to SPICE.
constexpr std::array<NaifName, 10> NAIF_NAMES = {{{1, "MERCURY"}, {2, "VENUS"}, {4, "MARS"}, {5, "JUPITER"},
                                                  {6, "SATURN"}, {7, "URANUS"}, {8, "NEPTUNE"}, {10, "SUN"},
                                                  {301, "MOON"}, {399, "EARTH"}}};
// Largest code in NAIF_NAMES; parsing stops once the running value passes it, which rejects every
// larger number and keeps the int64 from overflowing on a long digit string.
constexpr std::int64_t LARGEST_CODE = 399;

// Fits each of the K components independently across the n grid points. Requires samples.size() ==
// n, which check_counts establishes before any fit.
template <std::size_t K>
SplineSet fit_set(std::span<const double> grid, const std::vector<std::array<double, K>>& samples) {
    const std::size_t n = grid.size();
    SplineSet set{K, std::vector<double>(n * 2 * K)};
    std::vector<double> series(n);
    for (std::size_t c = 0; c < K; ++c) {
        for (std::size_t i = 0; i < n; ++i) series[i] = samples[i][c];
        std::vector<double> m = natural_second_derivatives(grid, series);
        for (std::size_t i = 0; i < n; ++i) {
            // Knot i starts at i * 2K, with values at offsets 0..K-1 and second derivatives at
            // K..2K-1. With K = 6, knot 2 component 1 has its value at 25 and its second
            // derivative at 31.
            set.data[i * 2 * K + c] = series[i];
            set.data[i * 2 * K + K + c] = m[i];
        }
    }
    return set;
}

template <std::size_t K>
Result<void> check_counts(const char* kind, const char* counted, std::span<const PairSamples<K>> entries,
                          std::size_t n) {
    for (const auto& e : entries)
        if (e.samples.size() != n)
            return fail(fill("{} ({}, {}) {} {} != 网格长度 {}", {kind, e.first, e.second, counted,
                                                                std::to_string(e.samples.size()), std::to_string(n)}));
    return {};
}

template <std::size_t K, class KeyOf>
void fit_into(SplineMap& map, std::span<const double> grid, std::span<const PairSamples<K>> entries, KeyOf key_of) {
    // insert_or_assign lets a key given twice keep the samples of its later entry.
    for (const auto& e : entries) map.insert_or_assign(key_of(e), fit_set<K>(grid, e.samples));
}

const SplineSet* find(const SplineMap& map, NamePairView key) {
    auto found = map.find(key);
    return found == map.end() ? nullptr : &found->second;
}

// N components of a key's splines starting at `first`, values or (with Curvature) second
// derivatives; nothing outside the coverage or without the key.
template <std::size_t N, bool Curvature = false>
std::optional<std::array<double, N>> read(const EphemCache& cache, const SplineSet* set, double et,
                                          std::size_t first = 0) {
    // The negated range test also rejects a NaN et, since every comparison with NaN is false.
    if (!set || !(et >= cache.t_min && et <= cache.t_max)) return std::nullopt;
    const SplinePoint p = locate(cache.grid, et);
    std::array<double, N> out;
    for (std::size_t i = 0; i < N; ++i) {
        // Curvature reads only the second-derivative run, so body_acceleration gives the
        // interpolated second derivative of the x, y, z splines.
        if constexpr (Curvature) out[i] = spline_curvature(p, set->m(first + i), set->stride());
        else out[i] = spline_value(p, set->y(first + i), set->m(first + i), set->stride());
    }
    return out;
}

NamePairView body_key(std::string_view target, std::string_view observer) {
    // Only the target is canonicalized; the observer must match the stored text byte for byte.
    return {canonical_body_key(target), observer};
}

}  // namespace

std::string_view canonical_body_key(std::string_view text) {
    std::string_view digits = text;
    // At most one leading sign is removed, so "+301" reads as 301.
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (digits.empty() || text[0] == '-') return text;  // no digits, or negative: no body of the table
    std::int64_t code = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return text;
        code = code * 10 + (c - '0');
        if (code > LARGEST_CODE) return text;
    }
    // Leading zeros fold in: "0301" gives 0, 3, 30, 301 and so MOON. A code with no entry, such as
    // 3, keeps the original text.
    for (const NaifName& body : NAIF_NAMES)
        if (body.code == code) return body.name;
    return text;
}

Result<void> check_t_grid(std::span<const double> t_grid) {
    if (t_grid.size() < 2) return fail("t_grid 至少需要 2 个采样点");
    for (std::size_t i = 1; i < t_grid.size(); ++i)
        if (!(t_grid[i] > t_grid[i - 1])) return fail("t_grid 必须严格递增");
    return {};
}

Result<EphemCache> ephem_cache_from_samples(std::span<const double> t_grid, std::span<const BodySamples> bodies,
                                            std::span<const FrameSamples> frames,
                                            std::span<const SxformSamples> sxforms) {
    // All validation happens before the cache is created, so a failure returns no partly fitted
    // cache.
    if (auto valid = check_t_grid(t_grid); !valid) return fail(valid.error());
    const std::size_t n = t_grid.size();
    if (auto ok = check_counts<6>("body", "状态数", bodies, n); !ok) return fail(ok.error());
    if (auto ok = check_counts<9>("frame", "矩阵数", frames, n); !ok) return fail(ok.error());
    if (auto ok = check_counts<36>("sxform", "矩阵数", sxforms, n); !ok) return fail(ok.error());

    EphemCache cache;
    cache.grid.assign(t_grid.begin(), t_grid.end());
    auto as_given = [](const auto& e) { return NamePair{e.first, e.second}; };
    fit_into<6>(cache.bodies, t_grid, bodies,
                [](const BodySamples& e) { return NamePair{canonical_body_key(e.first), e.second}; });
    fit_into<9>(cache.frames, t_grid, frames, as_given);
    fit_into<36>(cache.sxforms, t_grid, sxforms, as_given);
    cache.t_min = t_grid.front();
    cache.t_max = t_grid.back();
    return cache;
}

std::optional<Vec3> EphemCache::body_position(std::string_view target, std::string_view observer, double et) const {
    return read<3>(*this, body_set(target, observer), et);
}

std::optional<Vec3> EphemCache::body_velocity(std::string_view target, std::string_view observer, double et) const {
    // Velocity is components 3..5 of the state splines, read as values rather than as the
    // derivative of the position splines.
    return read<3>(*this, body_set(target, observer), et, 3);
}

std::optional<Vec3> EphemCache::body_acceleration(std::string_view target, std::string_view observer,
                                                  double et) const {
    return read<3, true>(*this, body_set(target, observer), et);
}

std::optional<Mat3> EphemCache::pxform(std::string_view from, std::string_view to, double et) const {
    return read<9>(*this, frame_set(from, to), et);
}

std::optional<Mat6> EphemCache::sxform(std::string_view from, std::string_view to, double et) const {
    return read<36>(*this, sxform_set(from, to), et);
}

const SplineSet* EphemCache::body_set(std::string_view target, std::string_view observer) const {
    return find(bodies, body_key(target, observer));
}

const SplineSet* EphemCache::frame_set(std::string_view from, std::string_view to) const {
    return find(frames, {from, to});
}

const SplineSet* EphemCache::sxform_set(std::string_view from, std::string_view to) const {
    return find(sxforms, {from, to});
}

// Locates et on this cache's grid and coverage, so set must have been fitted on this cache. The
// pointer skips the hash lookup that the name-based reads perform.
std::optional<Vec3> EphemCache::body_position(const SplineSet& set, double et) const { return read<3>(*this, &set, et); }

std::optional<Vec3> EphemCache::body_velocity(const SplineSet& set, double et) const {
    return read<3>(*this, &set, et, 3);
}

std::optional<Mat3> EphemCache::pxform(const SplineSet& set, double et) const { return read<9>(*this, &set, et); }

std::optional<Mat6> EphemCache::sxform(const SplineSet& set, double et) const { return read<36>(*this, &set, et); }

}  // namespace orvik::spice
