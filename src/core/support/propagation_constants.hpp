// The physical and reference constants built into the module, so that the Python package can
// check that it uses the same values as the native code.
#pragma once

#include "core/support/result.hpp"

#include <array>
#include <string_view>

namespace orvik {

struct PropagationConstant {
    std::string_view key;  // category.key
    double value;
};

extern const std::array<PropagationConstant, 70> PROPAGATION_CONSTANTS;

// The value of the first record whose key equals `key` byte for byte (no case folding, trimming
// or prefix match), else "unknown constant key: {}" with the key as given.
Result<double> propagation_constant(std::string_view key);

}  // namespace orvik
