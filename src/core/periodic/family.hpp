// The frame every CR3BP orbit family is generated in: the context and request records, the
// member and result records, the dispatch table of generators, and the shared per-member
// routines (correction with fixed settings, one-period closure, sampled metrics, Jacobi constant).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/restricted/variational_state.hpp"
#include "core/support/result.hpp"

namespace orvik {

struct FamilyGenerationContext {
    double mu;
    double characteristic_length_km;
    double secondary_radius_km;
    double rtol;
    double atol;
    std::optional<double> max_step;  // absent: unbounded
};

// "CR3BP 族生成上下文无效" unless mu lies in [0, 0.5), the lengths and tolerances are finite and
// positive and max_step, when given, is positive and not NaN (+inf means unbounded).
Result<void> check_family_context(const FamilyGenerationContext& context);

struct HaloRequest {
    std::uint8_t point;
    double max_amplitude_km;
    std::uint64_t n_orbits;
};
struct NrhoRequest {
    std::uint8_t point;
    std::uint8_t north_south;
    double perilune_height_max_km;
    std::uint64_t n_orbits;
};
struct AxialRequest {
    std::uint8_t point;
    double max_amplitude_km;
    std::uint64_t n_orbits;
};
struct LissajousRequest {
    std::uint8_t point;
    double amplitude_in_km, amplitude_out_km;
    double phase_in, phase_out;
    std::uint64_t n_orbits;
    std::uint64_t n_periods;
};
struct TriangularRequest {
    std::string kind;  // "spo", "lpo" or "horseshoe"
    std::uint8_t point;
    double min_amplitude_km, max_amplitude_km;
    std::uint64_t n_orbits;
    double match_tolerance_km;
    std::string continuation_direction;  // "increase-x0" or "decrease-x0"
};
struct DroRequest {
    double min_amplitude_km, max_amplitude_km;
    std::uint64_t n_orbits;
};

using FamilyRequest =
    std::variant<HaloRequest, NrhoRequest, AxialRequest, LissajousRequest, TriangularRequest, DroRequest>;

// The optional family arguments of a generation call, as the caller gave them.
struct FamilyArguments {
    std::uint8_t point = 0;
    std::uint64_t n_orbits = 0;
    std::optional<double> max_amplitude_km, min_amplitude_km, perilune_height_max_km;
    std::optional<std::uint8_t> north_south;
    std::optional<double> amplitude_in_km, amplitude_out_km, phase_in, phase_out;
    std::optional<std::string> continuation_direction;
    std::optional<double> match_tolerance_km;
    std::uint64_t n_periods = 3;
};

// Checks presence only (ranges are the generators' business): "{family} 缺少必需字段 {name}" for
// the first required argument missing, "未知 orbit family {}" for an unknown name.
Result<FamilyRequest> parse_family_request(const std::string& family_type, const FamilyArguments& arguments);

struct FamilyMember {
    std::optional<double> period;
    std::optional<double> closure_error;
    std::optional<double> amplitude_km;
    std::optional<double> perilune_height_km;
    std::optional<double> sampling_fraction;
    std::optional<double> jacobi_drift;
    std::optional<std::uint64_t> newton_iterations;
    std::optional<std::uint64_t> tangent_system_rank;
    std::optional<double> tangent_system_condition;
    std::optional<std::uint64_t> augmented_system_rank;
    std::optional<double> augmented_system_condition;
    std::optional<double> step_size;
    std::vector<State6> states;
    std::vector<double> times;
};

struct FamilyResult {
    std::string family_type;
    std::string periodicity;  // "periodic", or "quasi-periodic" for Lissajous families
    const char* status;
    const char* cause;
    std::string message;
    std::uint64_t requested_members = 0;
    std::vector<FamilyMember> members;
};

struct CorrectedOrbit {
    State6 state;
    double period;
    double closure_error;
};

struct CorrectionFailure {
    std::string message;
    const char* status;
    const char* cause;
};

// A member holding the corrected state alone at time 0, with its period and closure error.
FamilyMember new_family_member(const State6& state, double period, double closure_error,
                               std::optional<double> jacobi_drift);
FamilyResult converged_family_result(std::string family_type, std::string periodicity,
                                     std::uint64_t requested_members, std::vector<FamilyMember> members);
FamilyResult family_result_with_outcome(std::string family_type, std::string periodicity,
                                        std::uint64_t requested_members, std::vector<FamilyMember> members,
                                        const char* status, const char* cause, std::string message);

// A family generator; an error text is invalid input, a soft failure is a result.
using FamilyGenerator = Result<FamilyResult> (*)(const FamilyGenerationContext&, const FamilyRequest&);

// The generator of the request's family, indexed by the variant's tag.
FamilyGenerator family_generator(const FamilyRequest& request);

// Runs the generator of the request's family.
Result<FamilyResult> generate_family(const FamilyGenerationContext& context, const FamilyRequest& request);

// Differential correction with the families' fixed settings (targets 0, tolerance 1e-12,
// stagnation 1e-14, divergence 1e10, 1000 samples), then the closure over one period (twice the
// corrected span for a half-period correction).
Result<CorrectedOrbit, CorrectionFailure> correct_periodic_orbit(
    const FamilyGenerationContext& context, const State6& seed_state, double time_guess,
    std::span<const std::uint64_t> constraint_indices, std::span<const std::uint64_t> free_variable_indices,
    bool full_period, bool recover_halo_time, std::uint64_t max_iterations);

// The largest |x_i(period) − x_i(0)|, NaN differences ignored, or the propagator's text.
Result<double> propagate_one_period(const FamilyGenerationContext& context, const State6& state, double period);

// Minimum and maximum over max(sample_count, 2) uniform samples of one period of "moon-distance",
// "z-amplitude" or "l45-distance" (L4 for point 4, else L5), nondimensional.
Result<std::pair<double, double>, CorrectionFailure> measure_family_metric(const FamilyGenerationContext& context,
                                                                          const State6& state, double period,
                                                                          const std::string& metric,
                                                                          std::uint8_t point,
                                                                          std::uint64_t sample_count);

double jacobi_constant(double mu, const State6& state);

}  // namespace orvik
