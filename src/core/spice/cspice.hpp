// The locked CSPICE wrapper: kernel loading and unloading and the body-state query, each in its
// own scope of SPICE_LOCK, with toolkit errors returned as the four-text Error record.
#pragma once

#include <string_view>

#include "core/spice/cspice_error.hpp"
#include "core/spice/spice_types.hpp"

namespace orvik::cspice {

enum class Aberration { None = 0, Lt, LtS, Cn, CnS, Xlt, XltS, Xcn, XcnS };

const char* text(Aberration aberration);

Result<spice::SpkState, Error> spkezr(std::string_view target, double et, std::string_view frame,
                                      Aberration aberration, std::string_view observer);
Result<void, Error> furnsh(std::string_view path);
Result<void, Error> unload(std::string_view path);

}  // namespace orvik::cspice
