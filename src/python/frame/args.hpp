// Argument kinds: how a Python argument becomes a native value. Each kind's `convert` also works
// on a single item (a tuple inside a force list) and then raises its own error, without the
// "argument '{}': " prefix that the parser adds.
#pragma once

#include "core/support/panic.hpp"
#include "python/frame/py.hpp"
#include "python/frame/signature.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace orvik::py {

// "'{type}' object cannot be converted to '{target}'" as a TypeError.
[[noreturn]] void raise_cannot_convert(PyObject* object, const char* target);

struct Float {
    using type = double;
    static double convert(PyObject* object);
};

struct U64 {
    using type = std::uint64_t;
    static std::uint64_t convert(PyObject* object);
};

struct I64 {
    using type = std::int64_t;
    static std::int64_t convert(PyObject* object);
};

// Narrow unsigned kinds: a value beyond the kind's range is an OverflowError.
template <class T>
struct UnsignedN {
    using type = T;
    static T convert(PyObject* object);
};
using U32 = UnsignedN<std::uint32_t>;
using U8 = UnsignedN<std::uint8_t>;

// Signed 32-bit, read through the platform's C long.
struct I32 {
    using type = std::int32_t;
    static std::int32_t convert(PyObject* object);
};

struct Bool {
    using type = bool;
    static bool convert(PyObject* object);
};

struct Str {
    using type = std::string;
    static std::string convert(PyObject* object);
};

// Any object, borrowed for the duration of the call.
struct Object {
    using type = PyObject*;
    static PyObject* convert(PyObject* object) { return object; }
};

// Any object, held by a strong reference (callables kept beyond the container that brought them).
struct OwnedObject {
    using type = Ref;
    static Ref convert(PyObject* object) { return Ref::borrow(object); }
};

// A list or list subclass, kept as the object itself (parsed item by item later).
struct PyListArg {
    using type = Ref;
    static Ref convert(PyObject* object);
};

// Calls `item(i, object)` for each item of any sequence except a str, each item held by a strong
// reference while it is converted; `on_length(n)` first hears the length (to reserve room).
// Returns the number of items.
template <class F, class L>
std::size_t for_each_item(PyObject* sequence, F&& item, L&& on_length);
template <class F>
std::size_t for_each_item(PyObject* sequence, F&& item) {
    return for_each_item(sequence, std::forward<F>(item), [](std::size_t) {});
}

// Sequences report their length; a hostile __len__ must not make us reserve gigabytes.
inline constexpr std::size_t RESERVE_CAP = 1 << 16;

// Any sequence of objects except a str, each item owned.
struct ObjectSeq {
    using type = std::vector<Ref>;
    static std::vector<Ref> convert(PyObject* object);
};

template <class K>
struct List {
    using type = std::vector<typename K::type>;
    static type convert(PyObject* object) {
        type out;
        for_each_item(object, [&](std::size_t, PyObject* item) { out.push_back(K::convert(item)); },
                      [&](std::size_t n) { out.reserve(std::min(n, RESERVE_CAP)); });
        return out;
    }
};

// A tuple of exactly sizeof...(Ks) items. A wrong length is a ValueError (not wrapped); with
// `LengthIsTypeError` it is a TypeError and so carries the argument's name.
template <bool LengthIsTypeError, class... Ks>
struct TupleOf {
    using type = std::tuple<typename Ks::type...>;
    static type convert(PyObject* object) {
        check(object);
        return convert_items(object, std::index_sequence_for<Ks...>{});
    }

private:
    static void check(PyObject* object);
    template <std::size_t... I>
    static type convert_items(PyObject* object, std::index_sequence<I...>) {
        return type{item<Ks>(object, I)...};
    }
    template <class K>
    static typename K::type item(PyObject* tuple, std::size_t i) {
        Ref held = Ref::check(PySequence_GetItem(tuple, static_cast<Py_ssize_t>(i)));
        return K::convert(held.get());
    }
};
template <class... Ks>
using Tuple = TupleOf<false, Ks...>;
template <class... Ks>
using StrictTuple = TupleOf<true, Ks...>;

