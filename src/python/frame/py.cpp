/*
 * Supplies the boundary's error signalling, a per-thread count of interpreter-lock scopes, and a
 * queue for references dropped without the lock. A Ref destroyed while lock_depth is zero goes
 * through decref_anywhere into the shared pending list. LockScope construction and ReleaseLock
 * destruction, both points where this thread holds the lock, drain that list. ReleaseLock saves
 * and zeroes the depth, so drops during native work are queued rather than decremented.
 */
#include "python/frame/py.hpp"

#include "core/support/parallel.hpp"

#include <mutex>
#include <vector>

namespace orvik::py {

namespace {

// Nesting count of LockScope on this thread; zero means the module does not know this thread holds
// the lock.
thread_local int lock_depth = 0;

std::mutex pending_mutex;
std::vector<PyObject*>& pending() {
    static std::vector<PyObject*> objects;
    return objects;
}

}  // namespace

void throw_error() {
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    throw ErrorAlreadySet{};
}

void raise(PyObject* type, const std::string& message) {
    PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
    if (!text) throw_error();
    PyErr_SetObject(type, text);
    Py_DECREF(text);
    throw ErrorAlreadySet{};
}

bool lock_held() { return lock_depth > 0; }

// Objects are swapped out and released only after the mutex is let go, because a destructor run by
// Py_DECREF may drop further references through decref_anywhere, which takes the same mutex.
void release_pending_references() {
    std::vector<PyObject*> objects;
    {
        std::lock_guard lock(pending_mutex);
        if (pending().empty()) return;
        objects.swap(pending());
    }
    for (PyObject* object : objects) Py_DECREF(object);
}

void decref_anywhere(PyObject* object) {
    if (lock_depth > 0) {
        Py_DECREF(object);
        return;
    }
    std::lock_guard lock(pending_mutex);
    pending().push_back(object);
}

// The depth is raised before draining, so references dropped by the drained objects' destructors
// are decremented at once instead of being queued again.
LockScope::LockScope() {
    prepare_thread_for_unwinding();
    ++lock_depth;
    release_pending_references();
}

LockScope::~LockScope() { --lock_depth; }

ReleaseLock::ReleaseLock() : state_(PyEval_SaveThread()), depth_(std::exchange(lock_depth, 0)) {}

ReleaseLock::~ReleaseLock() {
    PyEval_RestoreThread(state_);
    lock_depth = depth_;
    release_pending_references();
}

std::string type_name(PyObject* object) {
    PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__");
    std::string text = "?";
    if (name && PyUnicode_Check(name)) {
        Py_ssize_t size = 0;
        if (const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size)) text.assign(utf8, static_cast<std::size_t>(size));
    }
    Py_XDECREF(name);
    if (PyErr_Occurred()) PyErr_Clear();
    return text;
}

std::string exception_text(PyObject* exception) {
    std::string text;
    if (PyObject* str = PyObject_Str(exception)) {
        Py_ssize_t size = 0;
        if (const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size)) text.assign(utf8, static_cast<std::size_t>(size));
        Py_DECREF(str);
    }
    if (PyErr_Occurred()) {
        PyErr_Clear();
        text = "<exception str() failed>";
    }
    return text;
}

FetchedError fetch_error() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (!type) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        PyErr_Fetch(&type, &value, &traceback);
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback && value) PyException_SetTraceback(value, traceback);
    return {Ref::steal(type), Ref::steal(value), Ref::steal(traceback)};
}

}  // namespace orvik::py
