// The physical models that the force evaluation calls for the heavier kinds. Each fails with the
// direct call layer's error, whose debug form the evaluation reports.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/forces/compiled_force.hpp"
#include "core/forces/drag.hpp"
#include "core/forces/gravity_field.hpp"
#include "core/forces/relativity.hpp"
#include "core/forces/srp.hpp"
#include "core/spice/spice_ffi.hpp"
#include "core/spice/third_body.hpp"

namespace orvik::forces {

using spice_ffi::SpiceFfiError;

template <class T>
using ModelResult = Result<T, SpiceFfiError>;

}  // namespace orvik::forces
