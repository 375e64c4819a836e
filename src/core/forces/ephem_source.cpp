/*
 * Implements each ephemeris access as one cache lookup plus a lambda that makes the matching
 * toolkit call, with cached_or choosing between them. The toolkit lambda runs only when the lookup
 * succeeds but holds no value. A lookup error becomes the model's error and the toolkit is not
 * asked. The name-based and handle-based overloads differ only in how the pair is passed.
 */
#include "core/forces/ephem_source.hpp"

namespace orvik::forces {

namespace {

// The cache's answer, its error as the model's error, or (no cache installed) the toolkit's.
template <class T, class Query>
Result<T, SpiceFfiError> cached_or(spice::CacheLookup<T> cached, Query query) {
    // A lookup error is reported with the cache's own message text, wrapped as a SpiceFfiError.
    if (!cached) return std::unexpected(SpiceFfiError{spice::ephem_cache_error_message(cached.error())});
    // An engaged optional is the cached answer; only an empty one reaches query.
    if (*cached) return **cached;
    return query();
}

// Asks the toolkit for the geometric state (aberration correction "NONE") and returns three
// consecutive components from first: 0 gives position, 3 gives velocity.
Result<Vec3, SpiceFfiError> spkezr_part(std::string_view target, std::string_view observer, double et,
                                        std::size_t first, std::string_view frame = "J2000") {
    auto state = spice_ffi::spkezr(target, et, frame, "NONE", observer);
    if (!state) return std::unexpected(std::move(state.error()));
    return Vec3{state->state[first], state->state[first + 1], state->state[first + 2]};
}

}  // namespace

Result<Vec3, SpiceFfiError> ephem_body_position(std::string_view target, std::string_view observer, double et) {
    return cached_or(spice::cached_body_position(target, observer, et),
                     [&] { return spkezr_part(target, observer, et, 0); });
}

Result<Vec3, SpiceFfiError> ephem_body_position(std::string_view target, std::string_view observer, double et,
                                                std::string_view frame) {
    // The cache lookup does not take frame, so a cached answer is in J2000 axes while the toolkit
    // answer is in frame axes.
    return cached_or(spice::cached_body_position(target, observer, et),
                     [&] { return spkezr_part(target, observer, et, 0, frame); });
}

Result<Vec3, SpiceFfiError> ephem_body_velocity(std::string_view target, std::string_view observer, double et) {
    return cached_or(spice::cached_body_velocity(target, observer, et),
                     [&] { return spkezr_part(target, observer, et, 3); });
}

Result<Mat3, SpiceFfiError> ephem_rotation(std::string_view from, std::string_view to, double et) {
    return cached_or(spice::cached_pxform(from, to, et), [&] { return spice_ffi::pxform(from, to, et); });
}

Result<Mat6, SpiceFfiError> ephem_state_transformation(std::string_view from, std::string_view to, double et) {
    return cached_or(spice::cached_sxform(from, to, et), [&] { return spice_ffi::sxform(from, to, et); });
}

Result<Vec3, SpiceFfiError> ephem_body_position(const spice::BodyHandle& pair, double et) {
    return cached_or(spice::cached_body_position(pair, et),
                     [&] { return spkezr_part(pair.target(), pair.observer(), et, 0); });
}

Result<Vec3, SpiceFfiError> ephem_body_velocity(const spice::BodyHandle& pair, double et) {
    return cached_or(spice::cached_body_velocity(pair, et),
                     [&] { return spkezr_part(pair.target(), pair.observer(), et, 3); });
}

Result<Mat3, SpiceFfiError> ephem_rotation(const spice::FrameHandle& pair, double et) {
    return cached_or(spice::cached_pxform(pair, et), [&] { return spice_ffi::pxform(pair.from(), pair.to(), et); });
}

Result<Mat6, SpiceFfiError> ephem_state_transformation(const spice::FrameHandle& pair, double et) {
    return cached_or(spice::cached_sxform(pair, et), [&] { return spice_ffi::sxform(pair.from(), pair.to(), et); });
}

}  // namespace orvik::forces
