// Python entry points of the MEGNO propagators in the CR3BP and the BCR4BP.
#include "core/restricted/adaptive_t_eval_loop.hpp"
#include "core/restricted/megno_propagation.hpp"
#include "python/frame/args.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/failure.hpp"
#include "python/frame/guard.hpp"
#include "python/frame/registry.hpp"
#include "python/restricted_checks.hpp"

#include <algorithm>

namespace orvik::py {

namespace {

// Help text for the CR3BP entry point; register_function below attaches it to
// propagate_cr3bp_megno_py. The keys it lists are a subset of what megno_result_to_dict actually
// sets.
constexpr const char* CR3BP_MEGNO_DOC =
    "Python 接口：CR3BP MEGNO 传播（14 维：状态 + 切变分 + 两累加器）。\n"
    "\n"
    "纯数学（无量纲），不依赖 SPICE。返回式 142 的 Y(t) 与 Ȳ(t)；正则\n"
    "轨迹 Ȳ → 2，混沌轨迹线性增长（斜率 ∝ 最大 Lyapunov 指数）。\n"
    "\n"
    "# 参数\n"
    "同 `propagate_cr3bp_stm_py` ，另加 `initial_delta`（切向量初值，\n"
    "None = (1,0,0,0,0,0)）。\n"
    "\n"
    "# 返回\n"
    "`{\"states\": [[...]], \"y\": [...], \"ybar\": [...], \"time\": [...],\n"
    "\"n_steps\": int, \"n_rejected\": int}`。";

constexpr const char* BCR4BP_MEGNO_DOC =
    "Python 接口：BCR4BP MEGNO 传播（太阳参数语义同 `propagate_bcr4bp_py`）。";

// Start point of a MEGNO run after validation. delta stays nullopt when the caller passed None,
// and it is forwarded to the propagator in that form.
struct MegnoStart {
    State6 state;
    std::optional<State6> delta;
};

// Validates in a fixed order: initial_state first, then initial_delta (only if given), then the
// time span, t_eval, rtol and max_step through check_loop_settings. A bad state is therefore
// reported before a bad delta or a bad loop setting.
MegnoStart checked_start(const std::vector<double>& initial_state, const std::optional<std::vector<double>>& initial_delta,
                         double t0, double t1, const std::vector<double>& t_eval, double rtol,
                         std::optional<double> max_step) {
    // The delta slot starts empty, so a None initial_delta never reaches checked_state6.
    MegnoStart start{checked_state6("initial_state", initial_state), std::nullopt};
    if (initial_delta) start.delta = checked_state6("initial_delta", *initial_delta);
    check_loop_settings(t0, t1, t_eval, rtol, max_step);
    return start;
}

// Builds the Python dict from the trajectory fields under fixed keys, including "deltas".
// release() hands the new dict to the caller as the returned object.
PyObject* megno_result_to_dict(const MegnoTrajectory& trajectory) {
    DictBuilder result;
    result.set("states", trajectory.states);
    result.set("deltas", trajectory.deltas);
    result.set("y", trajectory.y);
    result.set("ybar", trajectory.ybar);
    result.set("time", trajectory.time);
    result.set("n_steps", trajectory.n_steps);
    result.set("n_rejected", trajectory.n_rejected);
    return result.release();
}

// An error result is turned into a Python exception whose message starts with context. A
// successful result is converted to the dict.
PyObject* finish(const char* context, Result<MegnoTrajectory>&& trajectory) {
    if (!trajectory) raise_propagation_failure(context, trajectory.error());
    return megno_result_to_dict(*trajectory);
}

// Fast-call entry point: positional args, their count and the keyword names arrive unparsed, and
// extract matches them against the registered signature. guarded carries failures out of the
// noexcept body.
PyObject* propagate_cr3bp_megno_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        // The function-local static means the signature is looked up once, on the first call, and
        // reused afterwards.
        static const Signature& signature = signature_of("propagate_cr3bp_megno_py");
        auto [mu, t_span, t_eval, initial_state, rtol, atol, initial_delta, max_step, max_steps] =
            extract<Float, Tuple<Float, Float>, List<Float>, List<Float>, Float, Float, Optional<List<Float>>,
                    Optional<Float>, Optional<U64>>(signature, args, nargs, kwnames);
        auto [t0, t1] = t_span;
        // All validation runs before the lock is released, so argument errors are raised while
        // Python is still held.
        const MegnoStart start = checked_start(initial_state, initial_delta, t0, t1, t_eval, rtol, max_step);
        // Only the propagation runs inside without_lock; its lambda touches plain C++ values.
        // finish runs after the lambda returns, so dict building and exception raising happen with
        // the lock held again.
        return finish("CR3BP MEGNO propagation failed", without_lock([&] {
                          return propagate_cr3bp_megno(mu, t0, t1, t_eval, start.state, start.delta, rtol, atol,
                                                       max_step, max_steps);
                      }));
    });
}

// Same flow as the CR3BP entry point, with five extra parameters describing the sun.
PyObject* propagate_bcr4bp_megno_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("propagate_bcr4bp_megno_py");
        auto [mu, mu_sun, sun_distance, sun_angular_rate, sun_phase0, t_span, t_eval, initial_state, rtol, atol,
              initial_delta, max_step, max_steps] =
            extract<Float, Float, Float, Float, Float, Tuple<Float, Float>, List<Float>, List<Float>, Float, Float,
                    Optional<List<Float>>, Optional<Float>, Optional<U64>>(signature, args, nargs, kwnames);
        auto [t0, t1] = t_span;
        const MegnoStart start = checked_start(initial_state, initial_delta, t0, t1, t_eval, rtol, max_step);
        // Aggregate initialization is positional, so this order must match the field order of
        // Bcr4bpParams.
        const Bcr4bpParams params{mu, mu_sun, sun_distance, sun_angular_rate, sun_phase0};
        return finish("BCR4BP MEGNO propagation failed", without_lock([&] {
                          return propagate_bcr4bp_megno(params, t0, t1, t_eval, start.state, start.delta, rtol, atol,
                                                        max_step, max_steps);
                      }));
    });
}

// Runs during static initialization. Because of &&, the BCR4BP function is registered only if the
// CR3BP registration returns true.
const bool registered =
    register_function("propagate_cr3bp_megno_py", &propagate_cr3bp_megno_py, CR3BP_MEGNO_DOC) &&
    register_function("propagate_bcr4bp_megno_py", &propagate_bcr4bp_megno_py, BCR4BP_MEGNO_DOC);

}  // namespace

}  // namespace orvik::py
