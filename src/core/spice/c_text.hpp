// Texts cross into the toolkit as NUL-terminated copies and come back out of zero-filled buffers.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/support/result.hpp"

namespace orvik::spice {

// A copy of `text` for the toolkit (std::string keeps the terminating NUL). A text holding a NUL
// byte would be read only up to it and is refused; the error names the NUL's position and the bytes.
Result<std::string> c_text(std::string_view text);

// The bytes before the first NUL of `buffer`, all of them when it holds none, decoded as UTF-8.
std::string buffer_text(std::span<const char> buffer);

// `bytes` with each invalid UTF-8 sequence (each maximal ill-formed subpart) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace orvik::spice
