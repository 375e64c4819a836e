// Python entry points of the force models: the single evaluations of the third-body terms, of
// solar radiation pressure and of the controlled equations of motion. All hold the interpreter
// lock for the whole call.
#include "core/forces/srp.hpp"
#include "core/forces/thrust_eom.hpp"
#include "core/spice/third_body.hpp"
#include "python/force_parse.hpp"
#include "python/frame/args.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/guard.hpp"
#include "python/frame/registry.hpp"

namespace orvik::py {

namespace {

constexpr double DISTANCE_FLOOR = 1e-6;  // km

constexpr const char* THIRD_BODY_DOC =
    "第三体摄动加速度（直接项加间接项，km/s²）：target 对位于 observer 系（J2000）中 sc_pos（km）处航天器\n"
    "的引力，减去它对 observer 的引力。mu 为 target 的 GM（km³/s²）；星历取自已启用的星历缓存，\n"
    "未启用缓存时取自本模块的 CSPICE。返回长度为 3 的列表。";

constexpr const char* INDIRECT_DOC =
    "第三体间接项加速度（km/s²）：−mu·r_b/|r_b|³，r_b 为 target 相对 observer 的 J2000 位置。\n"
    "返回长度为 3 的列表。";

constexpr const char* SRP_DOC =
    "炮弹模型太阳光压加速度（km/s²）：航天器位于 observer 系（J2000）中 sc_pos（km）处，面积 area（m²）、\n"
    "质量 mass（kg）、反射系数 cr；压力按日距平方反比缩放，方向背离太阳，并乘以 shadow_bodies\n"
    "所列遮挡天体留下的可见日面比例（空列表为无遮挡；无半径的名称与 \"SUN\" 被忽略）。\n"
    "星历取自已启用的星历缓存，未启用缓存时取自本模块的 CSPICE。返回长度为 3 的列表。";

constexpr const char* EOM_7D_DOC =
    "变质量航天器在非推力力模型 forces_py 与恒定推力下的 7 维状态导数 [vx, vy, vz, ax, ay, az, ṁ]。\n"
    "\n"
    "state7 = [x, y, z, vx, vy, vz, m]（km、km/s、kg）；thrust_spec = (t_max [N], isp [s], throttle,\n"
    "θ1, θ2)，推力方向为 (cos θ2·cos θ1, cos θ2·sin θ1, sin θ2)；ṁ 以 g0 = 9.81 m/s² 计算。\n"
    "质量不在此检查。";

void check_sc_pos(const std::vector<double>& sc_pos) {
    if (sc_pos.size() != 3)
        raise(PyExc_ValueError, "sc_pos must have length 3, got " + std::to_string(sc_pos.size()));
}

template <class T>
T value_or_raise(Result<T, cspice::Error> result, const char* prefix) {
    if (!result) raise(PyExc_RuntimeError, std::string(prefix) + result.error().debug());
    return *result;
}

PyObject* third_body_acceleration(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("third_body_acceleration");
        auto [et, target, observer, sc_pos, mu] =
            extract<Float, Str, Str, List<Float>, Float>(signature, args, nargs, kwnames);
        check_sc_pos(sc_pos);
        return to_py(value_or_raise(spice::third_body_accel(et, target, observer, sc_pos, mu, DISTANCE_FLOOR),
                                    "third_body_acceleration cspice failed: "));
    });
}

PyObject* indirect_term_acceleration(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("indirect_term_acceleration");
        auto [et, target, observer, mu] = extract<Float, Str, Str, Float>(signature, args, nargs, kwnames);
        return to_py(value_or_raise(spice::indirect_term_accel(et, target, observer, mu, DISTANCE_FLOOR),
                                    "indirect_term_acceleration cspice failed: "));
    });
}

PyObject* srp_acceleration(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("srp_acceleration");
        auto [et, sc_pos, area, mass, cr, shadow_bodies, observer] =
            extract<Float, List<Float>, Float, Float, Float, List<Str>, Str>(signature, args, nargs, kwnames);
        check_sc_pos(sc_pos);
        auto a = forces::srp_cannonball_accel(et, {sc_pos[0], sc_pos[1], sc_pos[2]}, area, mass, cr, shadow_bodies,
                                              observer);
        if (!a) raise(PyExc_RuntimeError, "srp_acceleration failed: " + a.error().debug());
        return to_py(*a);
    });
}

PyObject* augmented_eom_7d_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("augmented_eom_7d_py");
        auto [forces_py, observer, et, state7, thrust_spec] =
            extract<PyListArg, Str, Float, List<Float>, Tuple<Float, Float, Float, Float, Float>>(signature, args,
                                                                                                   nargs, kwnames);
        if (state7.size() != 7)
            raise(PyExc_ValueError, "state7 must have length 7, got " + std::to_string(state7.size()));
        const auto [t_max, isp, throttle, theta1, theta2] = thrust_spec;
        const forces::ThrustParams thrust = forces::thrust_params({throttle, theta1, theta2}, t_max, isp);
        forces::ForceList forces = parse_force_list(forces_py.get());
        forces::bind_ephemeris(forces, observer);
        forces::State7 state;
        std::copy(state7.begin(), state7.end(), state.begin());
        auto derivative = forces::augmented_eom_7d(forces, observer, et, state, thrust);
        if (!derivative) raise(PyExc_RuntimeError, derivative.error());
        return to_py(*derivative);
    });
}

const bool registered =
    register_function("third_body_acceleration", &third_body_acceleration, THIRD_BODY_DOC) &&
    register_function("indirect_term_acceleration", &indirect_term_acceleration, INDIRECT_DOC) &&
    register_function("srp_acceleration", &srp_acceleration, SRP_DOC) &&
    register_function("augmented_eom_7d_py", &augmented_eom_7d_py, EOM_7D_DOC);

}  // namespace

}  // namespace orvik::py
