// The ephemeris cache record: body states, rotations and state transformations keyed by name
// pairs, each component a natural cubic spline on one time grid that all keys share, built from
// samples on that grid.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/spice/spice_types.hpp"
#include "core/support/result.hpp"

namespace orvik::spice {

using Vec3 = std::array<double, 3>;

// A NAIF code written as a decimal text (optional sign, ASCII digits, within 32 bits) of one of
// the ten bodies that the direct layer registers becomes that body's name ("0301" -> "MOON");
// every other text is returned unchanged. Applies to body targets only.
std::string_view canonical_body_key(std::string_view text);

// The K components of one key, on the cache's grid. Knot i holds the K samples and then the K
// second derivatives, so that one lookup reads two short runs of memory.
struct SplineSet {
    std::size_t k = 0;
    std::vector<double> data;  // n * 2k values

    const double* y(std::size_t component) const { return data.data() + component; }
    const double* m(std::size_t component) const { return data.data() + k + component; }
    std::size_t stride() const { return 2 * k; }
};

// FNV-1a over both texts with a separator: key texts are short names, so a byte loop inlined at
// the lookup beats a general-purpose string hash.
struct NamePairHash {
    using is_transparent = void;
    template <class P>
    std::size_t operator()(const P& key) const noexcept {
        std::uint64_t h = 0xcbf29ce484222325ULL;
        auto mix = [&h](std::string_view text) {
            for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
        };
        mix(key.first);
        h = (h ^ 0xffU) * 0x100000001b3ULL;  // no byte of UTF-8 text: ("AB", "C") and ("A", "BC") differ
        mix(key.second);
        return static_cast<std::size_t>(h);
    }
};

struct NamePairEqual {
    using is_transparent = void;
    template <class P, class Q>
    bool operator()(const P& a, const Q& b) const noexcept {
        return std::string_view(a.first) == std::string_view(b.first) &&
               std::string_view(a.second) == std::string_view(b.second);
    }
};

using NamePair = std::pair<std::string, std::string>;
using NamePairView = std::pair<std::string_view, std::string_view>;
using SplineMap = std::unordered_map<NamePair, SplineSet, NamePairHash, NamePairEqual>;

// Built once, never changed afterwards; any number of threads may read it at once. Keys compare
// byte for byte ("moon" is not "MOON"); body keys are (canonical target, observer as given).
struct EphemCache {
    std::vector<double> grid;  // at least 2 points, strictly increasing
    SplineMap bodies;          // J2000 state x, y, z, vx, vy, vz of target relative to observer, km, km/s
    SplineMap frames;          // 3x3 rotation from -> to, row-major
    SplineMap sxforms;         // 6x6 state transformation from -> to, row-major
    double t_min = 0.0;        // first grid point
    double t_max = 0.0;        // last grid point

    // The value, or nothing when the key is absent or et lies outside [t_min, t_max].
    std::optional<Vec3> body_position(std::string_view target, std::string_view observer, double et) const;
    std::optional<Vec3> body_velocity(std::string_view target, std::string_view observer, double et) const;
    // The second derivative of the position splines (km/s^2), 0 at both ends of the grid.
    std::optional<Vec3> body_acceleration(std::string_view target, std::string_view observer, double et) const;
    std::optional<Mat3> pxform(std::string_view from, std::string_view to, double et) const;
    std::optional<Mat6> sxform(std::string_view from, std::string_view to, double et) const;

    // One key's splines, for callers that resolve a key once and read it many times; null when
    // the cache does not hold the key. Node addresses are stable for the cache's lifetime.
    const SplineSet* body_set(std::string_view target, std::string_view observer) const;
    const SplineSet* frame_set(std::string_view from, std::string_view to) const;
    const SplineSet* sxform_set(std::string_view from, std::string_view to) const;
    // The reads above on a resolved key (a set of this cache): the same values bit for bit.
    std::optional<Vec3> body_position(const SplineSet& set, double et) const;
    std::optional<Vec3> body_velocity(const SplineSet& set, double et) const;
    std::optional<Mat3> pxform(const SplineSet& set, double et) const;
    std::optional<Mat6> sxform(const SplineSet& set, double et) const;
};

// One key's samples, one K-vector (a state, a row-major matrix) per grid point.
template <std::size_t K>
struct PairSamples {
    std::string first, second;  // (target, observer) or (from, to)
    std::vector<std::array<double, K>> samples;
};
using BodySamples = PairSamples<6>;
using FrameSamples = PairSamples<9>;
using SxformSamples = PairSamples<36>;

// At least 2 points, each above its predecessor (so no NaN): "t_grid 至少需要 2 个采样点",
// "t_grid 必须严格递增".
Result<void> check_t_grid(std::span<const double> t_grid);

// Fits every key's components on `t_grid`. Errors: those of check_t_grid, then the first entry
// whose sample count is not the grid's length ("body ({}, {}) 状态数 {} != 网格长度 {}", then
// "frame ..." and "sxform ... 矩阵数 ..."). A key given twice keeps its later samples.
Result<EphemCache> ephem_cache_from_samples(std::span<const double> t_grid, std::span<const BodySamples> bodies,
                                            std::span<const FrameSamples> frames,
                                            std::span<const SxformSamples> sxforms);

}  // namespace orvik::spice
