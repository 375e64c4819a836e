"""NSGA-II operators: non-dominated sorting with crowding, selection, SBX and polynomial mutation."""
import math
import struct

import numpy as np
import pytest

import _integrators as m

INF = math.inf
NAN = math.nan
NEG_NAN = struct.unpack("<d", struct.pack("<Q", 0xFFF8000000000000))[0]


def total_order_key(x):
    """The IEEE 754 total order of doubles as an integer."""
    bits = struct.unpack("<q", struct.pack("<d", x))[0]
    return bits ^ 0x7FFFFFFFFFFFFFFF if bits < 0 else bits


def same_floats(a, b):
    """Equal element by element, NaN equal to NaN."""
    return len(a) == len(b) and all((math.isnan(x) and math.isnan(y)) or x == y for x, y in zip(a, b))


# ---- independent references ----

def reference_sort(fit, viol):
    """Front peeling on the full dominance matrix, then dense violation ranks and crowding."""
    F = np.array(fit, dtype=float)
    v = np.array(viol, dtype=float)
    n = len(F)
    rank = np.full(n, -1, dtype=np.int64)
    feasible = np.flatnonzero(v <= 0)
    G = F[feasible]
    # dominates[p, q]: row q is no better anywhere and worse somewhere (IEEE comparisons).
    dominates = np.all(G[None, :, :] >= G[:, None, :], axis=2) & np.any(G[None, :, :] > G[:, None, :], axis=2)
    remaining = np.ones(len(feasible), dtype=bool)
    fronts = 0
    while remaining.any():
        front = remaining & ~dominates[remaining].any(axis=0)
        rank[feasible[front]] = fronts
        remaining &= ~front
        fronts += 1
    infeasible = sorted(np.flatnonzero(~(v <= 0)), key=lambda i: total_order_key(v[i]))
    current = fronts
    for t, i in enumerate(infeasible):
        if t > 0 and v[i] != v[infeasible[t - 1]]:
            current += 1
        rank[i] = current

    F = F.tolist()  # plain floats: inf - inf is NaN without a warning
    crowd = [0.0] * n
    for r in range(int(rank.max()) + 1):
        group = [i for i in range(n) if rank[i] == r]
        if len(group) < 3:
            for i in group:
                crowd[i] = INF
            continue
        for j in range(len(F[0])):
            s = sorted(group, key=lambda i: (math.isnan(F[i][j]), 0.0 if math.isnan(F[i][j]) else F[i][j]))
            crowd[s[0]] = crowd[s[-1]] = INF
            span = F[s[-1]][j] - F[s[0]][j]
            if not 1e-30 > span:
                for t in range(1, len(s) - 1):
                    crowd[s[t]] = (F[s[t + 1]][j] - F[s[t - 1]][j]) / span + crowd[s[t]]
    return rank.tolist(), crowd


@pytest.mark.parametrize("function, doc", [
    (m.nsga2_sort_py, "Deb 可行支配规则的非支配排序与拥挤度距离。"),
    (m.nsga2_tournament_selection_py, "使用 Python 已按原顺序产生的随机索引执行二元锦标赛。"),
    (m.nsga2_environmental_selection_py, "按 ``(rank, -crowding)`` 进行环境选择。"),
    (m.nsga2_variation_py, "执行 SBX 交叉与多项式变异。\n\n随机抽样由 Python 按既有条件分支顺序准备；未使用的位置允许为 NaN。"),
])
def test_docstrings(function, doc):
    assert function.__doc__ == doc


# ---- nsga2_sort_py ----

