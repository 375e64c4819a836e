/*
 * Defines the nine result classes as Python types over native records. Each spec function lists
 * read-only attribute getters made by get_field and a dealloc slot; the three step results also
 * get a repr. A ClassCell pairs each class name with its spec function, and the new_ functions
 * move a record into a fresh instance of the matching cell's class. The specs list no constructor
 * slot, so Python code only receives these objects from the module.
 */
#include "python/frame/result_classes.hpp"

#include "core/support/format.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/guard.hpp"

namespace orvik::py {

namespace {

// Every read builds a new Python object from the stored field.
template <class R, auto Field>
PyObject* get_field(PyObject* self, void*) {
    // guarded turns a thrown error into a null return. No table has a setter, so assigning an
    // attribute fails from Python. Each read converts the member anew, so a list-valued field
    // gives a new list every time.
    return guarded([&] { return to_py(record_of<R>(self).*Field); });
}

// The member name is stringified into the attribute name, so the Python attribute always matches
// the C++ field; the null setter makes it read-only.
#define ORVIK_FIELD(R, name, doc) PyGetSetDef{#name, &get_field<R, &R::name>, nullptr, doc, nullptr}
#define ORVIK_PLAIN(R, name) ORVIK_FIELD(R, name, nullptr)
// The all-null entry ends a getset table, as CPython requires.
constexpr PyGetSetDef END = {nullptr, nullptr, nullptr, nullptr, nullptr};

// "Name(vec=[...], error=1.235e-9, h_next=5.000e-1)" for the three step results.
template <class R, auto Vector, const char* Name, const char* VectorName>
PyObject* step_repr(PyObject* self) {
    // The vector is shown through Python's own list repr. If that repr fails, the error is
    // reported as unraisable and a placeholder is used, so the repr still returns. A failed UTF-8
    // read instead propagates as an error.
    return guarded([&] {
        const R& record = record_of<R>(self);
        // Ref::steal takes ownership of the new list from to_py; it is released when the lambda
        // returns, also when an error is thrown.
        Ref list = Ref::steal(to_py(record.*Vector));
        std::string shown;
        if (Ref text = Ref::steal(PyObject_Repr(list.get()))) {
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
            if (!utf8) throw_error();
            shown.assign(utf8, static_cast<std::size_t>(size));
        } else {
            PyErr_WriteUnraisable(list.get());
            shown = "<unprintable list object>";
        }
        // The class and vector names come from template arguments, so one function serves all
        // three step classes.
        return to_py(std::string(Name) + "(" + VectorName + "=" + shown + ", error=" + fmt_exp(record.error, 3) +
                     ", h_next=" + fmt_exp(record.h_next, 3) + ")");
    });
}

// The instance size comes from Instance<R>. The repr slot is appended only when one is passed,
// which leaves the default repr for the other six classes.
template <class R>
ClassSpec spec_of(const char* name, const char* doc, PyGetSetDef* fields, reprfunc repr = nullptr) {
    ClassSpec spec{name, doc, static_cast<int>(sizeof(Instance<R>)),
                   {{Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<R>)}, {Py_tp_getset, fields}}};
    if (repr) spec.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(repr)});
    return spec;
}

// Named char arrays, because these names are template arguments of step_repr, which a string
// literal cannot be.
constexpr char STEP_RESULT[] = "StepResult", COWELL_RESULT[] = "CowellResult", MULTISTEP_RESULT[] = "MultistepResult";
constexpr char Y_NEW[] = "y_new", X_NEW[] = "x_new";

ClassSpec step_result_spec() {
    // Static, as in every spec, because the created type keeps using this table after the function
    // returns.
    static PyGetSetDef fields[] = {ORVIK_PLAIN(StepResult, y_new), ORVIK_PLAIN(StepResult, error),
                                   ORVIK_PLAIN(StepResult, h_next), END};
    return spec_of<StepResult>(STEP_RESULT, "单步 Runge-Kutta 的结果。", fields,
                               &step_repr<StepResult, &StepResult::y_new, STEP_RESULT, Y_NEW>);
}

