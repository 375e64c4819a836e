// Warnings and verbose lines go to standard error whole, never interleaved between threads.
#pragma once

#include <string_view>

namespace orvik {

void write_stderr_line(std::string_view line);

}  // namespace orvik
