"""Polynomial series tools and the CR3BP Hamiltonian expansion: brackets and truncation against
sympy, the expansion against the series of the exact potential, the tools' rules for repeated
powers, zeros and NaN, and the refusals of bad input."""
import math
import random
from fractions import Fraction

import pytest
import sympy as sp
from scipy.optimize import brentq

from _integrators import (build_cr3bp_hamiltonian_py, keys_by_order_py, poly_poisson_py, poly_simplify_py,
                          polylist_simplify_py, trim_degree_py)

INF, NAN = math.inf, math.nan
VARS = sp.symbols("q1 q2 q3 p1 p2 p3")
Q1, P1 = [1, 0, 0, 0, 0, 0], [0, 0, 0, 1, 0, 0]
ZERO_KEY = [0, 0, 0, 0, 0, 0]


# ---- helpers: dict {key tuple: [complex samples]} <-> boundary form ----

def flat(poly):
    """(pows, coefs_flat) of a dict of key -> list of complex samples."""
    pows, coefs = [], []
    for key, samples in poly.items():
        pows.append(list(key))
        for c in samples:
            coefs += [complex(c).real, complex(c).imag]
    return pows, coefs


def as_dict(result):
    pows, coefs, series_len = result
    assert len(coefs) == 2 * series_len * len(pows)
    return {tuple(k): [complex(coefs[2 * (i * series_len + s)], coefs[2 * (i * series_len + s) + 1])
                       for s in range(series_len)] for i, k in enumerate(pows)}


def bracket(p, q, series_len=1):
    return as_dict(poly_poisson_py(*flat(p), *flat(q), series_len))


def random_poly(rng, n_terms, max_degree, series_len=1):
    poly = {}
    while len(poly) < n_terms:
        key = tuple(rng.randint(0, 2) for _ in range(6))
        if 1 <= sum(key) <= max_degree:
            poly[key] = [complex(rng.uniform(-2, 2), rng.uniform(-2, 2)) for _ in range(series_len)]
    return poly


def sympy_expr(poly, sample=0):
    """The exact value of every float coefficient, so that sympy works on the very same polynomial."""
    expr = 0
    for key, samples in poly.items():
        c = samples[sample]
        coef = sp.Rational(c.real) + sp.I * sp.Rational(c.imag)
        expr += coef * sp.prod(v ** e for v, e in zip(VARS, key))
    return expr


def sympy_bracket(p, q):
    return sp.expand(sum(sp.diff(p, VARS[j]) * sp.diff(q, VARS[j + 3]) - sp.diff(p, VARS[j + 3]) * sp.diff(q, VARS[j])
                         for j in range(3)))


def sympy_terms(expr):
    if expr == 0:
        return {}
    return {tuple(m): complex(c) for m, c in sp.Poly(expr, *VARS).terms()}


def assert_close(ours, exact, rel):
    """Every coefficient within rel of the exact one, the scale being the polynomial's largest."""
    scale = max([abs(c) for c in exact.values()] + [1e-300])
    for key in set(ours) | set(exact):
        got = ours.get(key, [0])[0]
        want = exact.get(key, 0)
        assert abs(got - want) <= rel * max(abs(want), 1e-3 * scale), (key, got, want)


def combine(*polys_with_signs):
    out = {}
    for sign, poly in polys_with_signs:
        for key, samples in poly.items():
            out.setdefault(key, [0j] * len(samples))
            out[key] = [a + sign * b for a, b in zip(out[key], samples)]
    return out


# ---- Poisson bracket ----

@pytest.mark.parametrize("seed", range(4))
def test_bracket_matches_sympy(seed):
    rng = random.Random(seed)
    p, q = random_poly(rng, 12, 4), random_poly(rng, 12, 4)
    exact = sympy_terms(sympy_bracket(sympy_expr(p), sympy_expr(q)))
    assert_close(bracket(p, q), exact, 1e-13)


