// The panic guard around every function handed to the interpreter.
#pragma once

#include "core/support/panic.hpp"
#include "python/frame/py.hpp"

#include <exception>
#include <new>

namespace orvik::py {

// The panic exception class (derived from BaseException), created on first use.
PyObject* panic_exception_type();

// Sets the panic exception with `message` (MemoryError when there is no memory left to build it);
// returns null for the caller to return.
PyObject* set_panic(const char* message) noexcept;

[[noreturn]] void abort_uncaught() noexcept;

// Called on an error fetched after a Python callable ran: a panic that went through Python
// (a nested call of this module inside a callback) continues as a panic here.
void resume_if_panic(const FetchedError& error);

template <class F>
PyObject* guarded(F&& body) noexcept {
    try {
        try {
            LockScope scope;
            return body();
        } catch (const ErrorAlreadySet&) {
            return nullptr;
        } catch (const Panic& failure) {
            return set_panic(failure.what());
        } catch (const std::bad_alloc&) {
            return set_panic("memory allocation failed");
        } catch (const std::exception& failure) {
            return set_panic(failure.what());
        }
    } catch (...) {
        abort_uncaught();
    }
}

}  // namespace orvik::py
