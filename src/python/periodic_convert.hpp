// The family result as the Python dict the family functions return.
#pragma once

#include "core/periodic/family.hpp"
#include "python/frame/py.hpp"

namespace orvik::py {

PyObject* family_result_to_dict(const FamilyResult& result);

}  // namespace orvik::py
