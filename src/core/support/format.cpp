/*
 * Formats doubles, code points and lists for message text. The float formatters send NaN and
 * infinities through special and the rest through to_chars or snprintf. quote_text walks its input
 * with decode_utf8 one code point at a time and escapes by the printable test over the
 * NON_PRINTABLE table; quote_list quotes each item.
 */
#include "core/support/format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace orvik {

namespace {

struct CodeRange {
    char32_t first, last;
};

// printable's binary search requires these ranges sorted by first and disjoint.
constexpr CodeRange NON_PRINTABLE[] = {
#include "core/support/unicode_nonprintable.inc"
};

bool printable(char32_t c) {
    const auto* after = std::upper_bound(std::begin(NON_PRINTABLE), std::end(NON_PRINTABLE), c,
                                         [](char32_t v, const CodeRange& r) { return v < r.first; });
    // upper_bound finds the first range starting above c, so c is non-printable only when the
    // range before it reaches c. With only {0x7F, 0x9F}, 0x85 is escaped and 0xA0 passes.
    return after == std::begin(NON_PRINTABLE) || std::prev(after)->last < c;
}

std::string special(double value) {
    if (std::isnan(value)) return "NaN";
    // Reached only for non-finite values, so anything not NaN and not positive is -inf.
    return value > 0 ? "inf" : "-inf";
}

}  // namespace

std::string fmt_float(double value) {
    if (!std::isfinite(value)) return special(value);
    char buffer[400];  // the longest fixed form of a double is 1e308 written out, or 2^-1074 (767 digits is only reached with a precision)
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (ec != std::errc()) return special(value);
    return std::string(buffer, end);
}

std::string fmt_exp(double value, int digits) {
    if (!std::isfinite(value)) return special(value);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*e", digits, value);
    std::string text(buffer);
    auto e = text.find('e');
    std::string mantissa = text.substr(0, e);
    // printf writes at least two exponent digits, as in e-09; atoi reads "-09" as -9 and "+05" as
    // 5, giving e-9 and e5.
    int exponent = std::atoi(text.c_str() + e + 1);
    return mantissa + "e" + std::to_string(exponent);
}

std::string fmt_fixed(double value, int digits) {
    if (!std::isfinite(value)) return special(value);
    // The first call only measures; the second writes size characters plus the terminator into the
    // string's buffer.
    int size = std::snprintf(nullptr, 0, "%.*f", digits, value);
    std::string text(static_cast<std::size_t>(size), '\0');
    std::snprintf(text.data(), text.size() + 1, "%.*f", digits, value);
    return text;
}

std::string quote_text(std::string_view text) {
    std::string out = "\"";
    char code[16];
    while (!text.empty()) {
        const Utf8Char c = decode_utf8(text);
        // One bad byte is escaped and decoding resumes at the next, so a bad lead byte never
        // swallows the bytes after it.
        if (c.length == 0) {
            std::snprintf(code, sizeof code, "\\x%02x", static_cast<unsigned char>(text[0]));
            out += code;
            text.remove_prefix(1);
            continue;
        }
        switch (c.code) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (printable(c.code)) {
                    // Copies the original bytes rather than re-encoding the code point.
                    out += text.substr(0, c.length);
                } else {
                    std::snprintf(code, sizeof code, "\\u{%x}", static_cast<unsigned>(c.code));
                    out += code;
                }
        }
        text.remove_prefix(c.length);
    }
    out += '"';
    return out;
}

Utf8Char decode_utf8(std::string_view text) {
    static constexpr char32_t MIN_CODE[] = {0, 0, 0x80, 0x800, 0x10000};
    if (text.empty()) return {0, 0};
    const auto lead = static_cast<unsigned char>(text[0]);
    const std::size_t len = lead < 0x80                ? 1
                            : (lead & 0xE0) == 0xC0 ? 2
                            : (lead & 0xF0) == 0xE0 ? 3
                            : (lead & 0xF8) == 0xF0 ? 4
                                                    : 0;
    if (len == 0 || text.size() < len) return {0, 0};
    if (len == 1) return {lead, 1};
    // Keeps the lead byte's payload bits: mask 0x1F for two bytes, 0x0F for three, 0x07 for four.
    char32_t code = lead & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto next = static_cast<unsigned char>(text[k]);
        if ((next & 0xC0) != 0x80) return {0, 0};
        code = (code << 6) | (next & 0x3F);
    }
    // MIN_CODE[len] rejects overlong forms: C0 80 decodes to 0, which is below 0x80 for length 2.
    if (code < MIN_CODE[len] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {0, 0};
    return {code, len};
}

std::string quote_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += quote_text(items[i]);
    }
    out += ']';
    return out;
}

std::string fmt_int_list(std::span<const std::int64_t> values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(values[i]);
    }
    out += ']';
    return out;
}

std::string fill(std::string_view pattern, const std::vector<std::string>& args) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // A "{}" beyond the arguments stays literal and surplus arguments are dropped: fill("{}
        // and {}", {"a"}) gives "a and {}".
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next < args.size()) {
            out += args[next++];
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

}  // namespace orvik