def test_series_bracket_is_the_scalar_brackets_bit_for_bit():
    rng = random.Random(7)
    p, q = random_poly(rng, 15, 4, series_len=3), random_poly(rng, 15, 4, series_len=3)
    pows, coefs, series_len = poly_poisson_py(*flat(p), *flat(q), 3)
    assert series_len == 3
    for s in range(3):
        pick = lambda poly: {k: [v[s]] for k, v in poly.items()}
        spows, scoefs, _ = poly_poisson_py(*flat(pick(p)), *flat(pick(q)), 1)
        assert spows == pows
        assert scoefs == [c for i in range(len(pows)) for c in coefs[2 * (3 * i + s): 2 * (3 * i + s) + 2]]


def test_antisymmetry_and_jacobi_identity():
    rng = random.Random(11)
    p, q, r = (random_poly(rng, 8, 3) for _ in range(3))
    pq, qp = bracket(p, q), bracket(q, p)
    assert set(pq) == set(qp)
    for key in pq:
        assert abs(pq[key][0] + qp[key][0]) <= 1e-12 * max(abs(pq[key][0]), 1)
    jacobi = combine((1, bracket(p, bracket(q, r))), (1, bracket(q, bracket(r, p))), (1, bracket(r, bracket(p, q))))
    scale = max(abs(v[0]) for v in bracket(p, bracket(q, r)).values())
    assert all(abs(v[0]) <= 1e-12 * scale for v in jacobi.values())


@pytest.mark.parametrize("p, q, series_len, want", [
    ({tuple(Q1): [1]}, {tuple(P1): [1]}, 1, {tuple(ZERO_KEY): [1]}),
    ({tuple(P1): [1]}, {tuple(Q1): [1]}, 1, {tuple(ZERO_KEY): [-1]}),
    ({(2, 0, 0, 0, 0, 0): [1]}, {tuple(P1): [1]}, 1, {tuple(Q1): [2]}),
    # no shared conjugate pair: the zero polynomial, of the call's series length
    ({tuple(Q1): [1, 2]}, {(0, 1, 0, 0, 0, 0): [3, 4]}, 2, {tuple(ZERO_KEY): [0, 0]}),
    # a zero coefficient takes no part, even against an infinite one
    ({tuple(Q1): [0]}, {tuple(P1): [INF]}, 1, {tuple(ZERO_KEY): [0]}),
    # exact cancellation between two pairs leaves the zero polynomial
    ({tuple(Q1): [1], (0, 1, 0, 0, 0, 0): [1]}, {tuple(P1): [1], (0, 0, 0, 0, 1, 0): [-1]}, 1,
     {tuple(ZERO_KEY): [0]}),
    # {q1·p2, p1·q2} = p2·q2 − q1·p1: two powers, sorted
    ({(1, 0, 0, 0, 1, 0): [1j]}, {(0, 1, 0, 1, 0, 0): [2]}, 1,
     {(0, 1, 0, 0, 1, 0): [2j], (1, 0, 0, 1, 0, 0): [-2j]}),
])
def test_bracket_rows(p, q, series_len, want):
    result = poly_poisson_py(*flat(p), *flat(q), series_len)
    assert result[0] == sorted(result[0])
    assert as_dict(result) == want


def test_negative_exponent_terms_change_no_bit():
    # A term whose every target has a negative slot contributes nothing; with it the bracket takes
    # its exact-integer path for all pairs, and must give the very same bits.
    rng = random.Random(5)
    p, q = random_poly(rng, 20, 4, series_len=2), random_poly(rng, 20, 4, series_len=2)
    with_negative = {**p, (-9, 0, 0, 0, 0, 0): [1 + 1j, 2 - 1j]}
    assert poly_poisson_py(*flat(with_negative), *flat(q), 2) == poly_poisson_py(*flat(p), *flat(q), 2)


def test_infinite_factor_spills_nan_into_both_parts():
    pows, coefs, _ = poly_poisson_py([Q1], [1.0, 0.0], [P1], [INF, 0.0], 1)
    assert pows == [ZERO_KEY] and all(math.isnan(c) for c in coefs)


# ---- simplifications ----

