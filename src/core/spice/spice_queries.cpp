/*
 * Adapters from the direct call layer and the locked wrapper to the module's Result. spice_spkezr
 * and spice_pxform register the body names first and report failures through the layer's display
 * text. spice_poc_body_position goes through the cspice wrapper instead, without registration, and
 * keeps only the position part of the state.
 */
#include "core/spice/spice_queries.hpp"

#include "core/spice/cspice.hpp"
#include "core/spice/spice_ffi.hpp"

namespace orvik::spice {

Result<SpkState> spice_spkezr(std::string_view target, double et, std::string_view frame,
                              std::string_view abcorr, std::string_view observer) {
    spice_ffi::register_bodies_once();
    auto state = spice_ffi::spkezr(target, et, frame, abcorr, observer);
    if (!state) return fail(state.error().display());
    return *state;
}

Result<Mat3> spice_pxform(std::string_view from, std::string_view to, double et) {
    spice_ffi::register_bodies_once();
    auto rotation = spice_ffi::pxform(from, to, et);
    if (!rotation) return fail(rotation.error().display());
    return *rotation;
}

Result<std::array<double, 3>> spice_poc_body_position(double et, std::string_view target,
                                                      std::string_view observer) {
    // Frame and aberration are fixed; elements 0 to 2 of the state are the position in km.
    auto state = cspice::spkezr(target, et, "J2000", cspice::Aberration::None, observer);
    if (!state) return fail("cspice spkezr failed: " + state.error().debug());
    return std::array<double, 3>{state->state[0], state->state[1], state->state[2]};
}

}  // namespace orvik::spice
