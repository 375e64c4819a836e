#include "core/restricted/fate_map.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/ode/butcher.hpp"
#include "core/restricted/adaptive_t_eval_loop.hpp"
#include "core/support/format.hpp"

namespace orvik {

namespace {

Result<void> check_gm(const char* name, double gm) {
    if (!(std::isfinite(gm) && gm >= 0.0))
        return fail(fill("{} must be finite and not negative, got {}", {name, fmt_float(gm)}));
    return {};
}

// Finite inputs can still overflow what the orbit derives from them: the GM sum that sets the mean
// motion, a³ (or its underflow to 0) and the apoapsis distance a·(1 + e). Such an orbit puts the
// body at NaN or infinity and every step fails, so it is refused under the input's name.
Result<void> check_body(const char* name, const KeplerBody& body, double earth_gm) {
    const std::string gm = std::string(name) + "_gm", elements = std::string(name) + "_elements";
    if (auto ok = check_gm(gm.c_str(), body.gm); !ok) return ok;
    if (!std::isfinite(earth_gm + body.gm))
        return fail(fill("{} must be finite and not negative, got {}", {gm, fmt_float(body.gm)}));
    for (double v : {body.a_km, body.ecc, body.inc_rad, body.raan_rad, body.argp_rad, body.m0_rad})
        if (!std::isfinite(v)) return fail(elements + " must be finite");
    if (!(body.a_km > 0.0)) return fail(fill("{}: a_km must be positive, got {}", {elements, fmt_float(body.a_km)}));
    if (!(body.ecc >= 0.0 && body.ecc < 1.0))
        return fail(fill("{}: ecc must be in [0, 1), got {}", {elements, fmt_float(body.ecc)}));
    if (!std::isfinite(mean_motion(body, earth_gm + body.gm)) || !std::isfinite(body.a_km * (1.0 + body.ecc)))
        return fail(elements + " must be finite");
    return {};
}

// Geocentric and selenocentric distance of a state at time t.
struct Distances {
    double geo, sel;
};

Distances distances(const FateMapDynamics& dyn, double t, std::span<const double, 16> s) {
    const Vec3 rm = dyn.moon.position(t);
    return {std::hypot(s[0], std::hypot(s[1], s[2])),
            std::hypot(s[0] - rm[0], std::hypot(s[1] - rm[1], s[2] - rm[2]))};
}

void append(FateMapResult& out, double t, std::span<const double, 16> s) {
    State6& state = out.states.emplace_back();
    std::copy_n(s.begin(), 6, state.begin());
    out.times.push_back(t);
}

void set_megno(FateMapResult& out, double t, std::span<const double, 16> s) {
    const MegnoValues v = megno_values(s[12], s[13], t);
    out.y = v.y;
    out.ybar = v.ybar;
}

}  // namespace

Result<void> check_fate_map_inputs(const FateMapModel& model, const State6& initial_state, double rtol,
                                   std::optional<double> max_step) {
    if (auto ok = check_gm("earth_gm", model.earth_gm); !ok) return ok;
    if (auto ok = check_body("moon", model.moon, model.earth_gm); !ok) return ok;
    if (model.sun)
        if (auto ok = check_body("sun", *model.sun, model.earth_gm); !ok) return ok;
    // A radius that is not finite would switch its event off without a word.
    for (auto [name, radius] : {std::pair{"earth_radius_km", model.earth_radius_km},
                                {"moon_radius_km", model.moon_radius_km},
                                {"hill_earth_km", model.hill_earth_km},
                                {"hill_moon_km", model.hill_moon_km}})
        if (!std::isfinite(radius)) return fail(fill("{} must be finite, got {}", {name, fmt_float(radius)}));
    if (model.n_out > FATE_MAP_MAX_N_OUT)
        return fail(fill("n_out must not exceed {}, got {}",
                         {std::to_string(FATE_MAP_MAX_N_OUT), std::to_string(model.n_out)}));
    for (double v : initial_state)
        if (!std::isfinite(v)) return fail("initial_state must be finite");
    if (auto ok = check_rtol(rtol); !ok) return ok;
    return check_max_step(max_step);
}

Result<FateMapResult> propagate_geocentric_fate_map(const FateMapModel& model, const State6& initial_state,
                                                    double rtol, std::optional<double> max_step_arg,
                                                    std::optional<std::uint64_t> max_steps_arg) {
    if (auto ok = check_fate_map_inputs(model, initial_state, rtol, max_step_arg); !ok) return fail(ok.error());
    const FateMapDynamics dyn(model);
    auto rhs = [&dyn](double t, std::span<const double, 16> s, std::span<double, 16> ds) {
        geocentric_fate_rhs(dyn, t, s, ds);
    };
    const double max_step = max_step_arg.value_or(FATE_MAP_DEFAULT_MAX_STEP);
    const std::uint64_t max_steps = max_steps_arg.value_or(FATE_MAP_DEFAULT_MAX_STEPS);
    const double span = model.span_s;

    // Grid times accumulate by repeated addition.
    const std::uint64_t count = std::max<std::uint64_t>(model.n_out, 2);
    const double grid_step = span / static_cast<double>(count - 1);
    std::uint64_t next = 1;
    double g = grid_step;

    FateMapResult out;
    out.states.reserve(count);
    out.times.reserve(count);
    double t = 0.0;
    FateState s{}, s_new;
    std::copy(initial_state.begin(), initial_state.end(), s.begin());
    s[6] = 1.0;
    Distances prev = distances(dyn, t, s);
    out.min_r_geo_km = prev.geo;
    out.min_r_sel_km = prev.sel;
    append(out, t, s);

    RkWorkspace<16> ws;
    double h = std::fmin(span, max_step);  // fmin ignores a NaN operand
    while (out.n_steps < max_steps && t < span - 1e-9) {
        ++out.n_steps;
        // Cut only to end at span_s, never at grid times.
        h = std::fmin(std::fmin(h, span - t), max_step);
        if (std::abs(h) < 1e-6) return fail(fill("step size collapsed below minimum at t={} s", {fmt_float(t)}));
        const double err = butcher_step<16>(PD78_TABLE, t, s, h, rhs, s_new, ws, 6);
        if (!(err <= rtol)) {
            ++out.n_rejected;
            // A NaN error shrinks the step as an infinite one does. A NaN trial step would be
            // brought back to the full step by the bounds above and repeat the failing attempt
            // until the budget is spent, for ever under a large one.
            const double judged = std::isnan(err) ? std::numeric_limits<double>::infinity() : err;
            h = step_size_factor(h, judged, rtol, PD78_TABLE.embedded_order).first;
            continue;
        }
        const double t_new = t + h;
        const Distances now = distances(dyn, t_new, s_new);
        out.min_r_geo_km = std::fmin(out.min_r_geo_km, now.geo);
        out.min_r_sel_km = std::fmin(out.min_r_sel_km, now.sel);
        if (prev.sel > model.hill_moon_km && model.hill_moon_km - now.sel >= 0.0) ++out.moon_hill_entries;

        // A margin that turns from positive to ≤ 0 is a crossing; at most one event per step, in
        // this order of precedence.
        struct Event {
            FateKind kind;
            double before, after;
            bool& flag;
            std::optional<double>& time;
        } events[] = {
            {FateKind::Reentry, prev.geo - model.earth_radius_km, now.geo - model.earth_radius_km, out.reentry,
             out.t_reentry_s},
            {FateKind::Impact, prev.sel - model.moon_radius_km, now.sel - model.moon_radius_km, out.impact,
             out.t_impact_s},
            {FateKind::Escape, model.hill_earth_km - prev.geo, model.hill_earth_km - now.geo, out.escaped,
             out.t_escape_s},
        };
        for (Event& e : events) {
            if (!(e.before > 0.0 && e.after <= 0.0)) continue;
            e.flag = true;
            e.time = t + (e.before / (e.before - e.after)) * (t_new - t);
            out.terminal = e.kind;
            append(out, t_new, s_new);
            set_megno(out, t_new, s_new);
            if (model.stop_on_terminal) return out;
            break;
        }

        t = t_new;
        s = s_new;
        rescale_tangent(std::span(s).subspan<6, 6>());
        for (; next < count && t >= g - 1e-9; ++next, g = g + grid_step) append(out, g, s);
        h = step_size_factor(h, err, rtol, PD78_TABLE.embedded_order).first;
        prev = now;
    }

    set_megno(out, t, s);
    const State6& last = out.states.back();
    if (!(last[0] == s[0] && last[1] == s[1] && last[2] == s[2])) append(out, t, s);
    return out;
}

}  // namespace orvik