@pytest.mark.parametrize("fit, viol, rank, crowd", [
    ([[0, 4], [1, 2], [3, 1], [4, 0]], [0, 0, 0, 0], [0, 0, 0, 0], [INF, 1.5, 1.25, INF]),
    ([[0, 10], [1, 6], [2, 4], [4, 2], [10, 0]], [0] * 5, [0] * 5, [INF, 0.8, 0.7, 1.2000000000000002, INF]),
    ([[5.0]], [0.0], [0], [INF]),
    # nothing feasible: dense ranks by violation, every NaN a rank of its own
    ([[1], [2], [3], [4], [5]], [3.0, 1.0, 3.0, NAN, 2.0], [2, 0, 2, 3, 1], [INF] * 5),
    ([[1], [2], [3]], [NAN, NAN, 1.0], [1, 2, 0], [INF] * 3),
    # two feasible fronts, then infeasible members 0.5, 0.5, 2.0
    ([[0, 0], [1, 1], [9, 9], [9, 9], [9, 9]], [0, -0.0, 0.5, 2.0, 0.5], [0, 1, 2, 3, 2], [INF] * 5),
    # a NaN objective puts a row in front 0 whatever its other values
    ([[0, 0], [1, 1], [NAN, 100]], [0, 0, 0], [0, 1, 0], [INF] * 3),
    ([[NAN, 1, 1, 1], [1, NAN, 1, 1], [0, 0, 0, 0]], [0, 0, 5], [0, 0, 1], [INF] * 3),
    # equal rows do not dominate each other; -0.0 equals +0.0
    ([[1, 1], [1, 1], [0.0, 2], [-0.0, 2]], [0] * 4, [0, 0, 0, 0], [INF, INF, INF, INF]),
])
def test_sort_hand_cases(fit, viol, rank, crowd):
    assert m.nsga2_sort_py(fit, viol) == (rank, crowd)


def test_sort_flat_objective_adds_nothing():
    # Objective 2 is flat (span 0): its extremes (ties in index order: members 0 and 3) get +inf,
    # the interior members keep what the other two objectives gave them.
    assert m.nsga2_sort_py(fit=[[0, 4, 1], [1, 2, 1], [3, 1, 1], [4, 0, 1]], viol=[0, 0, 0, 0]) == \
        ([0] * 4, [INF, 1.5, 1.25, INF])


