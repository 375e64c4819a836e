// The force program: an ordered list of force terms, each one physical contribution to the
// spacecraft's acceleration. Terms hold plain values only (no interpreter object), are immutable
// once built and may be read by any number of threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/spice/ephem_cache_lookup.hpp"

namespace orvik::forces {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<double, 9>;  // row-major
using State6 = std::array<double, 6>;

// Central point mass about the observer, km^3/s^2.
struct PointMass {
    double mu;
};

enum class TideMode : std::uint8_t { None = 0, Solid = 1, SolidAndPole = 2 };

struct LegendreRecursion;

// Spherical-harmonic field of `body`, coefficients row-major by degree and order (row stride
// degree + 1), the odd orders with the factor (-1)^m of the field's Legendre functions.
struct GravityField {
    std::vector<double> C, S;
    double mu;      // km^3/s^2
    double radius;  // km
    std::uint64_t degree, order;
    std::string input_frame, propagation_frame, body, propagation_origin;
    TideMode tide_mode;
    std::vector<double> k_love;                 // 5x5 row-major
    std::optional<std::vector<double>> k_plus;  // the five k+ numbers
    // Set by prepare_recursion once C and S are known to be long enough; shared by the copies.
    std::shared_ptr<const LegendreRecursion> recursion{};
};

// The (body, observer) pair as resolved by bind_ephemeris; absent until then.
using BodyEphemeris = std::optional<spice::BodyHandle>;

// Third-body perturbation, direct and indirect parts.
struct ThirdBody {
    std::string body;  // SPICE name or NAIF number as text
    double mu;
    BodyEphemeris ephemeris;

    ThirdBody(std::string body, double mu) : body(std::move(body)), mu(mu) {}
};

// The indirect part alone.
struct IndirectTerm {
    std::string body;
    double mu;
    BodyEphemeris ephemeris;

    IndirectTerm(std::string body, double mu) : body(std::move(body)), mu(mu) {}
};

// Cannonball radiation pressure with a fixed mass.
struct SRP {
    double area;  // m^2
    double mass;  // kg
    double cr;
    std::vector<std::string> shadow_bodies;  // empty: no shadowing
};

// Cannonball radiation pressure with the mass taken from the state.
struct SRPVariableMass {
    double area;
    double cr;
    std::vector<std::string> shadow_bodies;
};

// Empirical radiation pressure in the Sun-oriented D/Y/B frame.
struct EcomSrp {
    std::array<double, 9> dyb;
    std::vector<std::string> shadow_bodies;
};

struct Relativistic {
    std::string body;
    std::optional<std::string> source_body;
    double gm;
    std::optional<double> source_gm;
    bool schwarzschild, lense_thirring, de_sitter;
    std::optional<Vec3> spin;  // absent also when the caller's list was not of length 3
    std::optional<double> radius;
    double schwarzschild_scale;
};

enum class ThrustFrame : std::uint8_t { Inertial, Vnb, Lvlh };

// A constant-thrust engine, optionally on over [t_start, t_end) only. It has no mass flow: the
// mass is the term's own.
struct LowThrust {
    double mass;    // kg
    double thrust;  // N
    std::optional<double> t_start, t_end;  // both or neither
    Vec3 direction;                        // in direction_frame, normalised at evaluation
    ThrustFrame direction_frame;
};

struct Drag {
    double area, mass, cd;
    std::string frame;  // inertial frame of the state
    double f107, ap;
};

// In this order: the index of a kind is part of the interface.
using CompiledForce = std::variant<PointMass, GravityField, ThirdBody, IndirectTerm, SRP, SRPVariableMass, EcomSrp,
                                   Relativistic, LowThrust, Drag>;

// Summed term by term in list order; the first failing term's error is the one reported.
using ForceList = std::vector<CompiledForce>;

// Resolves the ephemeris pairs of the list's terms for `observer` against the installed cache,
// so that evaluations with that observer hash no text. Evaluations with another observer, or
// after the cache changed, look the names up as an unbound list would: same results.
void bind_ephemeris(ForceList& forces, std::string_view observer);

enum class SensParameter : std::uint8_t { Cr, Cd };

// "Cr" or "Cd".
std::string_view name(SensParameter parameter);

// One parameter-sensitivity column: a coefficient of the term at `force_index`.
struct SensParam {
    std::uint64_t force_index;
    SensParameter parameter;

    bool operator==(const SensParam&) const = default;
};

// The acceleration (km/s^2) and its partials, 21 doubles in this order; da_dr[3i+j] = d a_i / d r_j
// (1/s^2), da_dv[3i+j] = d a_i / d v_j (1/s).
struct AccelJacobian {
    Vec3 a{};
    Mat3 da_dr{};
    Mat3 da_dv{};
};
static_assert(sizeof(AccelJacobian) == 21 * sizeof(double));

}  // namespace orvik::forces
