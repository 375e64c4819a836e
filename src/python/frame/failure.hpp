// Mapping of core failures to Python exceptions.
#pragma once

#include "python/frame/py.hpp"

#include <string>

namespace orvik::py {

// Raises the host package's orvik.exceptions.PropagationFailure("{context}: {detail}"), looked up
// at every call; RuntimeError with the same message when the lookup or construction fails.
[[noreturn]] void raise_propagation_failure(const std::string& context, const std::string& detail);

}  // namespace orvik::py
