// RkMethod and MultistepMethod as Python classes, and their argument kinds.
#pragma once

#include "core/ode/butcher.hpp"
#include "core/ode/multistep_method.hpp"
#include "python/frame/py.hpp"

namespace orvik::py {

// Instances of the class (or a subtype) only; an int is refused even where it compares equal.
struct RkMethodArg {
    using type = RkMethod;
    static RkMethod convert(PyObject* object);
};

struct MultistepMethodArg {
    using type = MultistepMethod;
    static MultistepMethod convert(PyObject* object);
};

}  // namespace orvik::py
