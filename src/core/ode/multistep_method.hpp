#pragma once

#include <cstdint>

namespace orvik {

// The one explicit multistep method: fourth-order Adams-Bashforth-Moulton.
enum class MultistepMethod : std::uint8_t { ABM = 0 };

}  // namespace orvik
