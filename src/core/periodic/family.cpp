/*
 * Dispatches family requests to their generators and holds the routines they share. A request is
 * parsed from optional arguments into one alternative of the FamilyRequest variant, and
 * generate_family picks its generator through a table indexed by the variant's tag. For each
 * member, correct_periodic_orbit runs the Newton correction with fixed settings and then
 * propagates one full period to measure closure. measure_family_metric samples an orbit over one
 * period to get a metric's range. The result builders fill the status, cause and message that
 * every generator returns.
 */
#include "core/periodic/family.hpp"

#include <cmath>

#include "core/periodic/collinear_families.hpp"
#include "core/periodic/differential_correction.hpp"
#include "core/periodic/dro_family.hpp"
#include "core/periodic/family_metric.hpp"
#include "core/periodic/nrho_family.hpp"
#include "core/periodic/outcome.hpp"
#include "core/periodic/triangular_families.hpp"
#include "core/periodic/uniform_grid.hpp"
#include "core/restricted/cr3bp_propagation.hpp"

namespace orvik {

namespace {

// Step cap for the closure and metric propagations.
constexpr std::uint64_t STEP_BUDGET = 500000;

bool finite_positive(double value) { return std::isfinite(value) && value > 0.0; }

// Each adapter unpacks its own alternative with std::get, which throws bad_variant_access for
// another one; the table pairs each adapter with its own tag only.
Result<FamilyResult> halo_family(const FamilyGenerationContext& context, const FamilyRequest& request) {
    const auto& r = std::get<HaloRequest>(request);
    return generate_halo_family(context, r.point, r.max_amplitude_km, r.n_orbits);
}

Result<FamilyResult> nrho_family(const FamilyGenerationContext& context, const FamilyRequest& request) {
    const auto& r = std::get<NrhoRequest>(request);
    return generate_nrho_family(context, r.point, r.north_south, r.perilune_height_max_km, r.n_orbits);
}

Result<FamilyResult> axial_family(const FamilyGenerationContext& context, const FamilyRequest& request) {
    const auto& r = std::get<AxialRequest>(request);
    return generate_axial_family(context, r.point, r.max_amplitude_km, r.n_orbits);
}

Result<FamilyResult> lissajous_family(const FamilyGenerationContext& context, const FamilyRequest& request) {
    const auto& r = std::get<LissajousRequest>(request);
    return generate_lissajous_family(context, r.point, r.amplitude_in_km, r.amplitude_out_km, r.phase_in,
                                     r.phase_out, r.n_orbits, r.n_periods);
}

Result<FamilyResult> triangular_family(const FamilyGenerationContext& context, const FamilyRequest& request) {
    const auto& r = std::get<TriangularRequest>(request);
    return generate_triangular_family(context, r.kind, r.point, r.min_amplitude_km, r.max_amplitude_km, r.n_orbits,
                                      r.continuation_direction, r.match_tolerance_km);
}

Result<FamilyResult> dro_family(const FamilyGenerationContext& context, const FamilyRequest& request) {
    const auto& r = std::get<DroRequest>(request);
    return generate_dro_family(context, r.min_amplitude_km, r.max_amplitude_km, r.n_orbits);
}

// One entry per FamilyRequest alternative, in tag order.
constexpr std::array<FamilyGenerator, std::variant_size_v<FamilyRequest>> FAMILY_GENERATORS = {
    &halo_family, &nrho_family, &axial_family, &lissajous_family, &triangular_family, &dro_family,
};

}  // namespace

Result<void> check_family_context(const FamilyGenerationContext& context) {
    // mu must lie in [0, 0.5). A NaN in any field fails, since every comparison with NaN is false,
    // including the max_step test, while a +inf max_step passes.
    const bool valid = finite_positive(context.characteristic_length_km) && context.mu >= 0.0 && context.mu < 0.5 &&
                       finite_positive(context.secondary_radius_km) && finite_positive(context.rtol) &&
                       finite_positive(context.atol) && (!context.max_step || *context.max_step > 0.0);
    if (!valid) return fail("CR3BP 族生成上下文无效");
    return {};
}

Result<FamilyRequest> parse_family_request(const std::string& family_type, const FamilyArguments& arguments) {
    const auto& a = arguments;
    // Builds the shared missing-field error from the family name and the field name, for example
    // the nrho family with north_south.
    auto missing = [&](const char* name) { return fail(family_type + " 缺少必需字段 " + name); };
    if (family_type == "halo" || family_type == "axial") {
        if (!a.max_amplitude_km) return missing("max_amplitude_km");
        // halo and axial take the same fields and differ only in the alternative that is built.
        if (family_type == "halo") return HaloRequest{a.point, *a.max_amplitude_km, a.n_orbits};
        return AxialRequest{a.point, *a.max_amplitude_km, a.n_orbits};
    }
    if (family_type == "nrho") {
        if (!a.north_south) return missing("north_south");
        if (!a.perilune_height_max_km) return missing("perilune_height_max_km");
        return NrhoRequest{a.point, *a.north_south, *a.perilune_height_max_km, a.n_orbits};
    }
    if (family_type == "lissajous") {
        if (!a.amplitude_in_km) return missing("amplitude_in_km");
        if (!a.amplitude_out_km) return missing("amplitude_out_km");
        if (!a.phase_in) return missing("phase_in");
        if (!a.phase_out) return missing("phase_out");
        return LissajousRequest{a.point,      *a.amplitude_in_km, *a.amplitude_out_km, *a.phase_in,
                                *a.phase_out, a.n_orbits,         a.n_periods};
    }
    if (family_type == "spo" || family_type == "lpo" || family_type == "horseshoe") {
        // The direction defaults to decrease-x0 and is validated before the required fields, so a
        // bad direction is reported even when fields are also missing.
        const std::string direction = a.continuation_direction.value_or("decrease-x0");
        if (direction != "increase-x0" && direction != "decrease-x0")
            return fail("未知 continuation_direction " + direction);
        if (!a.min_amplitude_km) return missing("min_amplitude_km");
        if (!a.max_amplitude_km) return missing("max_amplitude_km");
        if (!a.match_tolerance_km) return missing("match_tolerance_km");
        return TriangularRequest{family_type, a.point, *a.min_amplitude_km, *a.max_amplitude_km,
                                 a.n_orbits,  *a.match_tolerance_km, direction};
    }
    if (family_type == "dro") {
        if (!a.min_amplitude_km) return missing("min_amplitude_km");
        if (!a.max_amplitude_km) return missing("max_amplitude_km");
        // The DRO request carries no libration point, so point is not read.
        return DroRequest{*a.min_amplitude_km, *a.max_amplitude_km, a.n_orbits};
    }
    return fail("未知 orbit family " + family_type);
}

FamilyMember new_family_member(const State6& state, double period, double closure_error,
                               std::optional<double> jacobi_drift) {
    FamilyMember member;
    // The member starts with a single state at time 0; the generator sets amplitude and the other
    // optional fields.
    member.states = {state};
    member.times = {0.0};
    member.period = period;
    member.closure_error = closure_error;
    member.jacobi_drift = jacobi_drift;
    return member;
}

FamilyResult converged_family_result(std::string family_type, std::string periodicity,
                                     std::uint64_t requested_members, std::vector<FamilyMember> members) {
    return family_result_with_outcome(std::move(family_type), std::move(periodicity), requested_members,
                                      std::move(members), status::CONVERGED, cause::NONE, "轨道族生成完成");
}

FamilyResult family_result_with_outcome(std::string family_type, std::string periodicity,
                                        std::uint64_t requested_members, std::vector<FamilyMember> members,
                                        const char* status_text, const char* cause_text, std::string message) {
    return FamilyResult{std::move(family_type), std::move(periodicity), status_text,  cause_text,
                        std::move(message),     requested_members,      std::move(members)};
}

// request.index() is the tag, so the table order must follow the variant's alternative order, or
// an adapter's std::get would throw.
FamilyGenerator family_generator(const FamilyRequest& request) { return FAMILY_GENERATORS[request.index()]; }

Result<FamilyResult> generate_family(const FamilyGenerationContext& context, const FamilyRequest& request) {
    return family_generator(request)(context, request);
}

Result<CorrectedOrbit, CorrectionFailure> correct_periodic_orbit(
    const FamilyGenerationContext& context, const State6& seed_state, double time_guess,
    std::span<const std::uint64_t> constraint_indices, std::span<const std::uint64_t> free_variable_indices,
    bool full_period, bool recover_halo_time, std::uint64_t max_iterations) {
    // Zero targets: in a half-period correction the constrained components must vanish at the
    // crossing; in a full-period correction the targets are not read.
    const std::vector<double> targets(constraint_indices.size(), 0.0);
    auto dc = differential_correction_cr3bp(context.mu, seed_state, time_guess, constraint_indices, targets,
                                            free_variable_indices, full_period, recover_halo_time, max_iterations,
                                            1e-12, 1e-14, 1e10, context.rtol, context.atol, context.max_step, 1000);
    // Any outcome other than convergence passes its status, cause and message through unchanged.
    if (!dc.solution_state || !dc.solution_time) return fail(CorrectionFailure{std::move(dc.message), dc.status, dc.cause});
    // A half-period correction stops at the symmetric crossing, so the period is twice the span: a
    // corrected span of 1.5 gives a period of 3.0.
    const double period = *dc.solution_time * (full_period ? 1.0 : 2.0);
    // The closure comes from a separate propagation over the full period, so a half-period
    // solution is checked on its whole orbit.
    auto closure = propagate_one_period(context, *dc.solution_state, period);
    if (!closure) return fail(CorrectionFailure{std::move(closure.error()), status::FAILED, cause::INTEGRATION_FAILED});
    return CorrectedOrbit{*dc.solution_state, period, *closure};
}

Result<double> propagate_one_period(const FamilyGenerationContext& context, const State6& state, double period) {
    // Only the final time is requested, so the record keeps just the end state.
    const double t_eval[1] = {period};
    LastRecord<6> last;
    auto run = propagate_cr3bp(context.mu, 0.0, period, t_eval, state, context.rtol, context.atol, context.max_step,
                               STEP_BUDGET, last);
    if (!run) return fail(std::move(run.error().message));
    if (std::isnan(last.time)) return fail("周期传播未返回末态");
    double closure = 0.0;
    for (std::size_t i = 0; i < 6; ++i) {
        // A NaN difference fails the > test below and so never raises the maximum.
        const double difference = std::abs(last.y[i] - state[i]);
        if (difference > closure) closure = difference;
    }
    return closure;
}

Result<std::pair<double, double>, CorrectionFailure> measure_family_metric(const FamilyGenerationContext& context,
                                                                          const State6& state, double period,
                                                                          const std::string& metric,
                                                                          std::uint8_t point,
                                                                          std::uint64_t sample_count) {
    // A sample_count below 3 falls back to 2, the two ends of the period.
    std::vector<double> grid(sample_count >= 3 ? sample_count : 2);
    fill_uniform_grid(grid, period);
    // The L45 reference is +L45_Y for point 4 and −L45_Y otherwise; the fold tracks the minimum
    // and maximum of the chosen metric across samples.
    MetricFold fold{family_metric_named(metric), context.mu, point == 4 ? L45_Y : -L45_Y};
    auto run = propagate_cr3bp(context.mu, 0.0, period, grid, state, context.rtol, context.atol, context.max_step,
                               STEP_BUDGET, fold);
    if (!run) return fail(CorrectionFailure{std::move(run.error().message), status::FAILED, cause::INTEGRATION_FAILED});
    // An unknown metric name shows up only after the propagation, as an empty metric in the fold.
    if (!fold.metric) return fail(CorrectionFailure{"未知轨道族度量 " + metric, status::FAILED, cause::INVALID_INPUT});
    return std::pair{fold.minimum, fold.maximum};
}

// C = x² + y² + 2(1−mu)/r1 + 2mu/r2 − v², with the primary at x = −mu and the secondary at x = 1 −
// mu. For example, mu = 0 and a state at rest at x = 2 give r1 = 2, r2 = 1 and C = 4 + 1 = 5.
double jacobi_constant(double mu, const State6& s) {
    const double x = s[0], y = s[1], z = s[2];
    const double r1 = std::sqrt((x + mu) * (x + mu) + y * y + z * z);
    const double r2 = std::sqrt(((x - 1.0) + mu) * ((x - 1.0) + mu) + y * y + z * z);
    return x * x + y * y + 2.0 * (1.0 - mu) / r1 + 2.0 * mu / r2 - (s[3] * s[3] + s[4] * s[4] + s[5] * s[5]);
}

}  // namespace orvik
