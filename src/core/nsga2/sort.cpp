#include "core/nsga2/sort.hpp"

#include "core/nsga2/order_keys.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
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

// Fronts of distinct rows given in ascending lexicographic order. An earlier row is never
// dominated by a later one, and an earlier distinct row dominates a later one iff it is no worse
// in objectives 1..m-1 (objective 0 is already ordered). A member's front is the length of its
// longest chain of dominators, so "front k holds a dominator of q" is true for every k below q's
// front and false from it on: the placers find that front by binary search.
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

// Two objectives: within a front, rows in lexicographic order have strictly falling objective 1,
// so the last row placed holds the front's smallest value.
struct Front2 {
    double last = INF;
    bool dominates(const double* q) const { return last <= q[1]; }
    void insert(const double* q) { last = q[1]; }
};

// Three objectives: each front keeps the staircase of its (f1, f2) projections, f1 strictly
// rising and f2 strictly falling. A point that a newer one covers in the projection is dropped:
// whatever it would dominate later, the newer one dominates as well.
struct Front3 {
    std::vector<std::pair<double, double>> stairs;
    bool dominates(const double* q) const {
        // The last stair with f1 <= q1 (branch-free search: the probes are unpredictable).
        if (stairs.empty() || !(stairs[0].first <= q[1])) return false;
        const std::pair<double, double>* base = stairs.data();
        for (std::size_t len = stairs.size(); len > 1;) {
            const std::size_t half = len / 2;
            base = base[half].first <= q[1] ? base + half : base;
            len -= half;
        }
        return base->second <= q[2];
    }
    void insert(const double* q) {
        const auto first = std::lower_bound(stairs.begin(), stairs.end(), q[1],
                                            [](const auto& s, double f1) { return s.first < f1; });
        auto last = first;
        while (last != stairs.end() && last->second >= q[2]) ++last;
        if (first == last) {
            stairs.insert(first, {q[1], q[2]});
        } else {
            *first = {q[1], q[2]};
            stairs.erase(first + 1, last);
        }
    }
};

template <class Front>
std::vector<std::size_t> place_in_order(const Objectives& fit, const std::vector<std::size_t>& distinct) {
    std::vector<Front> fronts;
    std::vector<std::size_t> front(distinct.size());
    for (std::size_t k = 0; k < distinct.size(); ++k) front[k] = first_front_without_dominator(fronts, fit.row(distinct[k]));
    return front;
}

// Four or more objectives. The dominators of each row form a bit set over lexicographic
// positions: among the rows before it, those no worse in every objective 1..m-1, the intersection
// of one prefix of each objective's sorted order. The sets are built for a block of rows at a time,
// so memory stays linear in the number of rows.
class DominanceBits {
public:
    DominanceBits(const Objectives& fit, const std::vector<std::size_t>& distinct)
        : fit_(fit), distinct_(distinct), u_(distinct.size()), words_((u_ + 63) / 64),
          block_(std::clamp<std::size_t>(BLOCK_WORDS / words_, 64, 2048)),
          bit_fronts_(std::max<std::size_t>(1, FRONT_BITS_WORDS / words_)) {}

    std::vector<std::size_t> fronts() {
        std::vector<std::vector<KeyedIndex>> sorted(fit_.m);
        for (std::size_t j = 1; j < fit_.m; ++j) {
            sorted[j].resize(u_);
            for (std::size_t pos = 0; pos < u_; ++pos) sorted[j][pos] = {ascending_key(fit_.row(distinct_[pos])[j]), pos};
            sort_by_key(sorted[j]);
        }
        std::vector<std::size_t> front(u_);
        std::vector<std::uint64_t> block(block_ * words_), running(words_);
        for (std::size_t b0 = 0; b0 < u_; b0 += block_) {
            const std::size_t b1 = std::min(u_, b0 + block_);
            std::fill(block.begin(), block.end(), ~std::uint64_t{0});
            for (std::size_t j = 1; j < fit_.m; ++j) intersect_prefixes(sorted[j], b0, b1, block, running);
            for (std::size_t pos = b0; pos < b1; ++pos) front[pos] = place(pos, &block[(pos - b0) * words_]);
        }
        return front;
    }

private:
    // Each block walks every objective's sorted order once: large blocks walk less, up to a
    // memory budget for their bit sets.
    static constexpr std::size_t BLOCK_WORDS = std::size_t{1} << 22;
    // Fronts beyond this many words of bit sets keep only their member lists.
    static constexpr std::size_t FRONT_BITS_WORDS = std::size_t{1} << 21;

    // For each row of the block: its set &= the rows no worse in this objective (equal included).
    void intersect_prefixes(const std::vector<KeyedIndex>& sorted, std::size_t b0,
                            std::size_t b1, std::vector<std::uint64_t>& block, std::vector<std::uint64_t>& running) {
        std::fill(running.begin(), running.end(), 0);
        std::size_t seen = 0;
        for (std::size_t g0 = 0; g0 < u_ && seen < b1 - b0;) {
            std::size_t g1 = g0;
            for (; g1 < u_ && sorted[g1].first == sorted[g0].first; ++g1)
                running[sorted[g1].second / 64] |= std::uint64_t{1} << (sorted[g1].second % 64);
            for (std::size_t g = g0; g < g1; ++g) {
                const std::size_t pos = sorted[g].second;
                if (pos < b0 || pos >= b1) continue;
                ++seen;
                std::uint64_t* bits = &block[(pos - b0) * words_];
                for (std::size_t w = 0; w <= pos / 64; ++w) bits[w] &= running[w];
            }
            g0 = g1;
        }
    }