@pytest.mark.parametrize("tool, pows, coefs, series_len, eps, want", [
    # +1 and −1 at one power: merged first, so nothing is left ...
    (poly_simplify_py, [Q1, Q1], [1, 0, -1, 0], 1, 0.0, {tuple(ZERO_KEY): [0]}),
    # ... tested first, so both stay and their sum is kept although it is zero
    (polylist_simplify_py, [Q1, Q1], [1, 0, -1, 0], 1, 0.5, {tuple(Q1): [0]}),
    # 0.3 + 0.3 against 0.5: the sum passes, each term alone does not
    (poly_simplify_py, [Q1, Q1], [0.3, 0, 0.3, 0], 1, 0.5, {tuple(Q1): [0.6]}),
    (polylist_simplify_py, [Q1, Q1], [0.3, 0, 0.3, 0], 1, 0.5, {tuple(ZERO_KEY): [0]}),
    # −0.0 is zero at eps 0
    (poly_simplify_py, [Q1, P1], [-0.0, -0.0, 2, 0], 1, 0.0, {tuple(P1): [2]}),
    # one sample above eps keeps a series (poly_simplify); the mean modulus decides (polylist_simplify)
    (poly_simplify_py, [Q1], [3, 4, 0, 0], 2, 4.9, {tuple(Q1): [3 + 4j, 0]}),
    (polylist_simplify_py, [Q1], [3, 4, 0, 0], 2, 2.5, {tuple(ZERO_KEY): [0, 0]}),
    (polylist_simplify_py, [Q1], [3, 4, 0, 0], 2, 2.4, {tuple(Q1): [3 + 4j, 0]}),
    # a NaN eps drops everything in poly_simplify and keeps everything in polylist_simplify
    (poly_simplify_py, [Q1], [5, 0], 1, NAN, {tuple(ZERO_KEY): [0]}),
    (polylist_simplify_py, [Q1], [5, 0], 1, NAN, {tuple(Q1): [5]}),
    # series are summed sample by sample, in input order, and emitted sorted
    (poly_simplify_py, [P1, Q1, P1], [1, 2, 3, 4, 5, 6, 7, 8, 0.5, 0, 0, 0.5], 2, 0.0,
     {tuple(P1): [1.5 + 2j, 3 + 4.5j], tuple(Q1): [5 + 6j, 7 + 8j]}),
    # empty input: the zero polynomial of the call's length
    (polylist_simplify_py, [], [], 3, 0.0, {tuple(ZERO_KEY): [0, 0, 0]}),
])
def test_simplification_rows(tool, pows, coefs, series_len, eps, want):
    result = tool(pows, coefs, series_len, eps)
    assert result[2] == series_len and result[0] == sorted(result[0])
    assert as_dict(result) == want


def test_nan_coefficient_kept_at_eps_zero_and_dropped_above():
    assert poly_simplify_py([Q1], [NAN, 0.0], 1, 0.0)[0] == [Q1]
    assert poly_simplify_py([Q1], [NAN, 0.0], 1, 1e-12) == ([ZERO_KEY], [0.0, 0.0], 1)
    pows, coefs, _ = polylist_simplify_py([Q1], [NAN, 0.0], 1, 1e-12)
    assert pows == [Q1] and math.isnan(coefs[0])


def test_output_order_is_ascending_signed_keys():
    pows = [[1, 0, 0, 0, 0, 0], [0, 0, 0, 0, 0, 1], [0, -1, 0, 0, 0, 0]]
    out, coefs, _ = poly_simplify_py(pows, [1, 0, 2, 0, 3, 0], 1, 0.0)
    assert out == [[0, -1, 0, 0, 0, 0], [0, 0, 0, 0, 0, 1], [1, 0, 0, 0, 0, 0]]
    assert coefs == [3, 0, 2, 0, 1, 0]


# ---- grouping and truncation ----

@pytest.mark.parametrize("pows, want", [
    ([[1, 0, 0, 0, 0, 0], [0, 0, 0, 0, 0, 1], [0, 0, 0, 0, 0, 0]],
     [(0, [[0, 0, 0, 0, 0, 0]]), (1, [[0, 0, 0, 0, 0, 1], [1, 0, 0, 0, 0, 0]])]),
    # duplicates stay; orders ascend as signed values; keys with negative exponents sort first
    ([[0, 2, 0, 0, 0, 0], [0, 0, 0, 0, 0, -3], [0, 2, 0, 0, 0, 0], [-1, 0, 0, 0, 0, 3]],
     [(-3, [[0, 0, 0, 0, 0, -3]]), (2, [[-1, 0, 0, 0, 0, 3], [0, 2, 0, 0, 0, 0], [0, 2, 0, 0, 0, 0]])]),
    ([], []),
])
def test_keys_by_order_rows(pows, want):
    assert keys_by_order_py(pows) == want


