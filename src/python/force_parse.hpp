// Python force tuples to the force program, and sensitivity requests to SensParam. Called with the
// interpreter lock held; a failure raises (ErrorAlreadySet with the Python error set), never with
// an argument name in front, and whatever was parsed before it is dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/forces/compiled_force.hpp"
#include "python/frame/py.hpp"

namespace orvik::py {

// One ("tag", item, ...) tuple (or tuple subclass) to its term.
forces::CompiledForce parse_force_tuple(PyObject* item);

// Every item of a list in order, each held by a strong reference while it is parsed: a conversion
// method that mutates the list cannot free an item under the parser.
forces::ForceList parse_force_list(PyObject* list);

// The parsed list with its ephemeris pairs resolved for `observer`: ready to evaluate.
forces::ForceList parse_bound_force_list(PyObject* list, std::string_view observer);

// (force_index, "cr" | "cd") pairs, as the calling function's argument parser converted them; None
// gives no request.
using SensRequests = std::optional<std::vector<std::tuple<std::uint64_t, std::string>>>;
std::vector<forces::SensParam> parse_sens_params(const SensRequests& requests, std::size_t n_forces);

}  // namespace orvik::py
