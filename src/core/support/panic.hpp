// The unrecoverable failure: a broken invariant, an index out of range, a failed allocation of a
// Python object. It unwinds to the guard at the Python boundary (also from pool workers, which
// carry it back to the caller) and becomes the panic exception there.
#pragma once

#include <exception>
#include <string>

namespace orvik {

class Panic : public std::exception {
public:
    explicit Panic(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

[[noreturn]] inline void panic(std::string message) { throw Panic(std::move(message)); }

// An internal invariant: failing it is a bug in this library, never a caller's mistake.
inline void ensure(bool condition, const char* message) {
    if (!condition) panic(message);
}

}  // namespace orvik