def test_trim_degree_matches_sympy_truncation():
    rng = random.Random(3)
    poly = random_poly(rng, 30, 6)
    expr = sympy_expr(poly)
    for max_degree in (0, 2, 4, 6):
        kept = sum(t for t in sp.Add.make_args(expr) if sp.Poly(t, *VARS).total_degree() <= max_degree)
        got = as_dict(trim_degree_py(*flat(poly), 1, max_degree))
        want = sympy_terms(sp.S(kept)) or {tuple(ZERO_KEY): 0}
        assert got == {k: [v] for k, v in want.items()}


def test_trim_degree_replaces_repeats_and_keeps_zeros():
    pows = [ZERO_KEY, Q1, ZERO_KEY, P1]
    coefs = [1, 1, 5, 5, 2, 3, 0, 0]
    assert trim_degree_py(pows, coefs, 1, 0) == ([ZERO_KEY], [2.0, 3.0], 1)
    assert trim_degree_py(pows, coefs, 1, 1) == ([ZERO_KEY, P1, Q1], [2.0, 3.0, 0.0, 0.0, 5.0, 5.0], 1)


BIG = 2 ** 62


def test_exponent_sums_are_exact():
    # total orders 2^63 (wraps to −2^63) and −2^63 − 1 (wraps to 2^63 − 1)
    high, low = [BIG, BIG, 0, 0, 0, 0], [-2 ** 63, -1, 0, 0, 0, 0]
    assert trim_degree_py([high, low], [1, 0, 2, 0], 1, 5) == ([low], [2.0, 0.0], 1)
    assert trim_degree_py([high], [1, 0], 1, 2 ** 63 - 1) == ([ZERO_KEY], [0.0, 0.0], 1)
    # a bracket target that does not fit is refused; one dropped by a negative slot is not
    q2_max = [1, 2 ** 63 - 1, 0, 0, 0, 0]
    with pytest.raises(ValueError, match="^幂次超出 64 位整数范围$"):
        poly_poisson_py([q2_max], [1, 0], [[0, 1, 0, 1, 0, 0]], [1, 0], 1)
    assert poly_poisson_py([q2_max], [1, 0], [[0, 1, -1, 1, 0, 0]], [1, 0], 1) == ([ZERO_KEY], [0.0, 0.0], 1)


# ---- bad input ----

LEN_MSG = "coefs_flat 长度应为 n*series_len*2={}，得到 {}"
ROW_MSG = "幂次向量必须 6 维，得到 {}"


@pytest.mark.parametrize("call, message", [
    (lambda: poly_simplify_py([], [], 0, 0.0), "series_len 必须 ≥ 1"),
    (lambda: poly_simplify_py([Q1, P1], [0.0] * 6, 2, 0.0), LEN_MSG.format(8, 6)),
    # the length is checked before the rows
    (lambda: polylist_simplify_py([[1, 0, 0, 0, 0]], [0.0] * 4, 1, 0.0), LEN_MSG.format(2, 4)),
    (lambda: trim_degree_py([Q1, [0] * 7], [0.0] * 4, 1, 3), ROW_MSG.format(7)),
    (lambda: keys_by_order_py([Q1, [0] * 5]), ROW_MSG.format(5)),
    # n·series_len·2 = 2^64 would wrap to 0 and let an empty coefs_flat through
    (lambda: poly_simplify_py([Q1], [], 2 ** 63, 0.0), LEN_MSG.format(2 ** 64, 0)),
    (lambda: poly_poisson_py([Q1], [], [], [], 2 ** 63), LEN_MSG.format(2 ** 64, 0)),
    # P's reading error comes first
    (lambda: poly_poisson_py([[0] * 5], [0, 0], [[0] * 7], [0, 0], 1), ROW_MSG.format(5)),
    (lambda: poly_poisson_py([Q1], [0, 0], [[0] * 7], [0, 0], 1), ROW_MSG.format(7)),
    # max_degree is checked before the terms are read
    (lambda: trim_degree_py([], [], 0, -1), "max_degree 必须非负，得到 -1"),
    # a series length that no coefficient backs is capped
    (lambda: poly_simplify_py([], [], 1_000_001, 0.0), "series_len 过大（上限 1000000），得到 1000001"),
    (lambda: polylist_simplify_py([], [], 2 ** 64 - 1, 0.0),
     "series_len 过大（上限 1000000），得到 18446744073709551615"),
    (lambda: trim_degree_py([], [], 1_000_001, 0), "series_len 过大（上限 1000000），得到 1000001"),
    (lambda: poly_poisson_py([], [], [], [], 1_000_001), "series_len 过大（上限 1000000），得到 1000001"),
    (lambda: keys_by_order_py([[BIG, BIG, 0, 0, 0, 0]]), "幂次超出 64 位整数范围"),
    (lambda: build_cr3bp_hamiltonian_py(0.01, 0.1, 0.1, 1), "max_degree 必须 ≥ 2，得到 1"),
    (lambda: build_cr3bp_hamiltonian_py(0.01, 0.1, 0.1, 257), "max_degree 过大（上限 256），得到 257"),
])
def test_value_errors(call, message):
    with pytest.raises(ValueError) as error:
        call()
    assert str(error.value) == message


