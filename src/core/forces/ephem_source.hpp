// The one path by which the force models reach ephemerides: the installed cache first; a cache
// failure (pair not held, epoch not covered, strict flag without a cache) is the model's failure,
// never a reason to ask SPICE; only when no cache is installed is the toolkit queried, one counted
// call per access. Under the strict flag nothing here ever enters the toolkit, so the functions may
// run on pool workers without the interpreter lock.
#pragma once

#include <string_view>

#include "core/forces/compiled_force.hpp"
#include "core/spice/spice_ffi.hpp"

namespace orvik::forces {

using spice_ffi::SpiceFfiError;
using spice::Mat6;

// Position (km) and velocity (km/s) of `target` relative to `observer`, J2000 axes.
Result<Vec3, SpiceFfiError> ephem_body_position(std::string_view target, std::string_view observer, double et);
Result<Vec3, SpiceFfiError> ephem_body_velocity(std::string_view target, std::string_view observer, double et);
// As ephem_body_position, the toolkit asked in `frame` axes; the cache answers in J2000 axes.
Result<Vec3, SpiceFfiError> ephem_body_position(std::string_view target, std::string_view observer, double et,
                                                std::string_view frame);
// Row-major rotation and 6x6 state transformation from frame `from` to frame `to`.
Result<Mat3, SpiceFfiError> ephem_rotation(std::string_view from, std::string_view to, double et);
Result<Mat6, SpiceFfiError> ephem_state_transformation(std::string_view from, std::string_view to, double et);

// The same through a pair resolved once.
Result<Vec3, SpiceFfiError> ephem_body_position(const spice::BodyHandle& pair, double et);
Result<Vec3, SpiceFfiError> ephem_body_velocity(const spice::BodyHandle& pair, double et);
Result<Mat3, SpiceFfiError> ephem_rotation(const spice::FrameHandle& pair, double et);
Result<Mat6, SpiceFfiError> ephem_state_transformation(const spice::FrameHandle& pair, double et);

}  // namespace orvik::forces
