// The HJB solver's front: argument checks in their fixed order, the dynamics model built from its
// parameters, and the march on the model of the chosen identifier.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/hjb/cr3bp_synodic.hpp"
#include "core/hjb/double_integrator.hpp"
#include "core/hjb/ephemeris_planar.hpp"
#include "core/hjb/grid.hpp"
#include "core/hjb/march.hpp"
#include "core/support/result.hpp"

namespace orvik::hjb {

// Parameter name → value; walked in the caller's order, where an order shows at all.
using HjbParams = std::vector<std::pair<std::string, double>>;

using HjbModel = std::variant<PlanarDoubleIntegrator, Cr3bpSynodic, EphemerisPlanar>;

// A checked solve, ready to march.
struct HjbRequest {
    LevelSetGrid grid;
    std::vector<double> terminal;
    double t0, tf;
    HjbModel model;
    double cfl, max_step;
};

// The checks of the entry and of the model's parameters; a failure is the ValueError's message.
Result<HjbRequest> prepare_hjb(std::vector<double> terminal, const std::vector<double>& minimum,
                               const std::vector<double>& maximum, const std::vector<std::uint64_t>& shape,
                               double t0, double tf, const std::string& dynamics, const HjbParams& params, double cfl,
                               double max_step);

// Checks `params` of `dynamics` and builds the model (mass_mode already read for ephemeris_planar).
Result<HjbModel> build_hjb_model(const std::string& dynamics, const HjbParams& params, int mass_mode, double t0,
                                 double tf);

// The march on a copy of the request's grid; a failure is the RuntimeError's message.
Result<HjbSolution> run_hjb(HjbRequest request);

}  // namespace orvik::hjb
