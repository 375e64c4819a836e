// The time-periodic centre-manifold reduction: validates the input, builds H = H2 + higher terms
// as coefficient series on the sample grid, and runs the requested reduction steps.
#pragma once

#include "core/normal_form/series_poly.hpp"

#include <string>

namespace orvik {

// Largest order the reduction accepts: the number of terms grows like max_order⁶.
inline constexpr std::int64_t CM_MAX_ORDER_LIMIT = 256;

// One generating-function term of a step, in the complex coordinates of that step.
struct WEntry {
    std::string step;
    std::int64_t order;
    PowerKey pow;
    std::vector<double> re, im;
};

struct CenterManifoldResult {
    std::vector<WEntry> w_entries;       // grouped by step in call order; terms unordered
    std::vector<PowerKey> h_pows;        // the reduced real Hamiltonian, unordered
    std::vector<std::vector<double>> h_coefs;  // parallel to h_pows, N real samples each
    double pre_coupling;                 // largest hyperbolic-centre coupling of the input terms
    std::vector<std::string> steps_done;
};

Result<CenterManifoldResult> center_manifold_reduce(std::span<const double> tlist, double lam, double wp, double wv,
                                                    std::int64_t max_order, const std::vector<std::string>& steps,
                                                    const PowRows& higher_pows,
                                                    const std::vector<std::vector<double>>& higher_coefs);

}  // namespace orvik
