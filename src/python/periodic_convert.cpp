/*
 * Turns a family continuation result into a Python dict. Each member becomes its own dict of
 * states, times, period, errors and diagnostics. Those dicts are gathered in a list under
 * "members", next to the result's type, periodicity, status, cause, message and counts. The member
 * dicts are built first and put into a list, which a Ref holds while the outer dict is filled. The
 * outer dict comes back as a new reference released from the builder.
 */
#include "python/periodic_convert.hpp"

#include "python/frame/convert.hpp"

namespace orvik::py {

namespace {

// One key per member field, each under the field's own name, so the Python side reads the same
// names as the C++ struct.
PyObject* member_to_dict(const FamilyMember& member) {
    DictBuilder out;
    out.set("states", member.states)
        .set("times", member.times)
        .set("period", member.period)
        .set("closure_error", member.closure_error)
        .set("amplitude_km", member.amplitude_km)
        .set("perilune_height_km", member.perilune_height_km)
        .set("sampling_fraction", member.sampling_fraction)
        .set("jacobi_drift", member.jacobi_drift)
        .set("newton_iterations", member.newton_iterations)
        .set("tangent_system_rank", member.tangent_system_rank)
        .set("tangent_system_condition", member.tangent_system_condition)
        .set("augmented_system_rank", member.augmented_system_rank)
        .set("augmented_system_condition", member.augmented_system_condition)
        .set("step_size", member.step_size);
    return out.release();
}

}  // namespace

PyObject* family_result_to_dict(const FamilyResult& result) {
    PyObject* members = made(PyList_New(static_cast<Py_ssize_t>(result.members.size())));
    // The Ref owns the new list while the outer dict is built. PyList_SetItem takes over each
    // member dict's reference, so the loop does no reference counting of its own.
    Ref held = Ref::steal(members);
    for (std::size_t i = 0; i < result.members.size(); ++i)
        PyList_SetItem(members, static_cast<Py_ssize_t>(i), member_to_dict(result.members[i]));
    DictBuilder out;
    // requested_members is passed through as given, while generated_members is the length of the
    // list actually built. In the probe's sample these are 5 and 2.
    out.set("family_type", result.family_type)
        .set("periodicity", result.periodicity)
        .set("status", std::string(result.status))
        .set("cause", std::string(result.cause))
        .set("message", result.message)
        .set("requested_members", result.requested_members)
        .set("generated_members", static_cast<std::uint64_t>(result.members.size()))
        .set("members", held);
    return out.release();
}

}  // namespace orvik::py
