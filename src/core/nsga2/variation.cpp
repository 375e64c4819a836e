/*
 * Produces children from a parent population: rows 2k and 2k+1 go through bounded simulated binary
 * crossover, then every child gene may take a polynomial mutation. Each random decision is read
 * from arrays the caller supplies, so the same draws always give the same children.
 * nsga2_variation checks shapes, draw counts and bounds before anything else, then copies the
 * parents. cross_pair reads the untouched parents and writes into those copies, and mutation then
 * works on the crossed children. One Exponents value is built per call and shared by both stages.
 */
#include "core/nsga2/variation.hpp"

#include <cmath>
#include <string>
#include <tuple>

namespace orvik {

namespace {

constexpr const char* INVALID_BOUNDS = "invalid parents or bounds";

// Below lo becomes lo, then above hi becomes hi; NaN stays NaN (std::clamp would not promise it).
double clamp_to(double value, double lo, double hi) {
    if (value < lo) value = lo;
    if (value > hi) value = hi;
    return value;
}

// A draw at or below mutation_prob mutates the gene. Because the test is a negated >, a NaN draw
// counts as mutating too.
bool mutates(double draw, double mutation_prob) { return !(draw > mutation_prob); }

// Bounds that a clamp can use, and a finite range for every gene that is to mutate: an infinite
// range would make the mutation step inf/inf or 0·inf. A gene with lo = hi mutates onto lo.
Result<void> check_bounds(std::size_t n, const std::vector<double>& lo, const std::vector<double>& hi,
                          const std::vector<double>& mutation_draws, double mutation_prob) {
    const std::size_t d = lo.size();
    for (std::size_t i = 0; i < d; ++i)
        if (std::isnan(lo[i]) || std::isnan(hi[i]) || lo[i] > hi[i]) return fail(INVALID_BOUNDS);
    // Only genes that will really mutate need a finite range. A gene with lo = -inf and hi = +inf
    // passes as long as no mutation draw selects it. This indexes the draws by c·d + i, so the
    // caller must first make sure there are n·d of them.
    for (std::size_t c = 0; c < n; ++c)
        for (std::size_t i = 0; i < d; ++i)
            if (mutates(mutation_draws[c * d + i], mutation_prob) && lo[i] != hi[i] && !std::isfinite(hi[i] - lo[i]))
                return fail(INVALID_BOUNDS);
    return {};
}

// The powers' exponents, formed once per call.
struct Exponents {
    double neg_e, inv_e;  // -(eta_c + 1), 1 / (eta_c + 1)
    double p, inv_p;      // eta_m + 1, 1 / (eta_m + 1)
    explicit Exponents(const VariationParams& params) {
        const double e = params.eta_c + 1.0;
        neg_e = -e;
        inv_e = 1.0 / e;
        p = params.eta_m + 1.0;
        inv_p = 1.0 / p;
    }
};

// The spread factor comes from the uniform draw u, with alpha shrinking the distribution by the
// room left to the bound. For example, with a large beta, alpha ≈ 2; then u = 0.5 gives
// (0.5·2)^(1/e) = 1, and the children land exactly on the two parents.
double sbx_spread(double u, double beta, const Exponents& x) {
    const double alpha = 2.0 - std::pow(beta, x.neg_e);
    if (u <= 1.0 / alpha) return std::pow(u * alpha, x.inv_e);
    return std::pow(1.0 / (2.0 - u * alpha), x.inv_e);
}

void cross_pair(std::vector<double>& child1, std::vector<double>& child2, const std::vector<double>& x1s,
                const std::vector<double>& x2s, std::size_t first_draw, const std::vector<double>& lo,
                const std::vector<double>& hi, const VariationDraws& draws, const Exponents& x) {
    for (std::size_t i = 0; i < lo.size(); ++i) {
        const std::size_t t = first_draw + i;
        const double x1 = x1s[i], x2 = x2s[i];
        // A gene draw above 0.5 leaves this gene as the parents' copies.
        if (draws.gene[t] > 0.5) continue;
        // Nearly equal genes are skipped, because delta would be near zero and beta1 and beta2
        // would blow up.
        if (std::fabs(x1 - x2) <= 1e-14) continue;
        const double y1 = x1 < x2 ? x1 : x2;
        const double y2 = x2 > x1 ? x2 : x1;
        const double delta = y2 - y1;
        const double u = draws.beta[t];
        // beta1 is the room below y1 in units of delta, so y1 = lo gives beta1 = 1. beta2 does the
        // same for the room above y2.
        const double beta1 = 2.0 * (y1 - lo[i]) / delta + 1.0;
        const double beta2 = 2.0 * (hi[i] - y2) / delta + 1.0;
        const double c1 = clamp_to(((x1 + x2) - sbx_spread(u, beta1, x) * delta) * 0.5, lo[i], hi[i]);
        const double c2 = clamp_to(((x1 + x2) + sbx_spread(u, beta2, x) * delta) * 0.5, lo[i], hi[i]);
        // A swap draw at or below 0.5 gives child1 the upper value c2.
        const bool upper_first = draws.swap[t] <= 0.5;
        child1[i] = upper_first ? c2 : c1;
        child2[i] = upper_first ? c1 : c2;
    }
}

// u ≤ 0.5 moves the gene down, and u > 0.5 moves it up. For example, u = 0 gives delta_q = -(y -
// lo)/range, so the result is exactly lo. u = 1 gives delta_q = (hi - y)/range, so the result is
// exactly hi. u = 0.5 gives delta_q = 0 and leaves y unchanged.
double mutate_gene(double y, double lo, double hi, double u, const Exponents& x) {
    if (lo == hi) return lo;  // the only admissible value; the step below would be 0/0
    const double range = hi - lo;
    double delta_q;
    if (u <= 0.5) {
        const double xy = 1.0 - (y - lo) / range;
        delta_q = std::pow(2.0 * u + (1.0 - 2.0 * u) * std::pow(xy, x.p), x.inv_p) - 1.0;
    } else {
        const double xy = 1.0 - (hi - y) / range;
        delta_q = 1.0 - std::pow(2.0 * (1.0 - u) + 2.0 * (u - 0.5) * std::pow(xy, x.p), x.inv_p);
    }
    // The clamp absorbs rounding that could step just past a bound.
    return clamp_to(y + range * delta_q, lo, hi);
}

}  // namespace

Result<void> check_draw_count(std::size_t actual, std::size_t expected, const char* name) {
    if (actual == expected) return {};
    return fail(std::string(name) + " must contain " + std::to_string(expected) + " values, got " +
                std::to_string(actual));
}

Result<std::vector<std::vector<double>>> nsga2_variation(const std::vector<std::vector<double>>& parents,
                                                         const std::vector<double>& lo,
                                                         const std::vector<double>& hi,
                                                         const VariationParams& params,
                                                         const VariationDraws& draws) {
    // With an odd n, the last parent has no partner and is only mutated. For example, n = 5 gives
    // pairs = 2, and row 4 only mutates.
    if (parents.empty() || lo.empty() || lo.size() != hi.size()) return fail(INVALID_BOUNDS);
    const std::size_t n = parents.size(), d = lo.size(), pairs = n / 2;
    for (const auto& row : parents)
        if (row.size() != d) return fail("parents must match bounds dimensions");
    // Every row has d genes, so n·d genes exist and neither product can overflow.
    for (auto [actual, expected, name] : {std::tuple{draws.crossover.size(), pairs, "crossover_draws"},
                                          std::tuple{draws.gene.size(), pairs * d, "gene_draws"},
                                          std::tuple{draws.beta.size(), pairs * d, "beta_draws"},
                                          std::tuple{draws.swap.size(), pairs * d, "swap_draws"},
                                          std::tuple{draws.mutation.size(), n * d, "mutation_draws"},
                                          std::tuple{draws.mutation_value.size(), n * d, "mutation_value_draws"}})
        if (auto ok = check_draw_count(actual, expected, name); !ok) return fail(ok.error());
    // This runs after the draw counts are checked, because check_bounds indexes the mutation draws
    // up to n·d.
    if (auto ok = check_bounds(n, lo, hi, draws.mutation, params.mutation_prob); !ok) return fail(ok.error());

    const Exponents exponents(params);
    // The copy lets pairs that do not cross, and genes that are skipped, pass through unchanged.
    std::vector<std::vector<double>> children = parents;
    for (std::size_t k = 0; k < pairs; ++k) {
        if (draws.crossover[k] > params.crossover_prob) continue;
        // Pair k's gene, beta and swap draws start at k·d and run contiguously.
        cross_pair(children[2 * k], children[2 * k + 1], parents[2 * k], parents[2 * k + 1], k * d, lo, hi, draws,
                   exponents);
    }
    for (std::size_t c = 0; c < n; ++c)
        for (std::size_t i = 0; i < d; ++i) {
            const std::size_t t = c * d + i;
            if (mutates(draws.mutation[t], params.mutation_prob))
                children[c][i] = mutate_gene(children[c][i], lo[i], hi[i], draws.mutation_value[t], exponents);
        }
    return children;
}

}  // namespace orvik
