// Python entry points of the force models: the single evaluations of the third-body terms, of
// the gravity field and its tides, of solar radiation pressure and of the controlled equations of
// motion. All hold the interpreter lock for the whole call.
#include "core/forces/gravity_field.hpp"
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

// Distance floor in km, passed as the last argument to both third-body evaluations below.
constexpr double DISTANCE_FLOOR = 1e-6;  // km

// Docstring for third_body_acceleration. It describes the direct term minus the indirect term, so
// both use the same target, observer and mu.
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

// Docstring for gravity_field_acceleration. The binding passes c_flat and s_flat through
// unchanged, so any odd-order sign flip for geodetic coefficients must be done by the Python
// caller before the call.
constexpr const char* GRAVITY_FIELD_DOC =
    "球谐引力场加速度（km/s²，propagation_frame 轴向）：航天器位于 propagation_frame 中、相对\n"
    "propagation_origin 的 r_sc（km）处；body 的完全规格化系数 c_flat、s_flat 按阶 n、次 m 行优先排列\n"
    "（行距 degree + 1），给定于体固系 input_frame，mu（km³/s²）、radius（km）。场的缔合勒让德函数\n"
    "带 (−1)^m 因子（P̄11 = −√3·cos φ），故大地测量约定的系数须将奇数次取反后传入。\n"
    "\n"
    "tide_mode：0 无潮汐，1 固体潮，2 与 1 相同（力模型不含极潮）；有潮汐时 k_love_flat 为 25 个\n"
    "勒夫数（5×5），k_plus_flat 为 5 个或 None；潮汐改正（大地测量约定）乘以 (−1)^m 后加到系数上。\n"
    "body 与 propagation_origin 不同时平移原点：未启用缓存时按 propagation_frame 向 CSPICE 取位置，\n"
    "启用缓存时取缓存中的 J2000 位置（二者仅在 J2000 下一致）。在极轴附近（z/r 舍入为 ±1，约\n"
    "1e-8·r 以内）x、y 分量为 NaN。返回长度为 3 的列表。";

// Docstring for spherical_harmonic_accel. The (degree + 1)² length it states is what the binding
// enforces before evaluating.
constexpr const char* SPHERICAL_HARMONIC_DOC =
    "体固系球谐引力加速度（km/s²）：位置 r（km），完全规格化系数 c_flat、s_flat 各 (degree + 1)² 个，\n"
    "按阶 n、次 m 行优先排列；缔合勒让德函数带 (−1)^m 因子（P̄11 = −√3·cos φ），大地测量约定的\n"
    "系数须将奇数次取反。C̄00 = 1 时含中心点质量项。r = 0 时结果为 NaN，在极轴附近（z/r 舍入为\n"
    "±1）x、y 分量为 NaN。返回长度为 3 的列表。";

// Docstring for solid_tide_step1. Unlike the field evaluation, the fifty corrections come back in
// geodetic convention, with no (−1)^m applied.
constexpr const char* STEP1_DOC =
    "与频率无关的固体潮系数改正（IERS 规范第一步）：perturbers_flat 每个摄动天体 4 个值（体固系\n"
    "x、y、z，km；GM，km³/s²），k_love_flat 为 25 个勒夫数（5×5），k_plus_flat 为 5 个 k⁺ 或 None\n"
    "（None 时 4 阶改正为 0），mu_central、r_central 为中心天体的 GM 与参考半径。返回 50 个值：\n"
    "ΔC̄ 5×5 与 ΔS̄ 5×5，行优先；为大地测量约定（不带 (−1)^m），原样返回。";

constexpr const char* STEP2_DOC =
    "地球与频率相关的固体潮系数改正（IERS 规范第二步），et 为 TDB 秒。返回 50 个值：ΔC̄ 5×5 与\n"
    "ΔS̄ 5×5，行优先；为大地测量约定（不带 (−1)^m），原样返回。";

constexpr const char* POLE_TIDE_DOC =
    "地球固体与海洋极潮系数改正：et 为 TDB 秒，xp、yp 为极移（角秒）。返回 50 个值：ΔC̄ 5×5 与\n"
    "ΔS̄ 5×5，行优先，仅 ΔC̄21、ΔS̄21 非零；为大地测量约定（不带 (−1)^m），原样返回。";

// Docstring for augmented_eom_7d_py. The binding checks only that state7 has seven entries; the
// mass value goes to the equations as given.
constexpr const char* EOM_7D_DOC =
    "变质量航天器在非推力力模型 forces_py 与恒定推力下的 7 维状态导数 [vx, vy, vz, ax, ay, az, ṁ]。\n"
    "\n"
    "state7 = [x, y, z, vx, vy, vz, m]（km、km/s、kg）；thrust_spec = (t_max [N], isp [s], throttle,\n"
    "θ1, θ2)，推力方向为 (cos θ2·cos θ1, cos θ2·sin θ1, sin θ2)；ṁ 以 g0 = 9.81 m/s² 计算。\n"
    "质量不在此检查。";

