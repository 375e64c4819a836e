// SPICE_LOCK: the locked wrapper admits one thread at a time and refuses, rather than waits for,
// a second one. Each wrapped call runs in one scope of it.
#pragma once

#include <string>
#include <string_view>

#include "core/spice/cspice_error.hpp"
#include "core/spice/toolkit.hpp"

namespace orvik::cspice {

inline constexpr std::string_view CONTENTION_MESSAGE =
    "SPICE is already in use by another thread. If multi-threaded use is intentional wrap the call "
    "using `with_spice_lock()`.";

// Opens a scope: re-entrant on the holding thread; a Panic with CONTENTION_MESSAGE, without
// waiting, when another thread holds the lock. Inside it the calling thread also holds the
// toolkit (lock order: SPICE_LOCK, then the toolkit mutex). The first scope opened on a toolkit
// sets its error action "RETURN" and error device "NULL"; their failure is a Panic.
class SpiceScope {
public:
    SpiceScope();
    SpiceScope(const SpiceScope&) = delete;
    SpiceScope& operator=(const SpiceScope&) = delete;

    // The toolkit's entry points, or the Error saying that it could not be loaded.
    Result<const spice::Toolkit*, Error> toolkit() const;

private:
    struct Hold {
        Hold();
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
    };
    Hold hold_;
    spice::ToolkitLock toolkit_;
};

// A text for the toolkit inside a scope; a NUL byte in it is a Panic.
std::string scope_text(std::string_view text);

}  // namespace orvik::cspice