@pytest.mark.parametrize("fit, viol, message", [
    ([], [], "fit must not be empty"),
    ([[1], [2, 3]], [0], "fit and viol must have the same length"),  # length before shape
    ([[]], [0], "fit must be a non-empty rectangular matrix"),
    ([[1], [2, 3]], [0, 0], "fit must be a non-empty rectangular matrix"),
    ([[1, 2], [3]], [0, 0], "fit must be a non-empty rectangular matrix"),
])
def test_sort_refuses_bad_shapes(fit, viol, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        m.nsga2_sort_py(fit, viol)


@pytest.mark.parametrize("fit, viol, name", [
    ("ab", [0], "fit"),
    ([[1.0, "x"]], [0], "fit"),
    ([[1.0]], ["0"], "viol"),
    ([[1.0]], None, "viol"),
])
def test_sort_conversion_errors_name_the_argument(fit, viol, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        m.nsga2_sort_py(fit, viol)


def _pymoo_ranks(F):
    from pymoo.util.nds.non_dominated_sorting import NonDominatedSorting
    return NonDominatedSorting().do(F, return_rank=True)[1].tolist()


@pytest.mark.parametrize("n_obj", [2, 3, 4, 5])
@pytest.mark.parametrize("n, integer", [(40, False), (700, False), (5000, False), (300, True), (5000, True)])
def test_ranks_agree_with_pymoo(n, n_obj, integer):
    rng = np.random.default_rng(1000 * n + 10 * n_obj + integer)
    F = rng.integers(0, 6 if n < 500 else 20, (n, n_obj)).astype(float) if integer else rng.random((n, n_obj))
    rank, crowd = m.nsga2_sort_py(F.tolist(), [0.0] * n)
    assert rank == _pymoo_ranks(F)


@pytest.mark.parametrize("n_obj", [2, 3, 5])
def test_crowding_agrees_with_pymoo_on_tie_free_fronts(n_obj):
    from pymoo.operators.survival.rank_and_crowding.metrics import calc_crowding_distance
    rng = np.random.default_rng(n_obj)
    F = rng.random((600, n_obj))
    rank, crowd = m.nsga2_sort_py(F.tolist(), [0.0] * len(F))
    rank, crowd = np.array(rank), np.array(crowd)
    checked = 0
    for r in range(rank.max() + 1):
        members = np.flatnonzero(rank == r)
        if len(members) < 3:
            continue
        expected = n_obj * calc_crowding_distance(F[members])
        np.testing.assert_allclose(crowd[members], expected, rtol=1e-12, atol=0)
        checked += 1
    assert checked > 3


def _special_population(rng, n, n_obj):
    values = np.array([0.0, -0.0, 1.0, 2.0, INF, -INF, NAN, 0.5])
    F = rng.choice(values, size=(n, n_obj), p=[0.2, 0.2, 0.15, 0.15, 0.1, 0.1, 0.04, 0.06])
    viol = rng.choice(np.array([0.0, -0.0, -1.0, 0.5, 2.0, INF, NAN, NEG_NAN]), size=n,
                      p=[0.3, 0.15, 0.15, 0.1, 0.1, 0.06, 0.07, 0.07])
    return F.tolist(), viol.tolist()


@pytest.mark.parametrize("n_obj", [1, 2, 3, 4, 6])
def test_nan_inf_and_signed_zero_populations_match_front_peeling(n_obj):
    rng = np.random.default_rng(n_obj)
    for n in (3, 17, 90):
        fit, viol = _special_population(rng, n, n_obj)
        rank, crowd = m.nsga2_sort_py(fit, viol)
        ref_rank, ref_crowd = reference_sort(fit, viol)
        assert rank == ref_rank
        assert same_floats(crowd, ref_crowd)


def test_many_fronts_with_infeasible_members_match_front_peeling():
    rng = np.random.default_rng(7)
    F = rng.integers(0, 40, (1300, 4)).astype(float)
    F[:, 3] = F[:, 0] + rng.integers(0, 3, 1300)  # correlated objectives: many fronts
    viol = np.where(rng.random(1300) < 0.1, rng.integers(1, 4, 1300), 0.0)
    assert m.nsga2_sort_py(F.tolist(), viol.tolist()) == reference_sort(F.tolist(), viol.tolist())


@pytest.mark.parametrize("n_obj", [1, 2, 3, 4, 5])
def test_a_chain_ranks_each_row_by_its_place(n_obj):
    # Every row dominates the next: as many fronts as rows (for four or more objectives this goes
    # beyond the fronts that keep bit sets).
    n = 17000 if n_obj >= 4 else 3000
    order = np.random.default_rng(n_obj).permutation(n)
    fit = [[float(k)] * n_obj for k in order]
    rank, crowd = m.nsga2_sort_py(fit, [0.0] * n)
    assert rank == order.tolist()
    assert crowd == [INF] * n


# ---- nsga2_tournament_selection_py ----

@pytest.mark.parametrize("rank, crowd, draws, winners", [
    ([0, 1], [0.5, 2.0], [1, 0], [0]),
    ([0, 0], [1.0, 1.0], [0, 1], [0]),
    ([0, 0], [1.0, 1.0], [1, 0], [1]),
    ([0, 0], [NAN, 1.0], [0, 1], [1]),
    ([0, 0], [1.0, NAN], [0, 1], [1]),
    ([3, 3, 3], [0.1, 0.2, 0.3], [2, 2], [2]),
    ([-5, 2, 2], [0.0, INF, 1.0], [1, 0, 1, 2, 2, 1], [0, 1, 1]),
    ([0], [0.0], [], []),
])
def test_tournament_cases(rank, crowd, draws, winners):
    assert m.nsga2_tournament_selection_py(rank, crowd, draws) == winners


@pytest.mark.parametrize("rank, crowd, draws, message", [
    ([0, 0, 0], [1, 1, 1], [0, 5], "tournament draw is outside population"),
    ([0, 0, 0], [1, 1, 1], [0, 1, 3, 0], "tournament draw is outside population"),
    ([0, 0, 0], [1, 1, 1], [0, 1, 2], "invalid rank, crowd or tournament draws"),
    ([], [], [], "invalid rank, crowd or tournament draws"),
    ([0, 0], [1.0], [0, 1], "invalid rank, crowd or tournament draws"),
])
def test_tournament_refusals(rank, crowd, draws, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        m.nsga2_tournament_selection_py(rank, crowd, draws)


@pytest.mark.parametrize("call", [
    lambda: m.nsga2_tournament_selection_py([0], [0.0], [0, -1]),
    lambda: m.nsga2_tournament_selection_py([0], [0.0], [2 ** 64, 0]),
    lambda: m.nsga2_tournament_selection_py([2 ** 63], [0.0], [0, 0]),
    lambda: m.nsga2_environmental_selection_py([0], [0.0], -1),
    lambda: m.nsga2_environmental_selection_py([0], [0.0], 2 ** 64),
])
def test_out_of_range_integers_raise_overflow_unchanged(call):
    with pytest.raises(OverflowError):
        call()


def test_selection_conversion_errors_name_the_argument():
    with pytest.raises(TypeError, match="^argument 'draws': "):
        m.nsga2_tournament_selection_py([0], [0.0], [0.5, 0])
    with pytest.raises(TypeError, match="^argument 'n_keep': "):
        m.nsga2_environmental_selection_py([0], [0.0], 1.0)
    with pytest.raises(TypeError, match="^argument 'rank': "):
        m.nsga2_environmental_selection_py("0", [0.0], 1)


# ---- nsga2_environmental_selection_py ----

@pytest.mark.parametrize("rank, crowd, n_keep, survivors", [
    ([1, 0, 0, 1], [INF, 0.2, INF, 0.7], 3, [2, 1, 0]),
    ([1, 0, 0, 1], [INF, 0.2, INF, 0.7], 0, []),
    ([1, 0, 0, 1], [INF, 0.2, INF, 0.7], 4, [2, 1, 0, 3]),
    ([], [], 0, []),
    # within a rank: +NaN before +inf, +0.0 before -0.0, -NaN after every number
    ([0] * 5, [-0.0, NEG_NAN, INF, 0.0, NAN], 5, [4, 2, 3, 0, 1]),
    ([2, 2, 2], [1.0, 1.0, 1.0], 3, [0, 1, 2]),
])
def test_environmental_cases(rank, crowd, n_keep, survivors):
    assert m.nsga2_environmental_selection_py(rank, crowd, n_keep) == survivors


@pytest.mark.parametrize("rank, crowd, n_keep", [([0, 0], [1.0, 1.0], 3), ([0, 0], [1.0], 1), ([], [], 1)])
def test_environmental_refusals(rank, crowd, n_keep):
    with pytest.raises(ValueError, match="^invalid rank, crowd or n_keep$"):
        m.nsga2_environmental_selection_py(rank, crowd, n_keep)


def test_environmental_order_is_a_stable_sort_on_rank_and_total_order_crowding():
    rng = np.random.default_rng(3)
    n = 3000  # large enough that an unstable sort would mix equal members
    rank = rng.integers(-2, 4, n).tolist()
    crowd = rng.choice(np.array([0.0, -0.0, 1.0, 2.5, INF, NAN, NEG_NAN]), n).tolist()
    expected = sorted(range(n), key=lambda i: (rank[i], -total_order_key(crowd[i])))
    assert m.nsga2_environmental_selection_py(rank, crowd, n) == expected
    assert m.nsga2_environmental_selection_py(rank, crowd, 10) == expected[:10]


# ---- nsga2_variation_py ----

def variation(parents, lo, hi, pc=0.9, eta_c=20.0, pm=0.1, eta_m=20.0, *, cross=None, gene=None, beta=None,
              swap=None, mut=None, mut_value=None):
    n, d = len(parents), len(lo)
    k = n // 2
    return m.nsga2_variation_py(
        parents, lo, hi, pc, eta_c, pm, eta_m,
        [0.0] * k if cross is None else cross, [0.0] * (k * d) if gene is None else gene,
        [0.3] * (k * d) if beta is None else beta, [0.7] * (k * d) if swap is None else swap,
        [1.0] * (n * d) if mut is None else mut, [0.3] * (n * d) if mut_value is None else mut_value)


def test_variation_hand_cases():
    children = variation([[0.2, 0.5], [0.6, 0.5]], [0, 0], [1, 1], pc=0.5, eta_c=20, pm=0,
                         cross=[0.1], gene=[0.3, 0.3], beta=[0.25, 0.9], swap=[0.7, 0.2])
    assert children == [[0.20649364649215102, 0.5], [0.5935063557043379, 0.5]]
    assert variation([[0.5]], [0], [1], pm=1.0, eta_m=20, mut=[0.1], mut_value=[0.25]) == [[0.46753180049317733]]


def test_unread_positions_may_hold_nan():
    parents = [[0.1, 0.9], [0.8, 0.2], [0.4, 0.4]]
    nan2 = [NAN] * 2
    # pc 0 with draws above it: nothing crosses; pm 0: nothing mutates
    kept = variation(parents, [0, 0], [1, 1], pc=0.0, pm=0.0, cross=[0.5], gene=nan2, beta=nan2, swap=nan2,
                     mut=[0.5] * 6, mut_value=[NAN] * 6)
    assert kept == parents
    # a draw equal to the probability crosses; gene draws above 0.5 leave genes alone
    crossed = variation(parents, [0, 0], [1, 1], pc=0.25, pm=0.0, cross=[0.25], gene=[0.6, 0.5],
                        beta=[NAN, 0.5], swap=[NAN, 0.5], mut=[0.5] * 6, mut_value=[NAN] * 6)
    assert crossed[0][0] == 0.1 and crossed[1][0] == 0.8
    assert crossed[0][1] > crossed[1][1]  # swap draw 0.5: the first child takes the upper value
    assert crossed[2] == [0.4, 0.4]  # the odd row belongs to no pair


def test_nan_probabilities_and_draws_cross_and_mutate():
    parents, lo, hi = [[0.2, 0.7], [0.6, 0.1]], [0, 0], [1, 1]
    crossed = variation(parents, lo, hi, pc=1.0, pm=0.0, cross=[0.5], swap=[0.9, 0.9])
    assert crossed != parents
    assert variation(parents, lo, hi, pc=NAN, pm=0.0, cross=[0.5], swap=[0.9, 0.9]) == crossed
    assert variation(parents, lo, hi, pc=0.0, pm=0.0, cross=[NAN], swap=[0.9, 0.9]) == crossed
    assert variation(parents, lo, hi, pc=1.0, pm=0.0, gene=[NAN, NAN], swap=[0.9, 0.9]) == crossed
    assert variation(parents, lo, hi, pc=1.0, pm=0.0, swap=[NAN, NAN]) == crossed  # NaN swap: no swap
    mutated = variation(parents, lo, hi, pc=0.0, pm=1.0, cross=[0.5], mut=[0.9] * 4)
    assert mutated != parents
    assert variation(parents, lo, hi, pc=0.0, pm=NAN, cross=[0.5], mut=[0.9] * 4) == mutated
    assert variation(parents, lo, hi, pc=0.0, pm=0.0, cross=[0.5], mut=[NAN] * 4) == mutated


def test_single_parent_is_only_mutated():
    assert variation([[0.25]], [0], [1], pm=0.0, mut=[0.5]) == [[0.25]]
    mutated = variation([[0.25]], [0], [1], pm=1.0, mut=[0.5], mut_value=[0.9])
    assert mutated != [[0.25]] and 0 <= mutated[0][0] <= 1


def test_identical_parents_are_never_crossed():
    parents = [[0.3, 0.7], [0.3 + 1e-15, 0.7]]
    assert variation(parents, [0, 0], [1, 1], pc=1.0, pm=0.0) == parents


@pytest.mark.parametrize("y, u, bound", [(1.2, 0.9, 1.0), (1.2, 0.1, 1.0), (-0.2, 0.1, 0.0), (-0.2, 0.9, 0.0)])
def test_a_step_beyond_a_bound_ends_on_it(y, u, bound):
    # From a parent outside [0, 1] the step lands outside too (1.0124, 1.1262, -0.0124, -0.1262).
    assert variation([[y]], [0], [1], pm=1.0, eta_m=20.0, mut=[0.0], mut_value=[u]) == [[bound]]


@pytest.mark.parametrize("u", [0.3, 0.7, NAN])
def test_a_gene_with_equal_bounds_mutates_onto_them(u):
    children = variation([[0.5, 0.2]], [0.5, 0], [0.5, 1], pm=1.0, mut=[0.0, 2.0], mut_value=[u, 0.3])
    assert children == [[0.5, 0.2]]


@pytest.mark.parametrize("lo, hi, mutating", [
    ([0, 0], [1, INF], [2.0, 0.0, 2.0, 2.0]),
    ([-INF, 0], [1, 1], [0.0, 2.0, 2.0, 2.0]),
    ([-1e308, 0], [1e308, 1], [0.0, 2.0, 2.0, 2.0]),  # finite bounds whose range overflows
    ([0, 0], [1, INF], [2.0, 2.0, 2.0, 0.0]),  # only the second child's infinite gene mutates
])
def test_mutating_a_gene_with_an_infinite_range_is_refused(lo, hi, mutating):
    with pytest.raises(ValueError, match="^invalid parents or bounds$"):
        variation([[0.2, 0.5], [0.6, 0.5]], lo, hi, pm=0.5, mut=mutating)
    # the same bounds are fine while that gene does not mutate
    variation([[0.2, 0.5], [0.6, 0.5]], lo, hi, pm=0.5, mut=[2.0] * 4)


def test_crossover_accepts_infinite_bounds_as_unbounded_sbx():
    x1, x2, u, eta = 0.2, 0.6, 0.25, 20.0
    children = variation([[x1], [x2]], [-INF], [INF], pc=1.0, eta_c=eta, pm=0.0, gene=[0.0], beta=[u], swap=[0.9],
                         mut=[1.0, 1.0])
    # unbounded spread: alpha = 2, beta_q = (2u)^(1/(eta+1)) for u <= 1/2
    bq = (2 * u) ** (1 / (eta + 1))
    assert children == [[((x1 + x2) - bq * (x2 - x1)) * 0.5], [((x1 + x2) + bq * (x2 - x1)) * 0.5]]


@pytest.mark.parametrize("lo, hi", [([0, NAN], [1, 1]), ([0, 0], [1, NAN]), ([0, 2], [1, 1])])
def test_unusable_bounds_are_refused_even_for_untouched_genes(lo, hi):
    with pytest.raises(ValueError, match="^invalid parents or bounds$"):
        variation([[0.2, 0.5], [0.6, 0.5]], lo, hi, pc=0.0, pm=0.0, cross=[1.0], mut=[1.0] * 4)


@pytest.mark.parametrize("parents, lo, hi, counts, message", [
    ([[0.1, 0.2]], [0, 0], [1], {}, "invalid parents or bounds"),
    ([], [0], [1], {}, "invalid parents or bounds"),
    ([[0.1]], [], [], {}, "invalid parents or bounds"),
    ([[0.1, 0.2], [0.3]], [0, 0], [1, 1], {}, "parents must match bounds dimensions"),
    ([[0.1, 0.2]] * 6, [0, 0], [1, 1], {"cross": 2}, "crossover_draws must contain 3 values, got 2"),
    ([[0.1, 0.2]] * 4, [0, 0], [1, 1], {"gene": 5}, "gene_draws must contain 4 values, got 5"),
    ([[0.1, 0.2]] * 4, [0, 0], [1, 1], {"beta": 0}, "beta_draws must contain 4 values, got 0"),
    ([[0.1, 0.2]] * 4, [0, 0], [1, 1], {"swap": 3}, "swap_draws must contain 4 values, got 3"),
    ([[0.1, 0.2]] * 3, [0, 0], [1, 1], {"mut": 4}, "mutation_draws must contain 6 values, got 4"),
    ([[0.1, 0.2]] * 3, [0, 0], [1, 1], {"mut_value": 7}, "mutation_value_draws must contain 6 values, got 7"),
    # the draw counts are checked before the bound values, and in argument order
    ([[0.1, 0.2]] * 4, [0, NAN], [1, 1], {"swap": 3, "mut": 1}, "swap_draws must contain 4 values, got 3"),
])
def test_variation_refusals_in_order(parents, lo, hi, counts, message):
    draws = {name: [0.5] * count for name, count in counts.items()}
    with pytest.raises(ValueError, match=f"^{message}$"):
        variation(parents, lo, hi, **draws)


def test_variation_conversion_errors_name_the_argument():
    with pytest.raises(TypeError, match="^argument 'eta_m': "):
        m.nsga2_variation_py([[0.5]], [0], [1], 0.9, 20, 0.1, "20", [], [], [], [], [0.5], [0.5])
    with pytest.raises(TypeError, match="^argument 'swap_draws': "):
        m.nsga2_variation_py([[0.5]], [0], [1], 0.9, 20, 0.1, 20, [], [], [], "x", [0.5], [0.5])


class _Draws:
    """Stands in for the `random` module: hands out given numbers in order."""

    def __init__(self, values):
        self._values = iter(values)

    def random(self):
        return next(self._values)


@pytest.mark.parametrize("eta_c, eta_m, pc, pm", [(20.0, 20.0, 0.9, 0.3), (2.0, 5.0, 1.0, 0.5),
                                                   (0.5, 100.0, 0.7, 0.9)])
def test_variation_is_bit_identical_to_deap(monkeypatch, eta_c, eta_m, pc, pm):
    from deap.tools import crossover, mutation
    rng = np.random.default_rng(int(eta_c * 10 + eta_m))
    n, d = 40, 31
    lo = (-2 * rng.random(d)).tolist()
    hi = (np.array(lo) + 0.5 + 3 * rng.random(d)).tolist()
    parents = (np.array(lo) + rng.random((n, d)) * (np.array(hi) - np.array(lo))).tolist()
    parents[3][5] = parents[2][5]  # identical genes are skipped by both
    k = n // 2
    cross, gene, beta, swap = rng.random(k), rng.random(k * d), rng.random(k * d), rng.random(k * d)
    mut, mut_value = rng.random(n * d), rng.random(n * d)
    ours = m.nsga2_variation_py(parents, lo, hi, pc, eta_c, pm, eta_m, cross.tolist(), gene.tolist(),
                                beta.tolist(), swap.tolist(), mut.tolist(), mut_value.tolist())

    children = [list(row) for row in parents]
    for p in range(k):
        if cross[p] > pc:
            continue
        consumed = []
        for i in range(d):
            t = p * d + i
            consumed.append(gene[t])
            if gene[t] <= 0.5 and abs(parents[2 * p][i] - parents[2 * p + 1][i]) > 1e-14:
                consumed += [beta[t], swap[t]]
        monkeypatch.setattr(crossover, "random", _Draws(consumed))
        crossover.cxSimulatedBinaryBounded(children[2 * p], children[2 * p + 1], eta_c, lo, hi)
    for c in range(n):
        consumed = []
        for i in range(d):
            t = c * d + i
            consumed.append(mut[t])
            if mut[t] <= pm:
                consumed.append(mut_value[t])
        monkeypatch.setattr(mutation, "random", _Draws(consumed))
        mutation.mutPolynomialBounded(children[c], eta_m, lo, hi, pm)
    assert ours == children  # exact: the same operations in the same order


# ---- a whole optimiser ----

def _zdt1(X):
    f1 = X[:, 0]
    g = 1 + 9 * X[:, 1:].sum(axis=1) / (X.shape[1] - 1)
    return np.column_stack([f1, g * (1 - np.sqrt(f1 / g))])


def _hypervolume_2d(F, ref):
    F = F[np.all(F < ref, axis=1)]
    F = F[np.argsort(F[:, 0])]
    volume, best_f2 = 0.0, ref[1]
    for f1, f2 in F:
        if f2 < best_f2:
            volume += (ref[0] - f1) * (best_f2 - f2)
            best_f2 = f2
    return volume


@pytest.mark.parametrize("seed", [0, 1])
def test_nsga2_loop_solves_zdt1(seed):
    rng = np.random.default_rng(seed)
    n, d = 100, 30
    lo, hi = [0.0] * d, [1.0] * d
    X = rng.random((n, d))
    F = _zdt1(X)
    rank, crowd = m.nsga2_sort_py(F.tolist(), [0.0] * n)
    for _ in range(250):
        mates = m.nsga2_tournament_selection_py(rank, crowd, rng.integers(0, n, 2 * n).tolist())
        children = m.nsga2_variation_py(
            X[mates].tolist(), lo, hi, 0.9, 20.0, 1.0 / d, 20.0, rng.random(n // 2).tolist(),
            rng.random(n // 2 * d).tolist(), rng.random(n // 2 * d).tolist(), rng.random(n // 2 * d).tolist(),
            rng.random(n * d).tolist(), rng.random(n * d).tolist())
        X = np.vstack([X, children])
        F = np.vstack([F, _zdt1(X[n:])])
        rank, crowd = m.nsga2_sort_py(F.tolist(), [0.0] * (2 * n))
        keep = m.nsga2_environmental_selection_py(rank, crowd, n)
        X, F = X[keep], F[keep]
        rank, crowd = [rank[i] for i in keep], [crowd[i] for i in keep]
    # The optimal front f2 = 1 - sqrt(f1) has hypervolume 0.1 + 2/3 + 0.11 = 0.8767 against (1.1, 1.1).
    true_f1 = np.linspace(0, 1, 1001)
    true_front = np.column_stack([true_f1, 1 - np.sqrt(true_f1)])
    igd = np.mean(np.min(np.linalg.norm(true_front[:, None, :] - F[None, :, :], axis=2), axis=1))
    assert _hypervolume_2d(F, (1.1, 1.1)) >= 0.865
    assert igd <= 0.01