// CowellResult's repr prints x_new under that name; its history field is exposed but left out of
// the repr, as in MultistepResult.
ClassSpec cowell_result_spec() {
    static PyGetSetDef fields[] = {ORVIK_PLAIN(CowellResult, x_new), ORVIK_PLAIN(CowellResult, error),
                                   ORVIK_PLAIN(CowellResult, h_next), ORVIK_PLAIN(CowellResult, history), END};
    return spec_of<CowellResult>(
        COWELL_RESULT,
        "单步 Cowell (Störmer-Cowell) 的结果。`x_new` 仅含位置；\n历史缓冲混合位置与加速度采样（见 `cowell_step` ）。",
        fields, &step_repr<CowellResult, &CowellResult::x_new, COWELL_RESULT, X_NEW>);
}

// The same three fields as StepResult plus history; the repr lists only y_new, error and h_next.
ClassSpec multistep_result_spec() {
    static PyGetSetDef fields[] = {ORVIK_PLAIN(MultistepResult, y_new), ORVIK_PLAIN(MultistepResult, error),
                                   ORVIK_PLAIN(MultistepResult, h_next), ORVIK_PLAIN(MultistepResult, history), END};
    return spec_of<MultistepResult>(
        MULTISTEP_RESULT, "单步多步的结果。携带滚动后的历史缓冲，供 Python 传播循环传入下一步调用。", fields,
        &step_repr<MultistepResult, &MultistepResult::y_new, MULTISTEP_RESULT, Y_NEW>);
}

// Thirteen read-only attributes and no repr argument, so instances show the default object repr.
ClassSpec wsb_candidate_spec() {
    using R = WsbCandidate;
    static PyGetSetDef fields[] = {ORVIK_PLAIN(R, departure_state),
                                   ORVIK_PLAIN(R, perilune_state),
                                   ORVIK_PLAIN(R, arrival_state),
                                   ORVIK_PLAIN(R, sun_phase0),
                                   ORVIK_PLAIN(R, departure_phase),
                                   ORVIK_PLAIN(R, tof_sec),
                                   ORVIK_PLAIN(R, perilune_alt_km),
                                   ORVIK_PLAIN(R, perilune_time_dim),
                                   ORVIK_PLAIN(R, h2_kepler),
                                   ORVIK_PLAIN(R, dv_departure),
                                   ORVIK_PLAIN(R, dv_arrival),
                                   ORVIK_PLAIN(R, total_dv),
                                   ORVIK_PLAIN(R, arrival_time_dim),
                                   END};
    return spec_of<R>("WsbCandidate", "WSB 候选结果（由原生模块绑定导出到 Python）。", fields);
}

// Seven read-only attributes; like the other candidate and shooting classes, it passes no repr.
ClassSpec low_energy_patch_candidate_spec() {
    using R = LowEnergyPatchCandidate;
    static PyGetSetDef fields[] = {ORVIK_PLAIN(R, state_a), ORVIK_PLAIN(R, state_b), ORVIK_PLAIN(R, i_a),
                                   ORVIK_PLAIN(R, i_b),     ORVIK_PLAIN(R, delta_r), ORVIK_PLAIN(R, delta_v),
                                   ORVIK_PLAIN(R, cost),    END};
    return spec_of<R>("LowEnergyPatchCandidate", "低能转移流形截面状态配对结果（由原生模块绑定导出到 Python）。", fields);
}

