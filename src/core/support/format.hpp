// The one formatter of numbers inside messages, so every message writes floats the same way.
#pragma once

#include <cstddef>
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

// The code point that opens `text` and its length in bytes; a length of 0 when the text is empty
// or does not open with strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
struct Utf8Char {
    char32_t code;
    std::size_t length;
};
Utf8Char decode_utf8(std::string_view text);

// A text in double quotes: a quote and a backslash preceded by a backslash; NUL, tab, line feed
// and carriage return as \0, \t, \n, \r; every other character that prints nothing visible
// (controls, format characters, separators other than the space, private use, unassigned) as
// \u{hex}, lower-case without leading zeros; each byte that is not part of valid UTF-8 as \xhh.
// Everything else stands as it is.
std::string quote_text(std::string_view text);

// A list of texts in brackets, each quoted: ["a", "b"].
std::string quote_list(const std::vector<std::string>& items);

// Integers in brackets, separated by a comma and a blank: "[0, 1, 0, 2, 0, 0]".
std::string fmt_int_list(std::span<const std::int64_t> values);

// Fills each "{}" of `pattern` with the next argument, in order.
std::string fill(std::string_view pattern, const std::vector<std::string>& args);

}  // namespace orvik
