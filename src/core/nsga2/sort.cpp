#include "core/nsga2/sort.hpp"

#include "core/nsga2/total_order.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

namespace orvik {

bool violation_order(double a, double b) { return total_order_key(a) < total_order_key(b); }

bool objective_order(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// Row-major objective values, m per member.
struct Objectives {
    const double* values;
    std::size_t m;
    const double* row(std::size_t i) const { return values + i * m; }
};

// Front placement of distinct rows visited in ascending lexicographic order. A row that comes
// earlier is never dominated by a later one, and an earlier distinct row dominates a later one iff
// it is no worse in objectives 1..m-1 (objective 0 is already ordered). A member's front is the
// length of its longest chain of dominators, so "front k holds a dominator of q" is true for every
// k below q's front and false from it on: each placer finds that front by binary search.
template <class Front>
std::size_t first_front_without_dominator(std::vector<Front>& fronts, const double* q) {
    std::size_t lo = 0, hi = fronts.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (fronts[mid].dominates(q)) lo = mid + 1;
        else hi = mid;
    }
    if (lo == fronts.size()) fronts.emplace_back();
    fronts[lo].insert(q);
    return lo;
}

// One objective: every distinct value is dominated by all smaller ones.
struct Placer1 {
    std::size_t next = 0;
    explicit Placer1(std::size_t) {}
    std::size_t place(const double*) { return next++; }
};

// Two objectives: within a front, rows in lexicographic order have strictly falling objective 1,
// so the last row placed holds the front's smallest value.
struct Placer2 {
    struct Front {
        double last = INF;
        bool dominates(const double* q) const { return last <= q[1]; }
        void insert(const double* q) { last = q[1]; }
    };
    std::vector<Front> fronts;
    explicit Placer2(std::size_t) {}
    std::size_t place(const double* q) { return first_front_without_dominator(fronts, q); }
};

// Three objectives: each front keeps the staircase of its (f1, f2) projections, f1 strictly
// rising and f2 strictly falling. A point that a newer one covers in the projection can be dropped:
// whatever it would dominate later, the newer one dominates as well.
struct Placer3 {
    struct Front {
        std::vector<double> f1, f2;
        bool dominates(const double* q) const {
            const std::size_t k = static_cast<std::size_t>(std::upper_bound(f1.begin(), f1.end(), q[1]) - f1.begin());
            return k > 0 && f2[k - 1] <= q[2];
        }
        void insert(const double* q) {
            const auto first = std::lower_bound(f1.begin(), f1.end(), q[1]) - f1.begin();
            auto last = first;
            while (last < static_cast<std::ptrdiff_t>(f2.size()) && f2[static_cast<std::size_t>(last)] >= q[2]) ++last;
            f1.erase(f1.begin() + first, f1.begin() + last);
            f2.erase(f2.begin() + first, f2.begin() + last);
            f1.insert(f1.begin() + first, q[1]);
            f2.insert(f2.begin() + first, q[2]);
        }
    };
    std::vector<Front> fronts;
    explicit Placer3(std::size_t) {}
    std::size_t place(const double* q) { return first_front_without_dominator(fronts, q); }
};

// Four or more objectives: each front keeps its members' objectives 1..m-1 contiguously and is
// scanned newest first (later rows are smaller in the other objectives, so likelier dominators).
struct PlacerN {
    struct Front {
        std::vector<double> rows;
        std::size_t width = 0;
        bool dominates(const double* q) const {
            for (std::size_t end = rows.size(); end > 0; end -= width) {
                const double* p = rows.data() + (end - width);
                std::size_t j = 0;
                while (j < width && p[j] <= q[j + 1]) ++j;
                if (j == width) return true;
            }
            return false;
        }
        void insert(const double* q) { rows.insert(rows.end(), q + 1, q + 1 + width); }
    };
    std::vector<Front> fronts;
    std::size_t width;
    explicit PlacerN(std::size_t m) : width(m - 1) {}
    std::size_t place(const double* q) {
        const std::size_t before = fronts.size();
        const std::size_t k = first_front_without_dominator(fronts, q);
        if (fronts.size() > before) fronts.back().width = width;
        return k;
    }
};

bool row_less(const double* a, const double* b, std::size_t m) {
    for (std::size_t j = 0; j < m; ++j) {
        if (a[j] < b[j]) return true;
        if (b[j] < a[j]) return false;
    }
    return false;
}

bool row_equal(const double* a, const double* b, std::size_t m) {
    for (std::size_t j = 0; j < m; ++j)
        if (!(a[j] == b[j])) return false;
    return true;
}

// Fronts of `members` (feasible rows without NaN); returns the number of fronts.
template <class Placer>
std::size_t rank_fronts(const Objectives& fit, std::vector<std::size_t>& members, std::vector<std::int64_t>& rank) {
    std::sort(members.begin(), members.end(),
              [&](std::size_t a, std::size_t b) { return row_less(fit.row(a), fit.row(b), fit.m); });
    Placer placer(fit.m);
    std::size_t fronts = 0;
    for (std::size_t k = 0; k < members.size(); ++k) {
        const std::size_t i = members[k];
        // Equal rows share every dominator and do not dominate each other: one front for all.
        if (k > 0 && row_equal(fit.row(members[k - 1]), fit.row(i), fit.m)) {
            rank[i] = rank[members[k - 1]];
            continue;
        }
        const std::size_t front = placer.place(fit.row(i));
        rank[i] = static_cast<std::int64_t>(front);
        fronts = std::max(fronts, front + 1);
    }
    return fronts;
}

// Feasible fronts. A row holding a NaN neither dominates nor is dominated: front 0.
std::size_t rank_feasible(const Objectives& fit, const std::vector<std::size_t>& feasible,
                          std::vector<std::int64_t>& rank) {
    std::vector<std::size_t> members;
    members.reserve(feasible.size());
    bool any_nan = false;
    for (std::size_t i : feasible) {
        const double* row = fit.row(i);
        if (std::any_of(row, row + fit.m, [](double v) { return std::isnan(v); })) {
            rank[i] = 0;
            any_nan = true;
        } else {
            members.push_back(i);
        }
    }
    std::size_t fronts = 0;
    switch (fit.m) {
        case 1: fronts = rank_fronts<Placer1>(fit, members, rank); break;
        case 2: fronts = rank_fronts<Placer2>(fit, members, rank); break;
        case 3: fronts = rank_fronts<Placer3>(fit, members, rank); break;
        default: fronts = rank_fronts<PlacerN>(fit, members, rank); break;
    }
    return std::max(fronts, std::size_t{any_nan});
}

// Dense ranks from `base` by violation; IEEE inequality opens a new rank, so every NaN gets its own.
void rank_infeasible(const std::vector<double>& viol, std::vector<std::size_t>& infeasible, std::int64_t base,
                     std::vector<std::int64_t>& rank) {
    std::stable_sort(infeasible.begin(), infeasible.end(),
                     [&](std::size_t a, std::size_t b) { return violation_order(viol[a], viol[b]); });
    std::int64_t current = base;
    for (std::size_t k = 0; k < infeasible.size(); ++k) {
        if (k > 0 && viol[infeasible[k]] != viol[infeasible[k - 1]]) ++current;
        rank[infeasible[k]] = current;
    }
}

// Crowding distance of one group of equal rank (ascending member indices).
void crowd_group(const Objectives& fit, std::span<const std::size_t> group, std::vector<double>& crowd) {
    const std::size_t c = group.size();
    if (c < 3) {
        for (std::size_t i : group) crowd[i] = INF;
        return;
    }
    std::vector<std::size_t> order(c);
    std::vector<double> value(c);
    for (std::size_t j = 0; j < fit.m; ++j) {
        for (std::size_t t = 0; t < c; ++t) order[t] = t;
        // Ties keep index order (any tie order is allowed; this one is reproducible).
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const double va = fit.row(group[a])[j], vb = fit.row(group[b])[j];
            if (objective_order(va, vb)) return true;
            if (objective_order(vb, va)) return false;
            return a < b;
        });
        for (std::size_t t = 0; t < c; ++t) value[t] = fit.row(group[order[t]])[j];
        crowd[group[order[0]]] = INF;
        crowd[group[order[c - 1]]] = INF;
        const double span = value[c - 1] - value[0];
        if (1e-30 > span) continue;  // flat objective; a NaN span passes and spreads NaN
        for (std::size_t t = 1; t + 1 < c; ++t) {
            double& d = crowd[group[order[t]]];
            d = (value[t + 1] - value[t - 1]) / span + d;
        }
    }
}

