// Error values of the core: an algorithm returns a value or the message of what went wrong.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace orvik {

template <class T, class E = std::string>
using Result = std::expected<T, E>;

// `return fail("...")` reads better than spelling out std::unexpected at every error path.
template <class E = std::string>
inline std::unexpected<std::decay_t<E>> fail(E&& error) {
    return std::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

inline std::unexpected<std::string> fail(const char* message) {
    return std::unexpected<std::string>(message);
}

}  // namespace orvik