// A dict (or subclass) of str to float, in the dict's order.
struct StrFloatDict {
    using type = std::vector<std::pair<std::string, double>>;
    static type convert(PyObject* object);
};

// A parameter whose default is None: None or an omitted argument is absent.
template <class K>
struct Optional {
    using type = std::optional<typename K::type>;
    static type convert(PyObject* object) {
        if (object == Py_None) return std::nullopt;
        return K::convert(object);
    }
};

// A parameter with a default other than None: omitted is absent (the binding applies the
// default), an explicit None goes to the kind and fails there.
template <class K>
struct Defaulted {
    using type = std::optional<typename K::type>;
    static type convert(PyObject* object) { return K::convert(object); }
};

// States given as a list of lists of floats: each inner list must have 6 items.
std::vector<std::array<double, 6>> state6_from_vec(const std::vector<std::vector<double>>& rows);

namespace detail {

template <class K>
struct omittable : std::false_type {};
template <class K>
struct omittable<Optional<K>> : std::true_type {};
template <class K>
struct omittable<Defaulted<K>> : std::true_type {};

// A conversion failure that is exactly a TypeError is re-raised as "argument '{}': {}".
[[noreturn]] void rethrow_for_argument(const std::string& name);

template <class K>
typename K::type convert_slot(PyObject* slot, const std::string& name) {
    if (!slot) {
        if constexpr (omittable<K>::value) return std::nullopt;
        else panic("required argument '" + name + "' was not matched");
    } else {
        try {
            return K::convert(slot);
        } catch (const ErrorAlreadySet&) {
            rethrow_for_argument(name);
        }
    }
}

template <class... Ks, std::size_t... I>
std::tuple<typename Ks::type...> convert_all(const Signature& signature, PyObject* const* slots,
                                              std::index_sequence<I...>) {
    // Braced initialisation converts in signature order; the first failure ends the call.
    return std::tuple<typename Ks::type...>{convert_slot<Ks>(slots[I], signature.parameter(I))...};
}

}  // namespace detail

// Matches the call against `signature` and converts every parameter with its kind.
template <class... Ks>
std::tuple<typename Ks::type...> extract(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
    ensure(signature.size() == sizeof...(Ks), "argument kinds do not match the text signature");
    PyObject* slots[sizeof...(Ks) + 1];
    match_arguments(signature, args, nargs, kwnames, slots);
    return detail::convert_all<Ks...>(signature, slots, std::index_sequence_for<Ks...>{});
}

// ---- inline definitions ----

template <class F, class L>
std::size_t for_each_item(PyObject* sequence, F&& item, L&& on_length) {
    if (PyUnicode_Check(sequence)) raise(PyExc_TypeError, "a str cannot be converted to a list");
    if (!PySequence_Check(sequence)) raise_cannot_convert(sequence, "Sequence");
    // The length is read once: items that a caller's conversion method appends are not visited,
    // and one that shrinks the sequence ends the conversion with the interpreter's IndexError.
    Py_ssize_t n = PySequence_Size(sequence);
    if (n < 0) throw_error();
    on_length(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref held = Ref::check(PySequence_GetItem(sequence, i));
        item(static_cast<std::size_t>(i), held.get());
    }
    return static_cast<std::size_t>(n);
}

template <class T>
T UnsignedN<T>::convert(PyObject* object) {
    std::uint64_t value = U64::convert(object);
    if (value > static_cast<std::uint64_t>(static_cast<T>(~T(0))))
        raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    return static_cast<T>(value);
}

template <bool LengthIsTypeError, class... Ks>
void TupleOf<LengthIsTypeError, Ks...>::check(PyObject* object) {
    if (!PyTuple_Check(object)) raise_cannot_convert(object, "PyTuple");
    Py_ssize_t length = PyTuple_Size(object);
    if (length != static_cast<Py_ssize_t>(sizeof...(Ks)))
        raise(LengthIsTypeError ? PyExc_TypeError : PyExc_ValueError,
              "expected tuple of length " + std::to_string(sizeof...(Ks)) + ", but got tuple of length " +
                  std::to_string(length));
}

}  // namespace orvik::py
