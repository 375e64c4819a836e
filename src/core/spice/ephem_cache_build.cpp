/*
 * Fills an ephemeris cache by querying SPICE at every point of a padded time grid. t_grid derives
 * the grid from the span and step, and build_ephem_cache checks it. It then samples body states
 * through the cspice wrapper and rotations and state transformations through spice_ffi, and hands
 * all samples to ephem_cache_from_samples; enable_ephem_cache installs the result. Every step
 * returns its first error at once, so nothing is installed from a partial build.
 */
#include "core/spice/ephem_cache_build.hpp"

#include <cmath>
#include <cstdint>

#include "core/spice/cspice.hpp"
#include "core/spice/ephem_cache_lookup.hpp"
#include "core/spice/spice_ffi.hpp"

namespace orvik::spice {

namespace {

// Samples of one direct-layer query per pair and grid time; the first failure ends the sampling
// with the layer's message, without its display prefix.
template <std::size_t K, class Query>
Result<std::vector<PairSamples<K>>> sample_direct(std::span<const NamePair> pairs, std::span<const double> grid,
                                                  Query query) {
    std::vector<PairSamples<K>> out;
    for (const auto& [first, second] : pairs) {
        PairSamples<K> entry{first, second, {}};
        entry.samples.reserve(grid.size());
        for (double t : grid) {
            auto value = query(first, second, t);
            // The first failing query discards the samples gathered so far.
            if (!value) return fail(std::move(value.error().message));
            entry.samples.push_back(*value);
        }
        out.push_back(std::move(entry));
    }
    return out;
}

Result<std::vector<BodySamples>> sample_bodies(std::span<const NamePair> targets, std::span<const double> grid) {
    std::vector<BodySamples> out;
    for (const auto& [target, observer] : targets) {
        BodySamples entry{target, observer, {}};
        entry.samples.reserve(grid.size());
        for (double t : grid) {
            auto state = cspice::spkezr(target, t, "J2000", cspice::Aberration::None, observer);
            // A failed read is prefixed and ends the build without sampling the remaining times or
            // pairs.
            if (!state) return fail("cspice read: " + state.error().debug());
            entry.samples.push_back(state->state);
        }
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace

Result<std::vector<double>> t_grid(double et_start, double et_end, double dt) {
    // A NaN argument passes both tests, since the comparisons are false; it surfaces below as a
    // NaN step count.
    if (et_start >= et_end) return fail("et_end must be > et_start");
    if (dt <= 0.0) return fail("dt must be positive");
    // Five steps of padding at each end: et_start 0, et_end 100, dt 10 gives t0 -50 and t_last
    // 150.
    const double t0 = et_start - 5.0 * dt, t_last = et_end + 5.0 * dt;
    // A finite span padded by five steps can only overflow through dt (an infinite dt included).
    if (!std::isinf(et_start) && !std::isinf(et_end) && (std::isinf(t0) || std::isinf(t_last)))
        return fail(GRID_NOT_FINITE);
    // ceil can overshoot t_last. A span of 0..105 with dt 10 gives 205/10, so 21 steps and a last
    // point at 160.
    const double steps = std::ceil((t_last - t0) / dt);
    // A NaN count gives the one-point grid. Every count that cannot be held, an infinite span
    // included, is refused here, before it could become an integer.
    if (steps >= double(MAX_EPHEM_GRID_POINTS)) return fail(GRID_TOO_LARGE);
    const std::uint64_t n = std::isnan(steps) ? 0 : static_cast<std::uint64_t>(steps);
    std::vector<double> grid(n + 1);
    // Each point comes from its index rather than from adding dt repeatedly, so rounding does not
    // accumulate along the grid.
    for (std::uint64_t i = 0; i <= n; ++i) grid[i] = static_cast<double>(i) * dt + t0;
    return grid;
}

Result<EphemCache> build_ephem_cache(std::span<const NamePair> targets, std::span<const NamePair> frame_pairs,
                                     std::span<const NamePair> sxform_pairs, double et_start, double et_end,
                                     double dt) {
    auto grid = t_grid(et_start, et_end, dt);
    if (!grid) return fail(grid.error());
    // Rejects the one-point grid that a NaN count produces, before any SPICE call.
    if (auto valid = check_t_grid(*grid); !valid) return fail(valid.error());
    auto bodies = sample_bodies(targets, *grid);
    if (!bodies) return fail(bodies.error());
    auto frames = sample_direct<9>(frame_pairs, *grid, [](const std::string& from, const std::string& to, double t) {
        return spice_ffi::pxform(from, to, t);
    });
    if (!frames) return fail(frames.error());
    auto sxforms = sample_direct<36>(sxform_pairs, *grid, [](const std::string& from, const std::string& to, double t) {
        return spice_ffi::sxform(from, to, t);
    });
    if (!sxforms) return fail(sxforms.error());
    // Fitting starts only after every pair has been sampled.
    return ephem_cache_from_samples(*grid, *bodies, *frames, *sxforms);
}

Result<void> enable_ephem_cache(std::span<const NamePair> targets, std::span<const NamePair> frame_pairs,
                                std::span<const NamePair> sxform_pairs, double et_start, double et_end, double dt) {
    auto cache = build_ephem_cache(targets, frame_pairs, sxform_pairs, et_start, et_end, dt);
    if (!cache) return fail(cache.error());
    install_ephem_cache(std::move(*cache));
    return {};
}

}  // namespace orvik::spice
