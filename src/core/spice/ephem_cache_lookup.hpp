// The process-wide ephemeris cache: one installed cache at a time, the strict flag, and the cached
// lookups that the force models, the propagators, the shooting correctors and the HJB solver make
// on every right-hand-side evaluation, from any number of threads.
//
// A lookup sees one whole cache or none and never calls SPICE. Readers share no lock and write no
// shared memory: each thread announces the cache it reads in a slot of its own, and install or
// clear frees a replaced cache only once no slot names it. A lookup allocates nothing unless it
// fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/spice/ephem_cache.hpp"

namespace orvik::spice {

struct EphemCacheError {
    struct NotEnabled {};
    struct KeyNotRegistered {
        std::string key;  // as the caller spelled it: "(target, observer)", "frame (from, to)", "sxform (from, to)"
    };
    struct OutOfRange {
        double et, t_min, t_max;
    };
    std::variant<NotEnabled, KeyNotRegistered, OutOfRange> kind;
};

// "ephem cache not enabled", "ephem cache key not registered: {key}",
// "ephem cache et {} out of range [{}, {}]" (shortest round-trip texts, NaN, inf, -inf).
void format_ephem_cache_error(std::string& sink, const EphemCacheError& error);
std::string ephem_cache_error_message(const EphemCacheError& error);

// A hit; nothing when no cache is installed and the strict flag is off (the caller asks SPICE);
// or the error: NotEnabled (no cache, strict), OutOfRange (et outside the installed cache's
// [t_min, t_max], NaN included, whether or not the key exists), KeyNotRegistered.
template <class T>
using CacheLookup = Result<std::optional<T>, EphemCacheError>;

// J2000 position (km) of `target` relative to `observer`; a target that is one of the ten NAIF
// codes as text is read as the body's name, the observer is used as given.
CacheLookup<Vec3> cached_body_position(std::string_view target, std::string_view observer, double et);
// From the sampled velocities (km/s), not the derivative of the position splines.
CacheLookup<Vec3> cached_body_velocity(std::string_view target, std::string_view observer, double et);
// Second derivative of the position splines (km/s^2); 0 at both ends of the coverage.
CacheLookup<Vec3> cached_body_acceleration(std::string_view target, std::string_view observer, double et);
// Row-major rotation from frame `from` to frame `to`, interpolated element by element.
CacheLookup<Mat3> cached_pxform(std::string_view from, std::string_view to, double et);
// Row-major 6x6 state transformation.
CacheLookup<Mat6> cached_sxform(std::string_view from, std::string_view to, double et);

// A body pair or a frame pair resolved once against the installed cache, so that the lookups of
// an inner loop hash no text. The handle remembers the installation it was resolved in: while that
// cache stays installed a lookup reads the resolved splines directly; once another cache is
// installed or the cache cleared, every lookup finds the key by its names again (the handle is
// stale, never a way into a replaced cache). Either way the answers are those of the name-based
// functions, bit for bit. Resolved when made, read-only afterwards: any number of threads may use
// one handle at once.
class BodyHandle {
public:
    BodyHandle(std::string target, std::string observer);
    const std::string& target() const { return target_; }
    const std::string& observer() const { return observer_; }
    // Whether the installed cache is the one the handle was resolved in.
    bool is_current() const;

private:
    friend CacheLookup<Vec3> cached_body_position(const BodyHandle&, double);
    friend CacheLookup<Vec3> cached_body_velocity(const BodyHandle&, double);
    std::string target_, observer_;
    std::uint64_t installation_ = 0;  // 0: no cache was installed when resolved
    const SplineSet* set_ = nullptr;  // in that cache; null when it lacks the pair
};

class FrameHandle {
public:
    FrameHandle(std::string from, std::string to);
    const std::string& from() const { return from_; }
    const std::string& to() const { return to_; }
    bool is_current() const;

private:
    friend CacheLookup<Mat3> cached_pxform(const FrameHandle&, double);
    friend CacheLookup<Mat6> cached_sxform(const FrameHandle&, double);
    std::string from_, to_;
    std::uint64_t installation_ = 0;
    const SplineSet* rotation_ = nullptr;
    const SplineSet* sxform_ = nullptr;
};

CacheLookup<Vec3> cached_body_position(const BodyHandle& pair, double et);
CacheLookup<Vec3> cached_body_velocity(const BodyHandle& pair, double et);
CacheLookup<Mat3> cached_pxform(const FrameHandle& pair, double et);
CacheLookup<Mat6> cached_sxform(const FrameHandle& pair, double et);

// Makes `cache` the installed one. The replaced cache is freed here, once no lookup still reads it.
void install_ephem_cache(EphemCache cache);
// Drops the installed cache, if any.
void clear_ephem_cache();
// (t_min, t_max) of the installed cache; nothing when none is installed, whatever the strict flag.
std::optional<std::pair<double, double>> ephem_cache_coverage();

// Stores the strict flag and returns the previous value, in one sequentially consistent exchange.
bool set_ephem_cache_strict(bool strict);

// The strict flag for the length of a run, shared by overlapping runs: the first scope to open
// sets the flag, the last to close restores what the first found. Scopes may close in any order
// and on any thread.
class StrictEphemCacheScope {
public:
    StrictEphemCacheScope();
    ~StrictEphemCacheScope();
    StrictEphemCacheScope(const StrictEphemCacheScope&) = delete;
    StrictEphemCacheScope& operator=(const StrictEphemCacheScope&) = delete;
};

}  // namespace orvik::spice