// Shared by third_body_acceleration and srp_acceleration, which then rely on sc_pos holding
// exactly three values; SRP indexes [0] to [2] directly.
void check_sc_pos(const std::vector<double>& sc_pos) {
    if (sc_pos.size() != 3)
        raise(PyExc_ValueError, "sc_pos must have length 3, got " + std::to_string(sc_pos.size()));
}

// Unwraps a CSPICE-backed result, or raises RuntimeError with prefix followed by the error's debug
// text. The Result is taken by value so the success value can be returned from it.
template <class T>
T value_or_raise(Result<T, cspice::Error> result, const char* prefix) {
    if (!result) raise(PyExc_RuntimeError, std::string(prefix) + result.error().debug());
    return *result;
}

// Single evaluation of the combined third-body term. Ephemeris access happens with the interpreter
// lock held, as for every entry in this file.
PyObject* third_body_acceleration(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("third_body_acceleration");
        auto [et, target, observer, sc_pos, mu] =
            extract<Float, Str, Str, List<Float>, Float>(signature, args, nargs, kwnames);
        // Checked before the call because the evaluation receives sc_pos as a vector of whatever
        // length it has.
        check_sc_pos(sc_pos);
        return to_py(value_or_raise(spice::third_body_accel(et, target, observer, sc_pos, mu, DISTANCE_FLOOR),
                                    "third_body_acceleration cspice failed: "));
    });
}

PyObject* indirect_term_acceleration(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("indirect_term_acceleration");
        // The indirect term needs no spacecraft position, so this entry validates nothing beyond
        // argument types.
        auto [et, target, observer, mu] = extract<Float, Str, Str, Float>(signature, args, nargs, kwnames);
        return to_py(value_or_raise(spice::indirect_term_accel(et, target, observer, mu, DISTANCE_FLOOR),
                                    "indirect_term_acceleration cspice failed: "));
    });
}

// Builds a one-off GravityField from the arguments, prepares it, and evaluates one acceleration at
// et.
PyObject* gravity_field_acceleration(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("gravity_field_acceleration");
        auto [et, r_sc, c_flat, s_flat, mu, radius, degree, order, input_frame, propagation_frame, body,
              propagation_origin, tide_mode, k_love_flat, k_plus_flat] =
            extract<Float, List<Float>, List<Float>, List<Float>, Float, Float, U64, U64, Str, Str, Str, Str, U64,
                    List<Float>, Optional<List<Float>>>(signature, args, nargs, kwnames);
        if (r_sc.size() != 3)
            raise(PyExc_ValueError, "r_sc must have length 3, got " + std::to_string(r_sc.size()));
        // tide_mode is unsigned, so only the upper end needs checking; the values 0, 1 and 2 then
        // map straight onto forces::TideMode by static_cast.
        if (tide_mode > 2) raise(PyExc_ValueError, "tide_mode must be 0/1/2, got " + std::to_string(tide_mode));
        // The arguments are moved in because nothing below reads them again. The trailing {}
        // value-initializes the field's last member, and prepare_recursion then runs on the
        // complete field before gravity_field_accel uses it.
        forces::GravityField field{std::move(c_flat), std::move(s_flat), mu, radius, degree, order,
                                   std::move(input_frame), std::move(propagation_frame), std::move(body),
                                   std::move(propagation_origin), static_cast<forces::TideMode>(tide_mode),
                                   std::move(k_love_flat), std::move(k_plus_flat), {}};
        forces::prepare_recursion(field);
        auto a = forces::gravity_field_accel(field, et, {r_sc[0], r_sc[1], r_sc[2]});
        if (!a) raise(PyExc_RuntimeError, "gravity_field_acceleration failed: " + a.error().debug());
        return to_py(*a);
    });
}

// Evaluates the low-level body-fixed expansion directly, so this entry does its own length and
// order checks rather than relying on a GravityField.
PyObject* spherical_harmonic_accel(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("spherical_harmonic_accel");
        auto [r, c_flat, s_flat, mu, radius, degree, order] =
            extract<List<Float>, List<Float>, List<Float>, Float, Float, U64, U64>(signature, args, nargs, kwnames);
        if (r.size() != 3) raise(PyExc_ValueError, "r must have length 3, got " + std::to_string(r.size()));
        // complete_count gives the expected list length for a degree; for example, degree 4 needs
        // 25 values in each of c_flat and s_flat. A set carry rejects the call whatever the lists
        // hold.
        const forces::CoefficientCount needed = forces::complete_count(degree);
        if (needed.carry || needed.low != c_flat.size() || needed.low != s_flat.size())
            raise(PyExc_ValueError, "C/S flattened length must be (degree+1)^2 = " + needed.text() +
                                        ", got C=" + std::to_string(c_flat.size()) +
                                        " S=" + std::to_string(s_flat.size()));
        // Checked after the size check, so when both fail the length message is the one raised.
        if (order > degree)
            raise(PyExc_ValueError,
                  "order (" + std::to_string(order) + ") must be <= degree (" + std::to_string(degree) + ")");
        // The recursion tables for this degree and order are built again on every call; they are
        // not cached between calls.
        const auto recursion = forces::legendre_recursion(degree, order);
        return to_py(
            forces::spherical_harmonic_acceleration({r[0], r[1], r[2]}, c_flat, s_flat, mu, radius, *recursion));
    });
}

