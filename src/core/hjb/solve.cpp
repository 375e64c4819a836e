/*
 * Checks the arguments of an HJB solve and turns them into a ready request, then runs the march on
 * it. prepare_hjb runs its checks in a fixed order, and the first failing check supplies the
 * message. It then builds the grid and asks build_hjb_model for the dynamics model. That call
 * picks one of three models by identifier and checks its named parameters. run_hjb takes the
 * finished request, opens the model variant and hands its pieces to march_hjb.
 */
#include "core/hjb/solve.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/spice/ephem_cache_lookup.hpp"
#include "core/support/finite.hpp"
#include "core/support/format.hpp"

namespace orvik::hjb {

namespace {

// Linear search that returns the first entry with this name. A repeated name passes both key
// checks, and only its first value is used.
std::optional<double> param(const HjbParams& params, const std::string& key) {
    for (const auto& [name, value] : params)
        if (name == key) return value;
    return std::nullopt;
}

std::string missing_key(const std::string& dynamics, const std::string& key, const std::vector<std::string>& required) {
    return fill("动力学 {} 缺少参数 {}（需要：{}）", {dynamics, key, quote_list(required)});
}

// Missing keys are reported before unknown ones; the first missing key is chosen in the order of
// `required`.
Result<void> check_hjb_param_keys(const std::string& dynamics, const HjbParams& params,
                                  const std::vector<std::string>& required) {
    for (const auto& key : required)
        if (!param(params, key)) return fail(missing_key(dynamics, key, required));
    for (const auto& [name, value] : params)
        if (std::find(required.begin(), required.end(), name) == required.end())
            return fail(fill("动力学 {} 不接受参数 {}（需要：{}）", {dynamics, name, quote_list(required)}));
    return {};
}

Result<void> read_accel_params(const HjbParams& params) {
    // Dereferences without checking, so this assumes check_hjb_param_keys has already confirmed
    // both keys.
    if (!positive_finite(*param(params, "max_accel"))) return fail("max_accel 必须为正的有限值");
    if (!non_negative_finite(*param(params, "fuel_weight"))) return fail("fuel_weight 必须为非负有限值");
    return {};
}

const std::vector<std::string> EPHEMERIS_KEYS = {"mu_earth", "mu_moon", "mu_sun", "et0", "thrust",
                                                 "isp", "g0", "fuel_weight", "mass_mode"};

// fixed_mass is accepted only with mass_mode 0, where it is required. With mass_mode 1 it counts
// as an unknown key. mass_mode itself is a listed key, already read by prepare_hjb.
Result<HjbModel> build_ephemeris(const HjbParams& params, int mass_mode, double t0, double tf) {
    const std::string dynamics = "ephemeris_planar";
    for (const auto& key : EPHEMERIS_KEYS)
        if (!param(params, key)) return fail(missing_key(dynamics, key, EPHEMERIS_KEYS));
    for (const auto& [name, value] : params) {
        const bool known = std::find(EPHEMERIS_KEYS.begin(), EPHEMERIS_KEYS.end(), name) != EPHEMERIS_KEYS.end() ||
                           (name == "fixed_mass" && mass_mode == 0);
        if (!known) return fail(fill("动力学 {} 不接受参数 {}", {dynamics, name}));
    }
    const std::optional<double> fixed = param(params, "fixed_mass");
    if (mass_mode == 0 && !fixed) return fail("mass_mode = 0 需要 fixed_mass（kg）");
    auto get = [&](const char* key) { return *param(params, key); };
    for (const char* key : {"mu_earth", "mu_moon"})
        if (!positive_finite(get(key))) return fail(fill("{} 必须为正的有限值", {key}));
    for (const char* key : {"mu_sun", "et0", "thrust", "isp", "g0"})
        if (!non_negative_finite(get(key))) return fail(fill("{} 必须为非负有限值", {key}));
    // The loop above allows zero, so a zero thrust, isp or g0 fails only here, with the shared
    // message. mu_sun and et0 may be zero.
    for (const char* key : {"thrust", "isp", "g0"})
        if (!(get(key) > 0.0)) return fail("thrust/isp/g0 必须为正");
    if (!non_negative_finite(get("fuel_weight"))) return fail("fuel_weight 必须为非负有限值");
    if (mass_mode == 0 && !positive_finite(*fixed)) return fail("fixed_mass 必须为正的有限值");
    const double et0 = get("et0");
    const auto coverage = spice::ephem_cache_coverage();
    if (!coverage) return fail("ephemeris_planar 需要先 enable_ephem_cache 且覆盖 [et0+t0, et0+tf]");
    const auto [t_min, t_max] = *coverage;
    const double start = et0 + t0, end = et0 + tf;
    // Example: coverage [0, 1000], et0 = 100, t0 = 0 and tf = 500 give the window [100, 600],
    // which fits. With tf = 950 the end is 1050, which fails.
    if (!(t_min <= start && end <= t_max))
        return fail(fill("EphemCache 覆盖 [{}, {}] 不含求解窗 [{}, {}]",
                         {fmt_float(t_min), fmt_float(t_max), fmt_float(start), fmt_float(end)}));
    ForceList forces;
    forces.emplace_back(PointMass{get("mu_earth")});
    forces.emplace_back(ThirdBody("MOON", get("mu_moon")));
    forces.emplace_back(ThirdBody("SUN", get("mu_sun")));
    // Mass mode 1 passes a variable-mass flag and a fixed mass of 0.0; mode 0 passes the checked
    // fixed_mass.
    return EphemerisPlanar(std::move(forces), et0, t0, tf, get("thrust"), get("isp"), get("g0"), get("fuel_weight"),
                           mass_mode == 1, mass_mode == 1 ? 0.0 : *fixed);
}

// The node count in 64 bits, or nothing when the product does not fit.
std::optional<std::uint64_t> node_count(const std::vector<std::uint64_t>& shape) {
    // The builtin stores the wrapped product and reports overflow. Example: shape {2^32, 2^32}
    // overflows, while an empty shape gives 1.
    std::uint64_t count = 1;
    for (std::uint64_t k : shape)
        if (__builtin_mul_overflow(count, k, &count)) return std::nullopt;
    return count;
}

}  // namespace

// Any identifier other than the first two falls through to the ephemeris model, so this relies on
// the identifier being checked first, as prepare_hjb does.
Result<HjbModel> build_hjb_model(const std::string& dynamics, const HjbParams& params, int mass_mode, double t0,
                                 double tf) {
    if (dynamics == "planar_double_integrator") {
        if (auto keys = check_hjb_param_keys(dynamics, params, {"drift_x", "drift_y", "max_accel", "fuel_weight"});
            !keys)
            return fail(keys.error());
        if (auto accel = read_accel_params(params); !accel) return fail(accel.error());
        const double drift_x = *param(params, "drift_x"), drift_y = *param(params, "drift_y");
        // Drift may be zero or negative; only non-finite values are rejected.
        if (!std::isfinite(drift_x) || !std::isfinite(drift_y)) return fail("drift_accel 必须为有限值");
        return PlanarDoubleIntegrator({drift_x, drift_y}, *param(params, "max_accel"), *param(params, "fuel_weight"));
    }
    if (dynamics == "cr3bp_synodic") {
        if (auto keys = check_hjb_param_keys(dynamics, params, {"mu", "max_accel", "fuel_weight"}); !keys)
            return fail(keys.error());
        if (auto accel = read_accel_params(params); !accel) return fail(accel.error());
        const double mu = *param(params, "mu");
        // mu must lie strictly between 0 and 1, so 0 and 1 are both rejected.
        if (!(positive_finite(mu) && mu < 1.0)) return fail("mu 必须在 (0, 1) 内");
        return Cr3bpSynodic(mu, *param(params, "max_accel"), *param(params, "fuel_weight"));
    }
    return build_ephemeris(params, mass_mode, t0, tf);
}

Result<HjbRequest> prepare_hjb(std::vector<double> terminal, const std::vector<double>& minimum,
                               const std::vector<double>& maximum, const std::vector<std::uint64_t>& shape,
                               double t0, double tf, const std::string& dynamics, const HjbParams& params, double cfl,
                               double max_step) {
    if (dynamics != "planar_double_integrator" && dynamics != "cr3bp_synodic" && dynamics != "ephemeris_planar")
        return fail(fill("未知动力学标识 {}（支持：planar_double_integrator、cr3bp_synodic、ephemeris_planar）",
                         {dynamics}));
    int mass_mode = 0;
    if (dynamics == "ephemeris_planar") {
        const std::optional<double> mode = param(params, "mass_mode");
        // Only exactly 0.0 or 1.0 is accepted; 0.5 or a missing key fails.
        if (!mode || !(*mode == 0.0 || *mode == 1.0))
            return fail("动力学 ephemeris_planar 缺少或非法参数 mass_mode（0 = 4 维，1 = 5 维含质量）");
        mass_mode = *mode == 1.0 ? 1 : 0;
    }
    // Four axes, or five when mass_mode adds the mass axis.
    const std::size_t D = 4 + static_cast<std::size_t>(mass_mode);
    if (minimum.size() != D || maximum.size() != D || shape.size() != D)
        return fail(fill("网格维数必须为 {}（minimum/maximum/shape 长度一致）", {std::to_string(D)}));
    // Each axis needs at least 3 nodes. Example: shape {2, 3, 3, 3} fails here, before any bound
    // is looked at.
    if (std::any_of(shape.begin(), shape.end(), [](std::uint64_t k) { return k < 3; })) return fail("每维节点数至少为 3");
    for (std::size_t a = 0; a < D; ++a) {
        if (!(std::isfinite(minimum[a]) && std::isfinite(maximum[a]) && minimum[a] < maximum[a]))
            return fail("网格上下界必须为有限值且上界大于下界");
        // Finite bounds can still give a spacing that overflows (the span exceeds the largest double)
        // or underflows to zero: every difference quotient would then be inf or NaN.
        if (!positive_finite((maximum[a] - minimum[a]) / static_cast<double>(shape[a])))
            return fail(fill("第 {} 维网格间距 (maximum − minimum) / shape 必须为正的有限值", {std::to_string(a)}));
    }
    const std::optional<std::uint64_t> N = node_count(shape);
    if (!N) return fail("terminal 形状不匹配：形状 " + shape_text(shape) + " 的节点数超出 64 位整数范围");
    // Example: shape {3, 3, 3, 3} needs exactly 81 terminal values.
    if (terminal.size() != *N)
        return fail(fill("terminal 长度 {} 与网格节点数 {} 不一致",
                         {std::to_string(terminal.size()), std::to_string(*N)}));
    if (!all_finite(terminal))
        return fail("terminal 含非有限值");
    if (!(std::isfinite(t0) && std::isfinite(tf) && t0 < tf)) return fail("需要 t0 < tf 且均为有限值");
    // An overflowing horizon would keep the remaining time infinite and the march would not end.
    if (!std::isfinite(tf - t0)) return fail("时间跨度 tf − t0 必须为有限值");
    if (!(positive_finite(cfl) && cfl <= 1.0)) return fail("cfl 必须在 (0, 1] 内");
    if (!positive_finite(max_step)) return fail("max_step 必须为正的有限值");
    // Written as a negated ≤, so a quotient that overflows to inf for a tiny max_step also fails.
    if (!((tf - t0) / max_step <= static_cast<double>(HJB_STEP_LIMIT)))
        return fail(too_many_steps("max_step 相对时间跨度 tf − t0 过小"));
    // A mass axis reaching below zero makes the thrust acceleration negative there: negative
    // dissipation bounds, and a scheme that amplifies instead of damping.
    if (mass_mode == 1 && minimum[4] < 0.0) return fail("mass_mode = 1 需要质量轴 minimum[4] ≥ 0（kg）");

    // The model is built only after every grid and time check, so grid errors are reported before
    // parameter errors.
    LevelSetGrid grid = LevelSetGrid(minimum, maximum, shape).with_boundary(BoundaryCondition::ExtrapolateAwayFromZero);
    auto model = build_hjb_model(dynamics, params, mass_mode, t0, tf);
    if (!model) return fail(model.error());
    return HjbRequest{std::move(grid), std::move(terminal), t0, tf, std::move(*model), cfl, max_step};
}

Result<HjbSolution> run_hjb(HjbRequest request) {
    return std::visit(
        [&](auto& model) {
            // Moves the terminal values and the model out of this call's own copy of the request.
            return march_hjb(request.grid, std::move(request.terminal), request.t0, request.tf, std::move(model),
                             request.cfl, request.max_step);
        },
        request.model);
}

}  // namespace orvik::hjb
