// Bounded SBX crossover and polynomial mutation on random draws supplied by the caller.
#pragma once

#include "core/support/result.hpp"

#include <cstddef>
#include <vector>

namespace orvik {

struct VariationParams {
    double crossover_prob;  // of a pair
    double eta_c;           // SBX distribution index
    double mutation_prob;   // of a gene
    double eta_m;           // mutation distribution index
};

// One array per decision; pair k, child c, gene i read position k, k·d + i or c·d + i.
struct VariationDraws {
    const std::vector<double>& crossover;       // n/2: whether pair k crosses
    const std::vector<double>& gene;            // n/2·d: whether a gene of a crossing pair is crossed
    const std::vector<double>& beta;            // n/2·d: SBX spread
    const std::vector<double>& swap;            // n/2·d: which child takes which SBX value
    const std::vector<double>& mutation;        // n·d: whether a child gene mutates
    const std::vector<double>& mutation_value;  // n·d: mutation step
};

// "{name} must contain {expected} values, got {actual}" unless the lengths agree.
Result<void> check_draw_count(std::size_t actual, std::size_t expected, const char* name);

// Children of `parents` (n rows of d genes, d = lo.size()): pairs (2k, 2k+1) crossed, then every
// child gene mutated, each result clamped to [lo, hi].
Result<std::vector<std::vector<double>>> nsga2_variation(const std::vector<std::vector<double>>& parents,
                                                         const std::vector<double>& lo,
                                                         const std::vector<double>& hi,
                                                         const VariationParams& params,
                                                         const VariationDraws& draws);

}  // namespace orvik
