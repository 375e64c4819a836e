// The Python boundary's basic tools: owned references, the "a Python error is set" signal,
// interpreter-lock bookkeeping and the lock-release guard.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <utility>

namespace orvik::py {

// Thrown inside the boundary once a Python exception has been set; the guard turns it into a
// null return. Never crosses into the core.
struct ErrorAlreadySet {};

// A Python call reported failure: make sure an exception is set (SystemError when the call
// forgot to set one), then unwind to the guard.
[[noreturn]] void throw_error();

// The same for a failure whose exception we raise ourselves.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// Whether this thread holds the interpreter lock as far as the module knows. References dropped
// on a thread without it are queued and released the next time the module takes the lock.
bool lock_held();
void release_pending_references();

// Marks the interpreter lock as held by this thread for a scope (entry points, the drainer). It
// opens every entry from Python, the import included, so it also prepares the thread for unwinding
// before anything in the call can fail.
class LockScope {
public:
    LockScope();
    ~LockScope();
    LockScope(const LockScope&) = delete;
    LockScope& operator=(const LockScope&) = delete;
};

// Releases the interpreter lock for pure native work; re-acquires it when the scope ends, also
// when a panic unwinds through it. No Python object may be touched inside.
class ReleaseLock {
public:
    ReleaseLock();
    ~ReleaseLock();
    ReleaseLock(const ReleaseLock&) = delete;
    ReleaseLock& operator=(const ReleaseLock&) = delete;

private:
    PyThreadState* state_;
    int depth_;
};

template <class F>
decltype(auto) without_lock(F&& work) {
    ReleaseLock released;
    return std::forward<F>(work)();
}

void decref_anywhere(PyObject* object);

// An owned (strong) reference.
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* object) { return Ref(object); }
    static Ref borrow(PyObject* object) {
        Py_XINCREF(object);
        return Ref(object);
    }
    // A new reference from a Python API call; null means the call failed with an error set.
    static Ref check(PyObject* object) {
        if (!object) throw_error();
        return Ref(object);
    }
    Ref(const Ref& other) : object_(other.object_) { Py_XINCREF(object_); }
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ref() {
        if (object_) decref_anywhere(object_);
    }
    PyObject* get() const { return object_; }
    PyObject* release() { return std::exchange(object_, nullptr); }
    explicit operator bool() const { return object_ != nullptr; }

private:
    explicit Ref(PyObject* object) : object_(object) {}
    PyObject* object_ = nullptr;
};

// The type's name as the interpreter shows it in messages.
std::string type_name(PyObject* object);

// The text of an exception instance (str(exc)), never failing.
std::string exception_text(PyObject* exception);

// A pending exception, taken off the interpreter: type, value (normalised), traceback.
struct FetchedError {
    Ref type, value, traceback;
    void restore() {
        PyErr_Restore(type.release(), value.release(), traceback.release());
    }
};
FetchedError fetch_error();

}  // namespace orvik::py