// Twenty-seven attributes. A record member gets a Python attribute only through a line in this
// table, so a member missing here stays invisible from Python.
ClassSpec transfer_point_result_spec() {
    using R = TransferPointResult;
    static PyGetSetDef fields[] = {
        ORVIK_PLAIN(R, status),
        ORVIK_PLAIN(R, cause),
        ORVIK_PLAIN(R, message),
        ORVIK_PLAIN(R, departure_state),
        ORVIK_PLAIN(R, departure_time),
        ORVIK_PLAIN(R, alpha),
        ORVIK_PLAIN(R, transfer_trajectory),
        ORVIK_PLAIN(R, transfer_times),
        ORVIK_PLAIN(R, transfer_time),
        ORVIK_PLAIN(R, min_distance),
        ORVIK_PLAIN(R, min_distance_idx),
        ORVIK_PLAIN(R, min_distance_orbit_idx),
        ORVIK_PLAIN(R, dv_departure),
        ORVIK_PLAIN(R, dv_insertion),
        ORVIK_PLAIN(R, intersection_found),
        ORVIK_PLAIN(R, intersection_point),
        ORVIK_PLAIN(R, intersection_idx),
        ORVIK_PLAIN(R, first_intersection_idx),
        ORVIK_PLAIN(R, first_intersection_time),
        ORVIK_PLAIN(R, first_min_distance_idx),
        ORVIK_PLAIN(R, first_min_distance_time),
        ORVIK_PLAIN(R, local_minimum_found),
        ORVIK_PLAIN(R, local_minimum_distance),
        ORVIK_PLAIN(R, local_minimum_idx),
        ORVIK_PLAIN(R, collision_found),
        ORVIK_PLAIN(R, collision_body),
        ORVIK_PLAIN(R, collision_idx),
        END};
    return spec_of<R>("TransferPointResult",
                      "单个候选点的评估结果。成员与宿主包顺序搜索组装的候选字典一一对应，"
                      "从 Python 侧均为只读；宿主包的包装层把结果列表转换为字典列表。",
                      fields);
}

// Fifteen read-only attributes, each converted by to_py on every read.
ClassSpec planar_pal_result_spec() {
    using R = PlanarPalRustResult;
    static PyGetSetDef fields[] = {ORVIK_PLAIN(R, states),
                                   ORVIK_PLAIN(R, periods),
                                   ORVIK_PLAIN(R, closure_errors),
                                   ORVIK_PLAIN(R, newton_iterations),
                                   ORVIK_PLAIN(R, tangent_system_ranks),
                                   ORVIK_PLAIN(R, tangent_system_conditions),
                                   ORVIK_PLAIN(R, augmented_system_ranks),
                                   ORVIK_PLAIN(R, augmented_system_conditions),
                                   ORVIK_PLAIN(R, step_sizes),
                                   ORVIK_PLAIN(R, jacobi_drifts),
                                   ORVIK_PLAIN(R, status),
                                   ORVIK_PLAIN(R, cause),
                                   ORVIK_PLAIN(R, message),
                                   ORVIK_PLAIN(R, steps),
                                   ORVIK_PLAIN(R, step_size),
                                   END};
    return spec_of<R>("PlanarPalRustResult", "Python 可见的完整周期 PAL 结果。成员始终包含初始种子；软失败保留已收敛成员。",
                      fields);
}

// The two shooting results use ORVIK_FIELD, so each attribute carries its own docstring, which
// help() shows for that attribute.
ClassSpec multiple_shooting_result_spec() {
    using R = MultipleShootingRustResult;
    static PyGetSetDef fields[] = {
        ORVIK_FIELD(R, t_patch, "修正后的时间节点，形状 (N,)"),
        ORVIK_FIELD(R, state_patch, "修正后的状态量，形状 (N, 6)"),
        ORVIK_FIELD(R, status, "最终状态（受控值：`converged` / `max_iterations` / `stagnated`）。"),
        ORVIK_FIELD(R, cause, "最终原因（受控值，与 `status` 一一对应）。"),
        ORVIK_FIELD(R, message, "面向调用方的最终诊断信息。"),
        ORVIK_FIELD(R, iterations, "实际迭代次数"),
        ORVIK_FIELD(R, max_residual, "最终最大残差（加权 max：位置分量原值，速度分量 × vel_weight）。"),
        ORVIK_FIELD(R, position_residual, "最终最大位置残差（km，未加权）。分离报告便于诊断速度连续性。"),
        ORVIK_FIELD(R, velocity_residual, "最终最大速度残差（km/s，未加权）。"),
        ORVIK_FIELD(R, residual_history, "每次迭代最大残差的历史（加权 max）"),
        END};
    return spec_of<R>("MultipleShootingRustResult", "多重打靶迭代结果。", fields);
}