    // The set also holds the row itself and later rows that no front holds yet: only the words up
    // to the row's own are compared.
    std::size_t place(std::size_t pos, const std::uint64_t* dominators) {
        const std::size_t last = pos / 64;
        std::size_t lo = 0, hi = members_.size();
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (front_holds_any(mid, dominators, last)) lo = mid + 1;
            else hi = mid;
        }
        if (lo == members_.size()) {
            members_.emplace_back();
            if (lo < bit_fronts_) bits_.emplace_back(words_, 0);
        }
        members_[lo].push_back(pos);
        if (lo < bit_fronts_) bits_[lo][pos / 64] |= std::uint64_t{1} << (pos % 64);
        return lo;
    }

    bool front_holds_any(std::size_t k, const std::uint64_t* dominators, std::size_t last) const {
        if (k < bit_fronts_) {
            const std::uint64_t* front = bits_[k].data();
            for (std::size_t w = 0; w <= last; ++w)
                if (front[w] & dominators[w]) return true;
            return false;
        }
        for (std::size_t p : members_[k])
            if (dominators[p / 64] >> (p % 64) & 1) return true;
        return false;
    }

    const Objectives& fit_;
    const std::vector<std::size_t>& distinct_;
    std::size_t u_, words_, block_, bit_fronts_;
    std::vector<std::vector<std::size_t>> members_;
    std::vector<std::vector<std::uint64_t>> bits_;
};

bool row_equal(const double* a, const double* b, std::size_t m) {
    for (std::size_t j = 0; j < m; ++j)
        if (!(a[j] == b[j])) return false;
    return true;
}

// Orders members [first, last) (ascending indices) lexicographically from objective j on, ties by
// index: by objective j, then each run of equal values by the next objective.
void lexicographic_sort(const Objectives& fit, std::vector<std::size_t>::iterator first,
                        std::vector<std::size_t>::iterator last, std::size_t j) {
    std::vector<KeyedIndex> items(static_cast<std::size_t>(last - first));
    for (std::size_t k = 0; k < items.size(); ++k) items[k] = {ascending_key(fit.row(first[k])[j]), first[k]};
    sort_by_key(items);
    for (std::size_t k = 0; k < items.size(); ++k) first[k] = items[k].second;
    if (j + 1 == fit.m) return;
    for (std::size_t r0 = 0, r1 = 0; r0 < items.size(); r0 = r1) {
        while (r1 < items.size() && items[r1].first == items[r0].first) ++r1;
        if (r1 - r0 > 1) lexicographic_sort(fit, first + static_cast<std::ptrdiff_t>(r0), first + static_cast<std::ptrdiff_t>(r1), j + 1);
    }
}

// Fronts of `members` (feasible rows without NaN); returns the number of fronts.
std::size_t rank_fronts(const Objectives& fit, const std::vector<std::size_t>& members, std::vector<std::int64_t>& rank) {
    if (members.empty()) return 0;
    const std::size_t m = fit.m;
    std::vector<std::size_t> order = members;
    lexicographic_sort(fit, order.begin(), order.end(), 0);
    // Equal rows share every dominator and do not dominate each other: one front for all.
    std::vector<std::size_t> distinct, copy_of(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (k == 0 || !row_equal(fit.row(order[k - 1]), fit.row(order[k]), m)) distinct.push_back(order[k]);
        copy_of[k] = distinct.size() - 1;
    }
    std::vector<std::size_t> front;
    switch (m) {
        case 1:
            front.resize(distinct.size());
            std::iota(front.begin(), front.end(), std::size_t{0});  // each value dominates every larger one
            break;
        case 2: front = place_in_order<Front2>(fit, distinct); break;
        case 3: front = place_in_order<Front3>(fit, distinct); break;
        default: front = DominanceBits(fit, distinct).fronts(); break;
    }
    std::size_t fronts = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        rank[order[k]] = static_cast<std::int64_t>(front[copy_of[k]]);
        fronts = std::max(fronts, front[copy_of[k]] + 1);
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
    return std::max(rank_fronts(fit, members, rank), std::size_t{any_nan});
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
    std::vector<KeyedIndex> sorted(c);  // (key, position in the group)
    std::vector<double> value(c);
    for (std::size_t j = 0; j < fit.m; ++j) {
        // Ties keep index order (any tie order is allowed; this one is reproducible).
        for (std::size_t t = 0; t < c; ++t) sorted[t] = {ascending_key(fit.row(group[t])[j]), t};
        sort_by_key(sorted);
        for (std::size_t t = 0; t < c; ++t) value[t] = fit.row(group[sorted[t].second])[j];
        crowd[group[sorted[0].second]] = INF;
        crowd[group[sorted[c - 1].second]] = INF;
        const double span = value[c - 1] - value[0];
        if (1e-30 > span) continue;  // flat objective; a NaN span passes and spreads NaN
        for (std::size_t t = 1; t + 1 < c; ++t) {
            double& d = crowd[group[sorted[t].second]];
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

std::vector<std::int64_t> pareto_fronts(std::span<const double> values, std::size_t m) {
    const std::size_t n = values.size() / m;
    std::vector<std::size_t> members(n);
    std::iota(members.begin(), members.end(), std::size_t{0});
    std::vector<std::int64_t> rank(n);
    rank_feasible(Objectives{values.data(), m}, members, rank);
    return rank;
}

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
