// Python entry point of one geocentric fate-map cell.
#include "core/restricted/fate_map.hpp"
#include "python/frame/args.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/failure.hpp"
#include "python/frame/guard.hpp"
#include "python/frame/registry.hpp"

#include <algorithm>

namespace orvik::py {

namespace {

constexpr const char* FATE_MAP_DOC =
    "Python 接口：地心 EM/EMS 六域制图单格传播（命运 + MEGNO，式 142）。\n"
    "\n"
    "模型：地心点质量 + 摄动天体固定开普勒椭圆（月，EMS 另加日）；\n"
    "命运事件在积分循环内检测（终端早停可关）。\n"
    "\n"
    "# 参数\n"
    "- `earth_gm` / `moon_gm` / `sun_gm`：GM，km³/s²；`sun_gm = 0` 表示 EM 模型。\n"
    "- `moon_elements` / `sun_elements`：`[a_km, ecc, inc_rad, raan_rad, argp_rad, m0_rad]`；\n"
    "  EM 模型下 `sun_elements` 忽略（可传 None）。\n"
    "- `earth_radius_km` / `moon_radius_km`：几何半径（再入/撞月判据）。\n"
    "- `hill_earth_km` / `hill_moon_km`：Hill 界（逃逸/进入计数）。\n"
    "- `span_s`：积分窗，s；`stop_on_terminal`：终端事件早停；`n_out`：输出状态数。\n"
    "- `initial_state`：6 维地心情性系初态（km / km/s）。\n"
    "- `rtol` / `max_step` / `max_steps`：积分器配置（max_step 缺省 6 小时）。\n"
    "\n"
    "# 返回\n"
    "Python dict：`{states, times, y, ybar, reentry, t_reentry_s, impact,\n"
    "t_impact_s, escaped, t_escape_s, min_r_geo_km, min_r_sel_km,\n"
    "moon_hill_entries, terminal, n_steps, n_rejected}`；未触发的时刻字段为 None。";

// 1 au and the eccentricity of the Earth's orbit, all angles zero.
constexpr std::array<double, 6> DEFAULT_SUN_ELEMENTS{149597870.7, 0.0167086342, 0.0, 0.0, 0.0, 0.0};

KeplerBody kepler_body(double gm, std::span<const double> elements) {
    return {gm, elements[0], elements[1], elements[2], elements[3], elements[4], elements[5]};
}

PyObject* fate_map_dict(const FateMapResult& r) {
    std::optional<int> terminal;
    if (r.terminal) terminal = static_cast<int>(*r.terminal);
    DictBuilder result;
    result.set("states", r.states);
    result.set("times", r.times);
    result.set("y", r.y);
    result.set("ybar", r.ybar);
    result.set("reentry", r.reentry);
    result.set("t_reentry_s", r.t_reentry_s);
    result.set("impact", r.impact);
    result.set("t_impact_s", r.t_impact_s);
    result.set("escaped", r.escaped);
    result.set("t_escape_s", r.t_escape_s);
    result.set("min_r_geo_km", r.min_r_geo_km);
    result.set("min_r_sel_km", r.min_r_sel_km);
    result.set("moon_hill_entries", r.moon_hill_entries);
    result.set("terminal", terminal);
    result.set("n_steps", r.n_steps);
    result.set("n_rejected", r.n_rejected);
    return result.release();
}

PyObject* propagate_geocentric_fate_map_py(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("propagate_geocentric_fate_map_py");
        auto [earth_gm, moon_gm, moon_elements, sun_gm, sun_elements, earth_radius_km, moon_radius_km, hill_earth_km,
              hill_moon_km, span_s, stop_on_terminal, n_out, initial_state, rtol, max_step, max_steps] =
            extract<Float, Float, List<Float>, Float, Optional<List<Float>>, Float, Float, Float, Float, Float, Bool,
                    U64, List<Float>, Float, Optional<Float>, Optional<U64>>(signature, args, nargs, kwnames);
        if (moon_elements.size() != 6)
            raise(PyExc_ValueError, "moon_elements must have length 6 [a, e, i, raan, argp, m0]");
        if (initial_state.size() != 6)
            raise(PyExc_ValueError, "initial_state must have length 6, got " + std::to_string(initial_state.size()));
        std::optional<KeplerBody> sun;
        if (sun_gm > 0.0) {
            if (sun_elements && sun_elements->size() != 6) raise(PyExc_ValueError, "sun_elements must have length 6");
            sun = sun_elements ? kepler_body(sun_gm, *sun_elements) : kepler_body(sun_gm, DEFAULT_SUN_ELEMENTS);
        }
        const FateMapModel model{.earth_gm = earth_gm,
                                 .moon = kepler_body(moon_gm, moon_elements),
                                 .sun = sun,
                                 .earth_radius_km = earth_radius_km,
                                 .moon_radius_km = moon_radius_km,
                                 .hill_earth_km = hill_earth_km,
                                 .hill_moon_km = hill_moon_km,
                                 .span_s = span_s,
                                 .n_out = n_out,
                                 .stop_on_terminal = stop_on_terminal};
        State6 x0;
        std::copy(initial_state.begin(), initial_state.end(), x0.begin());
        if (auto ok = check_fate_map_inputs(model, x0, rtol, max_step); !ok) raise(PyExc_ValueError, ok.error());

        auto result = without_lock([&] { return propagate_geocentric_fate_map(model, x0, rtol, max_step, max_steps); });
        if (!result) raise_propagation_failure("geocentric fate map propagation failed", result.error());
        return fate_map_dict(*result);
    });
}

const bool registered = register_function("propagate_geocentric_fate_map_py", &propagate_geocentric_fate_map_py,
                                          FATE_MAP_DOC);

}  // namespace

}  // namespace orvik::py
