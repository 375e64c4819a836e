// The locked wrapper's error record and its control of the toolkit's error handling.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/support/result.hpp"

namespace orvik::cspice {

struct Error {
    std::string short_message;
    std::string explanation;
    std::string long_message;
    std::string traceback;

    // Error { short_message: "…", explanation: "…", long_message: "…", traceback: "…" }
    std::string debug() const;
};

enum class ErrorAction { Abort = 0, Ignore = 1, Report = 2, Return = 3, Default = 4 };

std::string_view text(ErrorAction action);

struct ErrorDevice {
    enum Kind { Screen, Null, File };
    Kind kind;
    std::string path;  // for File

    std::string_view text() const;
};

// The pending toolkit error with its four texts, clearing the status; nothing when none is pending.
std::optional<Error> fetch_error();

Result<void, Error> set_error_action(ErrorAction action);
Result<void, Error> set_error_device(const ErrorDevice& device);

}  // namespace orvik::cspice