def test_largest_unbacked_series_length_is_served():
    pows, coefs, series_len = poly_poisson_py([], [], [], [], 1_000_000)
    assert pows == [ZERO_KEY] and series_len == 1_000_000 and len(coefs) == 2_000_000 and not any(coefs)


@pytest.mark.parametrize("call, error, message", [
    (lambda: poly_simplify_py([[1.5, 0, 0, 0, 0, 0]], [0, 0], 1, 0.0), TypeError, "^argument 'pows': "),
    (lambda: poly_simplify_py("abc", [], 1, 0.0), TypeError, "^argument 'pows': "),
    (lambda: poly_poisson_py([Q1], [0, 0], [P1], ["x", 0], 1), TypeError, "^argument 'coefs2_flat': "),
    (lambda: trim_degree_py([Q1], [0, 0], 1, 2.0), TypeError, "^argument 'max_degree': "),
    (lambda: build_cr3bp_hamiltonian_py(0.01, None, 0.1, 4), TypeError, "^argument 'gamma': "),
    (lambda: polylist_simplify_py([Q1], [0, 0], -1, 0.0), OverflowError, None),
    (lambda: keys_by_order_py([[2 ** 63, 0, 0, 0, 0, 0]]), OverflowError, None),
])
def test_argument_conversion_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_docstrings():
    assert poly_poisson_py.__doc__.splitlines() == [
        "6-DOF 辛 Poisson 括号 ``{poly1, poly2}`` （标量或时间序列、实/复）。", "",
        "系数编码：``coefs_flat`` 为 ``n * series_len * 2`` 的交错 ``(re, im)`` ；", "``series_len=1`` 表示标量。"]
    assert poly_simplify_py.__doc__.splitlines() == [
        "标量系数 simplify：合并同幂次，剔除模长 ≤ eps 的项（``|coef| ≤ eps``）。", "",
        "与 Python ``poly_simplify`` 数值路径一致；``series_len`` 通常为 1，",
        "但接口允许序列（按任一分量模阈值，同 ``_is_zero`` ）。"]
    assert polylist_simplify_py.__doc__.splitlines() == [
        "时间序列 simplify：合并同幂次，剔除 ``mean(|coef|) ≤ eps`` 的项。", "", "与 Python ``polylist_simplify`` 一致。"]
    assert keys_by_order_py.__doc__ == "按总阶数分组返回幂次键（每组内排序）。"
    assert trim_degree_py.__doc__ == "截断总阶数大于 ``max_degree`` 的项；空结果退回零多项式。"
    assert "L1" in build_cr3bp_hamiltonian_py.__doc__


# ---- CR3BP Hamiltonian ----

KINETIC = {(0, 0, 0, 2, 0, 0): 0.5, (0, 0, 0, 0, 2, 0): 0.5, (0, 0, 0, 0, 0, 2): 0.5,
           (0, 1, 0, 1, 0, 0): 1.0, (1, 0, 0, 0, 1, 0): -1.0}
MU_EM = 0.012150585609624


