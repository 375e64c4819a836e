// Non-dominated sorting under Deb's feasibility rule and crowding distance.
#pragma once

#include "core/support/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvik {

struct Nsga2Ranking {
    std::vector<std::int64_t> rank;  // front number per member, consecutive from 0
    std::vector<double> crowd;       // crowding distance among members of equal rank
};

// Orders infeasible members: ascending violation in the IEEE total order.
bool violation_order(double a, double b);

// Orders a crowding group along one objective: ascending, NaN last; two NaNs, and -0.0 and +0.0,
// are equal.
bool objective_order(double a, double b);

// Front numbers under Pareto dominance alone (the ranking of feasible members): `values` holds
// the rows one after another, m objectives each (m >= 1); a row with a NaN is in front 0.
std::vector<std::int64_t> pareto_fronts(std::span<const double> values, std::size_t m);

// `fit`: n rows of m objectives (minimised); `viol`: n constraint violations (feasible when <= 0).
Result<Nsga2Ranking> nsga2_sort(const std::vector<std::vector<double>>& fit, const std::vector<double>& viol);

}  // namespace orvik
