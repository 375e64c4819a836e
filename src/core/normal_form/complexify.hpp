// The two operations the centre-manifold reduction applies to its order-bucketed polynomials:
// the linear change to (or from) the complex coordinates in which the homological equation is
// diagonal, and the pruning of negligible terms.
#pragma once

#include "core/normal_form/series_poly.hpp"

namespace orvik {

// 1/sqrt(2.0) in double arithmetic: one unit in the last place below 0.7071067811865476.
inline constexpr double COMPLEXIFY_S = 0.7071067811865475;

// To complex, for the centre pairs j = 2, 3: old q_j = s·q_j + i·s·p_j, old p_j = s·p_j + i·s·q_j;
// to real the inverse, old q_j = s·q_j − i·s·p_j, old p_j = −i·s·q_j + s·p_j. q1 and p1 stay.
// Every bucket of the input is present in the output, and nothing is pruned.
// Precondition: no negative exponent of q2, q3, p2, p3, and q_j + p_j fits in 64 bits.
PolyByOrder complexify_poly(const PolyByOrder& poly, bool to_real);

// The terms whose mean sample modulus (hypot) exceeds 1e-15; when none, the all-zero key with a
// zero series of the input's length (1 when the input has no term).
TermMap prune_negligible_terms(const TermMap& poly);

}  // namespace orvik