void crowd_all(const Objectives& fit, const std::vector<std::int64_t>& rank, std::vector<double>& crowd) {
    // Ranks are consecutive from 0: a counting sort groups members by rank in index order.
    const std::size_t n = rank.size();
    std::size_t groups = 0;
    for (std::int64_t r : rank) groups = std::max(groups, static_cast<std::size_t>(r) + 1);
    std::vector<std::size_t> start(groups + 1, 0);
    for (std::int64_t r : rank) ++start[static_cast<std::size_t>(r) + 1];
    for (std::size_t g = 0; g < groups; ++g) start[g + 1] += start[g];
    std::vector<std::size_t> members(n);
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) members[next[static_cast<std::size_t>(rank[i])]++] = i;
    for (std::size_t g = 0; g < groups; ++g)
        crowd_group(fit, std::span<const std::size_t>(members).subspan(start[g], start[g + 1] - start[g]), crowd);
}

}  // namespace

Result<Nsga2Ranking> nsga2_sort(const std::vector<std::vector<double>>& fit, const std::vector<double>& viol) {
    if (fit.empty()) return fail("fit must not be empty");
    if (fit.size() != viol.size()) return fail("fit and viol must have the same length");
    const std::size_t n = fit.size(), m = fit[0].size();
    if (m == 0 || std::any_of(fit.begin(), fit.end(), [&](const auto& row) { return row.size() != m; }))
        return fail("fit must be a non-empty rectangular matrix");

    std::vector<double> flat;
    flat.reserve(n * m);
    for (const auto& row : fit) flat.insert(flat.end(), row.begin(), row.end());
    const Objectives objectives{flat.data(), m};

    std::vector<std::size_t> feasible, infeasible;
    for (std::size_t i = 0; i < n; ++i) (viol[i] <= 0.0 ? feasible : infeasible).push_back(i);

    Nsga2Ranking out{std::vector<std::int64_t>(n, -1), std::vector<double>(n, 0.0)};
    const std::size_t fronts = feasible.empty() ? 0 : rank_feasible(objectives, feasible, out.rank);
    if (!infeasible.empty()) rank_infeasible(viol, infeasible, static_cast<std::int64_t>(fronts), out.rank);
    crowd_all(objectives, out.rank, out.crowd);
    return out;
}

}  // namespace orvik
