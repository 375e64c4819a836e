// A function's parameter list, read from its text signature, and argument matching against it.
#pragma once

#include "python/frame/py.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace orvik::py {

struct Signature {
    std::string name;                     // the function's name
    std::vector<std::string> positional;  // positional parameters in signature order
    std::vector<std::string> keyword_only;
    std::size_t required = 0;             // leading positional parameters without a default
    std::size_t size() const { return positional.size() + keyword_only.size(); }
    const std::string& parameter(std::size_t i) const {
        return i < positional.size() ? positional[i] : keyword_only[i - positional.size()];
    }
};

// "f(a, b=None, *, c=None)" -> its parameter list. Malformed text is a bug of this library.
Signature parse_signature(std::string_view text);

// Fills `slots` (one per parameter, positional first) with borrowed arguments, or raises the
// matching TypeError: too many positional arguments, an unexpected or repeated keyword, missing
// required arguments.
void match_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** slots);

}  // namespace orvik::py
