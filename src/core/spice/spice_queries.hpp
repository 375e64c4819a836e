// The cores of the diagnostic queries spice_spkezr, spice_pxform and spice_poc_body_position.
#pragma once

#include <array>
#include <string_view>

#include "core/spice/spice_types.hpp"
#include "core/support/result.hpp"

namespace orvik::spice {

// Registers the body names once, then the direct layer. Error: "CSPICE failure: {message}".
Result<SpkState> spice_spkezr(std::string_view target, double et, std::string_view frame,
                              std::string_view abcorr, std::string_view observer);
Result<Mat3> spice_pxform(std::string_view from, std::string_view to, double et);

// Position (km) of `target` relative to `observer` in "J2000" without aberration correction,
// through the locked wrapper; registers no body names. Error "cspice spkezr failed: {Error debug form}".
Result<std::array<double, 3>> spice_poc_body_position(double et, std::string_view target,
                                                      std::string_view observer);

}  // namespace orvik::spice
