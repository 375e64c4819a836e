/*
 * Moves texts across the toolkit boundary: outgoing texts are copied and refused if they hold a
 * NUL, and incoming buffers are cut at their first NUL and decoded as UTF-8 with ill-formed bytes
 * replaced. The decoder checks each multi-byte sequence against the byte ranges its lead byte
 * allows and writes one replacement per maximal ill-formed subpart.
 */
#include "core/spice/c_text.hpp"

#include <cstring>

namespace orvik::spice {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the sequence a lead byte starts (0 for a byte that starts none) and the range of the
// byte after it; the narrow ranges exclude overlong forms, surrogates and code points past U+10FFFF.
struct Lead {
    int length;
    unsigned char low, high;
};

// The second byte's range is narrowed for E0, ED, F0 and F4; bytes 0x80 to 0xC1 and 0xF5 to 0xFF
// start no sequence.
Lead lead_of(unsigned char c) {
    if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
    if (c == 0xE0) return {3, 0xA0, 0xBF};
    if (c == 0xED) return {3, 0x80, 0x9F};
    if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
    if (c == 0xF0) return {4, 0x90, 0xBF};
    if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
    if (c == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

}  // namespace

Result<std::string> c_text(std::string_view text) {
    auto nul = text.find('\0');
    if (nul == std::string_view::npos) return std::string(text);
    // Every byte is listed in decimal; for example "a\0b" gives "nul byte at position 1 in [97, 0,
    // 98]".
    std::string message = "nul byte at position " + std::to_string(nul) + " in [";
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i) message += ", ";
        message += std::to_string(static_cast<unsigned char>(text[i]));
    }
    return fail(message + "]");
}

std::string buffer_text(std::span<const char> buffer) {
    const void* nul = std::memchr(buffer.data(), 0, buffer.size());
    std::size_t length = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - buffer.data()) : buffer.size();
    return utf8_lossy(std::string_view(buffer.data(), length));
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            out += bytes[i++];
            continue;
        }
        Lead lead = lead_of(c);
        std::size_t end = i + 1;
        // Each accepted continuation byte advances end. The first bad byte stops the scan without
        // being consumed, so it is examined again as a new lead.
        for (int k = 1; k < lead.length && end < bytes.size(); ++k, ++end) {
            auto b = static_cast<unsigned char>(bytes[end]);
            bool ok = k == 1 ? (b >= lead.low && b <= lead.high) : (b >= 0x80 && b <= 0xBF);
            if (!ok) break;
        }
        // Example: E2 82 41 stops at 41 with two of three bytes, so one replacement is written and
        // 41 is then copied as ASCII; a lone 80 has length 0 and is replaced on its own.
        if (lead.length > 0 && end - i == static_cast<std::size_t>(lead.length))
            out += bytes.substr(i, end - i);
        else
            out += REPLACEMENT;
        i = end;
    }
    return out;
}

}  // namespace orvik::spice