def l2_gamma(mu):
    return brentq(lambda g: g ** 5 + (3 - mu) * g ** 4 + (3 - 2 * mu) * g ** 3 - mu * g ** 2 - 2 * mu * g - mu,
                  0.01, 0.5, xtol=1e-300, maxiter=500)


def hamiltonian(mu, gamma, rho_e, max_degree):
    pows, coefs = build_cr3bp_hamiltonian_py(mu, gamma, rho_e, max_degree)
    assert len(pows) == len(coefs) and pows == sorted(pows)
    return {tuple(k): c for k, c in zip(pows, coefs)}


def exact_potential_series(mu, gamma, max_degree):
    """Coefficients by (a, b, c) of (1/γ³)[μ/|r − a_M| + (1 − μ)/|r − a_E|], Moon at x = −1 and
    Earth at x = −(1 + γ)/γ, in units of γ, from sympy's series in a scale factor t."""
    x, y, z, t = sp.symbols("x y z t")
    mu, gamma = sp.Rational(mu), sp.Rational(gamma)
    earth = (1 + gamma) / gamma
    potential = (mu / sp.sqrt((t * x + 1) ** 2 + (t * y) ** 2 + (t * z) ** 2)
                 + (1 - mu) / sp.sqrt((t * x + earth) ** 2 + (t * y) ** 2 + (t * z) ** 2)) / gamma ** 3
    series = sp.expand(sp.series(potential, t, 0, max_degree + 1).removeO())
    return {(a, b, c): coef for (n, a, b, c), coef in sp.Poly(series, t, x, y, z).terms() if n >= 2}


def test_expansion_is_minus_the_series_of_the_exact_potential():
    gamma = l2_gamma(MU_EM)
    h = hamiltonian(MU_EM, gamma, gamma / (1 + gamma), 8)
    exact = exact_potential_series(MU_EM, gamma, 8)
    potential = {k[:3]: c for k, c in h.items() if k not in KINETIC}
    assert set(potential) == set(exact)
    for key, value in exact.items():
        assert potential[key] == pytest.approx(-float(value), rel=1e-14, abs=0), key
    assert {k: h[k] for k in KINETIC} == KINETIC


def test_earth_moon_l2_quadratic_part():
    gamma = l2_gamma(MU_EM)
    h = hamiltonian(MU_EM, gamma, gamma / (1 + gamma), 2)
    assert h == {**KINETIC, (2, 0, 0, 0, 0, 0): -3.190425213434926, (0, 2, 0, 0, 0, 0): 1.595212606717463,
                 (0, 0, 2, 0, 0, 0): 1.595212606717463}


def test_legendre_rows_and_alternating_signs():
    # μ = 0, ρ_e = 1, γ = 1: c_n = (−1)ⁿ, so the potential is −Σ (−1)ⁿ·Qₙ
    h = hamiltonian(0.0, 1.0, 1.0, 7)
    for n in range(2, 8):
        assert h[(n, 0, 0, 0, 0, 0)] == pytest.approx(-(-1) ** n, rel=1e-14)  # Qₙ(x, 0, 0) = xⁿ
    # Q₃ = x³ − 1.5·x·y² − 1.5·x·z², with c₃ = −1
    assert [h[k] for k in [(3, 0, 0, 0, 0, 0), (1, 2, 0, 0, 0, 0), (1, 0, 2, 0, 0, 0)]] == pytest.approx([1, -1.5, -1.5])
    # Qₙ holds only even powers of y and z
    assert all(k[1] % 2 == 0 and k[2] % 2 == 0 for k in h if k not in KINETIC)


def test_gamma_zero_gives_infinite_coefficients_and_drops_nan():
    h = hamiltonian(0.01, 0.0, 0.5, 4)
    potential = [c for k, c in h.items() if k not in KINETIC]
    assert len(potential) == 3 + 3 + 6 and all(math.isinf(c) for c in potential)
    # μ = 0 and ρ_e = 0: every potential coefficient is ∞·0 = NaN and is left out
    assert hamiltonian(0.0, 0.0, 0.0, 6) == KINETIC


def test_largest_degree_term_count():
    pows, coefs = build_cr3bp_hamiltonian_py(MU_EM, 0.16, 0.16 / 1.16, 256)
    assert len(pows) == len(coefs) == 723_908
