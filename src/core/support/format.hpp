// The one formatter of numbers inside messages, so every message writes floats the same way.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

// Shortest text that reads back to the same double, positional (no exponent), no fractional
// part when integral; "NaN", "inf", "-inf" for the special values.
std::string fmt_float(double value);

// Exponent form with `digits` decimals, exponent without sign padding: 1.2345e-9 at 3 -> "1.235e-9".
std::string fmt_exp(double value, int digits);

// Fixed form with `digits` decimals, rounding the exact binary value half to even.
std::string fmt_fixed(double value, int digits);

// A text in double quotes with quotes, backslashes and control characters escaped.
std::string quote_text(std::string_view text);

// A list of texts in brackets, each quoted: ["a", "b"].
std::string quote_list(const std::vector<std::string>& items);

// Integers in brackets, separated by a comma and a blank: "[0, 1, 0, 2, 0, 0]".
std::string fmt_int_list(std::span<const std::int64_t> values);

// Fills each "{}" of `pattern` with the next argument, in order.
std::string fill(std::string_view pattern, const std::vector<std::string>& args);

}  // namespace orvik