PyObject* solid_tide_step1(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("solid_tide_step1");
        auto [perturbers_flat, k_love_flat, k_plus_flat, mu_central, r_central] =
            extract<List<Float>, List<Float>, Optional<List<Float>>, Float, Float>(signature, args, nargs, kwnames);
        // 25 values form the 5×5 Love-number table.
        if (k_love_flat.size() != 25)
            raise(PyExc_ValueError, "k_love_flat must be length 25, got " + std::to_string(k_love_flat.size()));
        if (k_plus_flat && k_plus_flat->size() != 5)
            raise(PyExc_ValueError, "k_plus_flat must be length 5, got " + std::to_string(k_plus_flat->size()));
        // Four values per perturber (x, y, z in km, then GM), so 8 values mean two perturbers. An
        // empty list also passes this check.
        if (perturbers_flat.size() % 4 != 0)
            raise(PyExc_ValueError,
                  "perturbers_flat length must be multiple of 4, got " + std::to_string(perturbers_flat.size()));
        // The optional span views k_plus_flat, which outlives the call. None stays empty, which
        // the docstring says zeroes the degree-4 correction.
        std::optional<std::span<const double>> k_plus;
        if (k_plus_flat) k_plus = *k_plus_flat;
        auto d = forces::solid_tide_step1_corrections(perturbers_flat, k_love_flat, k_plus, mu_central, r_central);
        // The step-1 error text becomes a ValueError, so a rejection here reads as bad input
        // rather than as a runtime failure.
        if (!d) raise(PyExc_ValueError, std::string(d.error()));
        // Flattens dC and then dS into the fifty row-major values the docstring describes.
        return to_py(forces::tide_corrections_vector(d->dC, d->dS));
    });
}

PyObject* solid_tide_step2(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("solid_tide_step2");
        auto [et] = extract<Float>(signature, args, nargs, kwnames);
        // Step 2 depends only on et, so there is nothing to validate and no failure path.
        const forces::TideCorrections d = forces::solid_tide_step2_corrections(et);
        return to_py(forces::tide_corrections_vector(d.dC, d.dS));
    });
}

PyObject* pole_tide(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("pole_tide");
        auto [et, xp, yp] = extract<Float, Float, Float>(signature, args, nargs, kwnames);
        // xp and yp are passed through unconverted, in arcseconds as documented.
        const forces::TideCorrections d = forces::pole_tide_corrections(et, xp, yp);
        return to_py(forces::tide_corrections_vector(d.dC, d.dS));
    });
}

PyObject* srp_acceleration(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("srp_acceleration");
        auto [et, sc_pos, area, mass, cr, shadow_bodies, observer] =
            extract<Float, List<Float>, Float, Float, Float, List<Str>, Str>(signature, args, nargs, kwnames);
        check_sc_pos(sc_pos);
        // Shadowing bodies and the observer are passed by name; ephemeris lookups happen inside
        // this call.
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
        // Unpacks the five-float tuple in its documented order. thrust_params takes throttle and
        // the two angles as a group, with t_max and isp after them.
        const auto [t_max, isp, throttle, theta1, theta2] = thrust_spec;
        const forces::ThrustParams thrust = forces::thrust_params({throttle, theta1, theta2}, t_max, isp);
        // Parses the Python force list while the lock is held, because it reads Python objects.
        // The result is tied to the same observer the equations use.
        forces::ForceList forces = parse_bound_force_list(forces_py.get(), observer);
        forces::State7 state;
        std::copy(state7.begin(), state7.end(), state.begin());
        // Any error here comes back as text and is raised as RuntimeError.
        auto derivative = forces::augmented_eom_7d(forces, observer, et, state, thrust);
        if (!derivative) raise(PyExc_RuntimeError, derivative.error());
        return to_py(*derivative);
    });
}

// The && chain stops at the first registration that returns false, so functions listed after it
// are not registered. The bool exists only to run the chain during static initialization.
const bool registered =
    register_function("third_body_acceleration", &third_body_acceleration, THIRD_BODY_DOC) &&
    register_function("indirect_term_acceleration", &indirect_term_acceleration, INDIRECT_DOC) &&
    register_function("gravity_field_acceleration", &gravity_field_acceleration, GRAVITY_FIELD_DOC) &&
    register_function("spherical_harmonic_accel", &spherical_harmonic_accel, SPHERICAL_HARMONIC_DOC) &&
    register_function("solid_tide_step1", &solid_tide_step1, STEP1_DOC) &&
    register_function("solid_tide_step2", &solid_tide_step2, STEP2_DOC) &&
    register_function("pole_tide", &pole_tide, POLE_TIDE_DOC) &&
    register_function("srp_acceleration", &srp_acceleration, SRP_DOC) &&
    register_function("augmented_eom_7d_py", &augmented_eom_7d_py, EOM_7D_DOC);

}  // namespace

}  // namespace orvik::py
