// One reduction step of the time-periodic normal form: order by order, the homological equation
// of every monomial to remove is solved for a time-periodic coefficient of the generating
// function W (in closed form for a nearly constant coefficient, in the frequency domain
// otherwise), the Hamiltonian is carried through the Lie series of W, and the removed monomials
// are deleted.
#pragma once

#include "core/normal_form/series_poly.hpp"

#include <complex>

namespace orvik {

// Which monomials a step keeps (W = 0) and which survive the update of their order; `solved`
// holds the keys solved at that order, sorted.
using KeepRule = bool (*)(const PowerKey& key);
using RetainRule = bool (*)(const PowerKey& key, const std::vector<PowerKey>& solved);

bool hyperbolic_pair_balanced(const PowerKey& key);                    // k1 = l1
bool all_pairs_balanced(const PowerKey& key);                          // k = l
bool key_not_listed(const PowerKey& key, const std::vector<PowerKey>& solved);

struct StepRules {
    KeepRule keep_rule;
    RetainRule retain_rule;
    bool complex_coefficients;  // the spike guard is on
};

// The first min(L, pad) samples reversed, the series, the last min(L, pad) samples reversed.
std::vector<std::complex<double>> mirror_pad_series(std::span<const std::complex<double>> series, std::size_t pad);

// max(⌈0.2·N⌉, 1).
std::size_t mirror_pad_width(std::size_t n);

// The time-periodic W of dW/dt = g + d·W on the grid `tlist` (only t[0] and t[1] are read), d the
// divisor a + i·b of the monomial; g is interleaved (re, im), N samples.
CoefSeries solve_homological(std::span<const double> g, double a, double b, std::span<const double> tlist,
                             bool spike_guard);

// Updates `h` (complex coordinates, every series of N = tlist.size() ≥ 1 samples) in place and
// returns W by order, one entry for every order 3 … max_order.
PolyByOrder homological_step(PolyByOrder& h, std::int64_t max_order, std::span<const double> tlist, double lam,
                             double wp, double wv, const StepRules& rules);

}  // namespace orvik
