// The polynomial tools behind the Python functions: Poisson bracket, two simplifications,
// grouping of keys by total order, truncation by total degree.
#pragma once

#include "core/normal_form/series_poly.hpp"

#include <tuple>

namespace orvik {

// {P, Q} = Σ_j (∂P/∂q_j·∂Q/∂p_j − ∂P/∂p_j·∂Q/∂q_j), both read with the one series_len.
Result<FlatPoly> poisson_bracket(const PowRows& pows1, std::span<const double> coefs1, const PowRows& pows2,
                                 std::span<const double> coefs2, std::uint64_t series_len);

// Merges repeated powers, then keeps a power when some sample's modulus exceeds eps (eps ≤ 0: when
// its series is not all-zero).
Result<FlatPoly> poly_simplify(const PowRows& pows, std::span<const double> coefs, std::uint64_t series_len,
                               double eps);

// Drops each input term whose mean modulus is at most eps, then merges the rest untested.
Result<FlatPoly> polylist_simplify(const PowRows& pows, std::span<const double> coefs, std::uint64_t series_len,
                                   double eps);

// Keys grouped by total order, ascending; each group sorted, duplicates kept.
using OrderGroups = std::vector<std::tuple<std::int64_t, std::vector<PowerKey>>>;
Result<OrderGroups> keys_by_order(const PowRows& pows);

// Drops the terms above max_degree; a later term of a power replaces the earlier one.
Result<FlatPoly> trim_degree(const PowRows& pows, std::span<const double> coefs, std::uint64_t series_len,
                             std::int64_t max_degree);

}  // namespace orvik
