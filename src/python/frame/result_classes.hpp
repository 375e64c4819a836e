// The nine result classes: read-only views of native records, created only by the module.
#pragma once

#include "core/correction/shooting_results.hpp"
#include "core/ode/step_results.hpp"
#include "core/periodic/planar_pal_result.hpp"
#include "core/transfer/transfer_results.hpp"
#include "python/frame/classes.hpp"

namespace orvik::py {

// Declares one factory per result class, nine in all. Each takes a native record by value and
// returns a Python object of the matching class, which presents the record's fields as read-only
// attributes. The classes themselves are defined in result_classes.cpp.
PyObject* new_step_result(StepResult record);
PyObject* new_cowell_result(CowellResult record);
PyObject* new_multistep_result(MultistepResult record);
PyObject* new_wsb_candidate(WsbCandidate record);
PyObject* new_low_energy_patch_candidate(LowEnergyPatchCandidate record);
PyObject* new_transfer_point_result(TransferPointResult record);
PyObject* new_planar_pal_result(PlanarPalRustResult record);
PyObject* new_multiple_shooting_result(MultipleShootingRustResult record);
PyObject* new_segmented_shooting_result(SegmentedShootingResult record);

}  // namespace orvik::py