// Nine documented attributes, set up the same way as the multiple-shooting result.
ClassSpec segmented_shooting_result_spec() {
    using R = SegmentedShootingResult;
    static PyGetSetDef fields[] = {
        ORVIK_FIELD(R, t_patch, "修正后的时间节点"),
        ORVIK_FIELD(R, state_patch, "修正后的状态量"),
        ORVIK_FIELD(R, status, "最终状态（受控值，与多重打靶结果契约一致）。"),
        ORVIK_FIELD(R, cause, "最终原因（受控值，与 `status` 一一对应）。"),
        ORVIK_FIELD(R, message, "面向调用方的最终诊断信息。"),
        ORVIK_FIELD(R, total_iterations, "总迭代次数"),
        ORVIK_FIELD(R, max_residual, "最终残差"),
        ORVIK_FIELD(R, stage_residuals, "每阶段的残差历史（第 1 步各段 + 各合并层合并段，按执行顺序）"),
        ORVIK_FIELD(R, n_segments, "分段数"),
        END};
    return spec_of<R>("SegmentedShootingResult", "分段打靶拼接结果。", fields);
}

#undef ORVIK_PLAIN
#undef ORVIK_FIELD

// Each cell's name must equal the class row's name in the registry table, because
// init_integrators_module finds the class with find_class(row.name) and treats a miss as
// unrecoverable.
ClassCell step_result_class("StepResult", &step_result_spec);
ClassCell cowell_result_class("CowellResult", &cowell_result_spec);
ClassCell multistep_result_class("MultistepResult", &multistep_result_spec);
ClassCell wsb_candidate_class("WsbCandidate", &wsb_candidate_spec);
ClassCell low_energy_patch_candidate_class("LowEnergyPatchCandidate", &low_energy_patch_candidate_spec);
ClassCell transfer_point_result_class("TransferPointResult", &transfer_point_result_spec);
ClassCell planar_pal_result_class("PlanarPalRustResult", &planar_pal_result_spec);
ClassCell multiple_shooting_result_class("MultipleShootingRustResult", &multiple_shooting_result_spec);
ClassCell segmented_shooting_result_class("SegmentedShootingResult", &segmented_shooting_result_spec);

}  // namespace

// Each record is taken by value and moved into the instance, so a caller can pass a temporary
// without copying its contents.
PyObject* new_step_result(StepResult record) { return new_instance(step_result_class, std::move(record)); }
PyObject* new_cowell_result(CowellResult record) { return new_instance(cowell_result_class, std::move(record)); }
PyObject* new_multistep_result(MultistepResult record) {
    return new_instance(multistep_result_class, std::move(record));
}
PyObject* new_wsb_candidate(WsbCandidate record) { return new_instance(wsb_candidate_class, std::move(record)); }
PyObject* new_low_energy_patch_candidate(LowEnergyPatchCandidate record) {
    return new_instance(low_energy_patch_candidate_class, std::move(record));
}
PyObject* new_transfer_point_result(TransferPointResult record) {
    return new_instance(transfer_point_result_class, std::move(record));
}
PyObject* new_planar_pal_result(PlanarPalRustResult record) {
    return new_instance(planar_pal_result_class, std::move(record));
}
PyObject* new_multiple_shooting_result(MultipleShootingRustResult record) {
    return new_instance(multiple_shooting_result_class, std::move(record));
}
PyObject* new_segmented_shooting_result(SegmentedShootingResult record) {
    return new_instance(segmented_shooting_result_class, std::move(record));
}

}  // namespace orvik::py
