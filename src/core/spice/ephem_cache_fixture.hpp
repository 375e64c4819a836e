// Ephemeris caches from analytic motions, for tests that run without any kernel: sample the
// functions on a grid, build the cache from the samples, and keep it installed for a scope.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/spice/ephem_cache.hpp"
#include "core/spice/ephem_cache_lookup.hpp"
#include "core/support/panic.hpp"

namespace orvik::spice {

// One key and its K components as a function of et.
template <std::size_t K>
struct AnalyticPair {
    std::string first, second;  // (target, observer) or (from, to)
    std::function<std::array<double, K>(double)> at;
};

// Samples every function at every point of `grid` and fits them; the errors of
// ephem_cache_from_samples.
inline Result<EphemCache> analytic_ephem_cache(std::span<const double> grid,
                                               const std::vector<AnalyticPair<6>>& bodies,
                                               const std::vector<AnalyticPair<9>>& frames = {},
                                               const std::vector<AnalyticPair<36>>& sxforms = {}) {
    auto sample = [&]<std::size_t K>(const std::vector<AnalyticPair<K>>& pairs) {
        std::vector<PairSamples<K>> out;
        for (const auto& pair : pairs) {
            PairSamples<K> entry{pair.first, pair.second, {}};
            for (double t : grid) entry.samples.push_back(pair.at(t));
            out.push_back(std::move(entry));
        }
        return out;
    };
    return ephem_cache_from_samples(grid, sample(bodies), sample(frames), sample(sxforms));
}

// Installs a cache for the scope and clears the cell when it ends.
class ScopedEphemCache {
public:
    explicit ScopedEphemCache(Result<EphemCache>&& cache) {
        if (!cache) panic("test cache not built: " + cache.error());
        install_ephem_cache(std::move(*cache));
    }
    ~ScopedEphemCache() { clear_ephem_cache(); }
    ScopedEphemCache(const ScopedEphemCache&) = delete;
    ScopedEphemCache& operator=(const ScopedEphemCache&) = delete;
};

}  // namespace orvik::spice
