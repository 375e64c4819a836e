/*
 * Reads and steers the toolkit's error system under SpiceScope. fetch_error checks the failure
 * flag, copies the short, explanation and long messages and the traceback into zero-filled
 * buffers, clears the status, and decodes each text. set_error_action and set_error_device pass
 * their keyword to the matching "SET" entry point and report any error it raises through
 * fetch_error.
 */
#include "core/spice/cspice_error.hpp"

#include <array>
#include <cstring>

#include "core/spice/c_text.hpp"
#include "core/spice/cspice_lock.hpp"
#include "core/support/format.hpp"
#include "core/support/panic.hpp"

namespace orvik::cspice {

namespace {

// Each one longer than the toolkit's longest text of its kind, so a NUL always ends it.
constexpr int SHORT_LEN = 26;
constexpr int EXPLAIN_LEN = 81;
constexpr int LONG_LEN = 1841;
constexpr int TRACE_LEN = 3696;

template <std::size_t N>
std::string message_text(const std::array<char, N>& buffer) {
    // The texts are read only up to a NUL, so a buffer without one is a Panic rather than a
    // truncated message.
    if (std::memchr(buffer.data(), 0, N) == nullptr) panic("missing nul terminator");
    return spice::buffer_text(buffer);
}

using Setter = void (*)(const char*, int, char*);

Result<void, Error> set(Setter spice::Toolkit::*entry, std::string_view value) {
    SpiceScope scope;
    std::string copy = scope_text(value);
    auto toolkit = scope.toolkit();
    if (!toolkit) return std::unexpected(toolkit.error());
    ((*toolkit)->*entry)("SET", 0, copy.data());
    if (auto error = fetch_error()) return std::unexpected(std::move(*error));
    return {};
}

}  // namespace

std::string Error::debug() const {
    return "Error { short_message: " + quote_text(short_message) + ", explanation: " + quote_text(explanation) +
           ", long_message: " + quote_text(long_message) + ", traceback: " + quote_text(traceback) + " }";
}

std::string_view text(ErrorAction action) {
    static constexpr std::array<std::string_view, 5> TEXTS = {"ABORT", "IGNORE", "REPORT", "RETURN", "DEFAULT"};
    return TEXTS[static_cast<std::size_t>(action)];
}

std::string_view ErrorDevice::text() const {
    switch (kind) {
        case Screen: return "SCREEN";
        case Null: return "NULL";
        case File: break;
    }
    // For File the device text is the path itself: a view into this object, valid only while the
    // object lives.
    return path;
}

std::optional<Error> fetch_error() {
    SpiceScope scope;
    auto toolkit = scope.toolkit();
    // Without a loaded toolkit no error can be pending, so nothing is returned.
    if (!toolkit || (*toolkit)->failed_c() == 0) return std::nullopt;
    std::array<char, SHORT_LEN> short_message{};
    std::array<char, EXPLAIN_LEN> explanation{};
    std::array<char, LONG_LEN> long_message{};
    std::array<char, TRACE_LEN> traceback{};
    const spice::Toolkit& t = **toolkit;
    t.getmsg_c("SHORT", SHORT_LEN, short_message.data());
    t.getmsg_c("EXPLAIN", EXPLAIN_LEN, explanation.data());
    t.getmsg_c("LONG", LONG_LEN, long_message.data());
    t.qcktrc_c(TRACE_LEN, traceback.data());
    // All four texts are read before reset_c clears the failure status, so the messages belong to
    // the error just found.
    t.reset_c();
    return Error{message_text(short_message), message_text(explanation), message_text(long_message),
                 message_text(traceback)};
}

Result<void, Error> set_error_action(ErrorAction action) { return set(&spice::Toolkit::erract_c, text(action)); }

Result<void, Error> set_error_device(const ErrorDevice& device) {
    return set(&spice::Toolkit::errdev_c, device.text());
}

}  // namespace orvik::cspice
