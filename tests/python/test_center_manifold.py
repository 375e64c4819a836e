"""Quasi-Floquet projection, the centre-manifold reduction and the Lie-series point transforms:
the projection against direct substitution and sympy, the CR3BP quadratic part against numpy's
eigen-decomposition, the homological solve against a numpy transcription, the reduction against
the invariance K(y) = H(x(y)) it promises, the transforms against scipy's DOP853, and the
refusals of bad input."""
import itertools
import math
import random

import numpy as np
import pytest
import sympy as sp
from scipy.integrate import solve_ivp
from scipy.optimize import brentq

from _integrators import (build_cr3bp_hamiltonian_py, center_manifold_reduce_py, cm_to_qf_py, project_hamiltonian_qf_py,
                          qf_to_cm_py)

NAN, INF = math.nan, math.inf
MU_EM = 0.012150585609624
S = 0.7071067811865475  # 1/sqrt(2.0)
ZERO_KEY = [0, 0, 0, 0, 0, 0]


def monomial(key, y):
    return math.prod(v ** e for v, e in zip(y, key))


def poly_value(pows, coefs, y):
    return math.fsum(c * monomial(k, y) for k, c in zip(pows, coefs))


# ---- projection ----

def random_real_poly(rng, n_terms, max_degree):
    poly = {}
    while len(poly) < n_terms:
        key = tuple(rng.randint(0, 3) for _ in range(6))
        if 1 <= sum(key) <= max_degree:
            poly[key] = rng.uniform(-2, 2)
    return [list(k) for k in poly], list(poly.values())


def test_projection_equals_the_substituted_polynomial():
    rng = random.Random(3)
    pows, coefs = random_real_poly(rng, 12, 5)
    b_seq = [[rng.uniform(-1.5, 1.5) for _ in range(36)] for _ in range(3)]
    b_seq[1][6 * 2 + 4] = 0.0  # a zero entry: fewer columns in row z
    out_pows, out_coefs = project_hamiltonian_qf_py(pows, coefs, b_seq)
    assert out_pows == sorted(out_pows) and len(set(map(tuple, out_pows))) == len(out_pows)
    assert len(out_coefs) == 3 and all(len(row) == len(out_pows) for row in out_coefs)
    for m, b in enumerate(b_seq):
        bm = np.array(b).reshape(6, 6)
        for _ in range(4):
            y = [rng.uniform(-1, 1) for _ in range(6)]
            x = list(bm @ np.array(y))
            expected = poly_value(pows, coefs, x)
            got = poly_value(out_pows, out_coefs[m], y)
            assert got == pytest.approx(expected, rel=1e-12, abs=1e-12)


def test_projection_matches_sympy_expansion():
    rng = random.Random(5)
    pows, coefs = random_real_poly(rng, 6, 4)
    b = [rng.uniform(-1, 1) for _ in range(36)]
    out_pows, (row,) = project_hamiltonian_qf_py(pows, coefs, [b])
    ys = sp.symbols("y1:7")
    xs = [sum(sp.Rational(b[6 * j + k]) * ys[k] for k in range(6)) for j in range(6)]
    expr = sp.expand(sum(sp.Rational(c) * sp.prod(x ** e for x, e in zip(xs, key)) for key, c in zip(pows, coefs)))
    exact = {tuple(m): float(c) for m, c in sp.Poly(expr, *ys).terms()}
    got = dict(zip(map(tuple, out_pows), row))
    assert set(exact) <= set(got)
    for key, c in got.items():
        assert c == pytest.approx(exact.get(key, 0.0), rel=1e-12, abs=1e-12)


def test_projection_edge_cases():
    identity = [float(j == k) for j in range(6) for k in range(6)]
    assert project_hamiltonian_qf_py([], [], []) == ([], [])
    assert project_hamiltonian_qf_py([[1, 0, 0, 0, 0, 0]], [2.0], []) == ([], [])
    assert project_hamiltonian_qf_py([], [], [identity, identity]) == ([], [[], []])
    # Identity: the input powers sorted, repeats summed, zero coefficients listed.
    pows = [[0, 1, 0, 0, 0, 2], [1, 0, 0, 0, 0, 0], [0, 1, 0, 0, 0, 2], [0, 0, 0, 0, 0, 3]]
    assert project_hamiltonian_qf_py(pows, [0.25, 0.0, 0.5, -1.0], [identity]) == (
        [[0, 0, 0, 0, 0, 3], [0, 1, 0, 0, 0, 2], [1, 0, 0, 0, 0, 0]], [[-1.0, 0.75, 0.0]])
    # Row 0 (x) with two columns; x² expands binomially; x·y at a sample where x vanishes contributes nothing.
    b = list(identity)
    b[0:6] = [3.0, 0.5, 0, 0, 0, 0]
    dead = list(identity)
    dead[0:6] = [1e-14, -1e-14, NAN, 0, 0, 0]
    out_pows, out_coefs = project_hamiltonian_qf_py([[2, 0, 0, 0, 0, 0], [1, 1, 0, 0, 0, 0]], [1.0, 1.0], [b, dead])
    assert out_pows == [[0, 2, 0, 0, 0, 0], [1, 1, 0, 0, 0, 0], [2, 0, 0, 0, 0, 0]]
    assert out_coefs == [[0.25 + 0.5, 3.0 + 3.0, 9.0], [0.0, 0.0, 0.0]]
    # A negative exponent over one column is the power of that column.
    half = [2.0 * v for v in identity]
    assert project_hamiltonian_qf_py([[0, -2, 0, 0, 0, 0]], [1.0], [half]) == ([[0, -2, 0, 0, 0, 0]], [[0.25]])


@pytest.mark.parametrize("pows, coefs, b_seq, message", [
    ([[1, 0, 0, 0, 0, 0]] * 2, [1.0], [[0.0] * 36], "pows 与 coefs 长度不一致：2 vs 1"),
    ([[1, 0, 0, 0, 0]] * 2, [1.0], [[0.0] * 36], "pows 与 coefs 长度不一致：2 vs 1"),
    ([[1, 0, 0, 0, 0, 0], [1, 0, 0, 0, 0, 0, 0]], [1.0, 1.0], [[0.0] * 36], "pows 每行必须 6 列，得到 7"),
    ([[1, 0, 0, 0, 0, 0]], [1.0], [[0.0] * 36, [0.0] * 35], "b_seq 每行必须 36 列，得到 35"),
    # Over several columns an exponent must be 0..62: -1 would drop terms, 63 wrap the binomials.
    ([[-1, 0, 0, 0, 0, 0]], [1.0], [[1.0, 1.0] + [0.0] * 34],
     "pows 幂次须在 0..62 之间才能多列展开（pow=[-1, 0, 0, 0, 0, 0]）"),
    ([[0, 0, 0, 63, 0, 0]], [1.0], [[0.0] * 18 + [1.0] * 6 + [0.0] * 12],
     "pows 幂次须在 0..62 之间才能多列展开（pow=[0, 0, 0, 63, 0, 0]）"),
    # x and y both onto Y1: the Y exponent 2^62 + 2^62 leaves 64 bits.
    ([[2 ** 62, 2 ** 62, 0, 0, 0, 0]], [1.0], [[1.0] + [0.0] * 5 + [1.0] + [0.0] * 29], "幂次超出 64 位整数范围"),
])
def test_projection_refusals(pows, coefs, b_seq, message):
    with pytest.raises(ValueError) as err:
        project_hamiltonian_qf_py(pows, coefs, b_seq)
    assert str(err.value) == message


# ---- the CR3BP quadratic part in quasi-Floquet form ----

def collinear_gamma(mu, point):
    s = 1 if point == "L2" else -1
    return brentq(lambda g: g ** 5 + s * (3 - mu) * g ** 4 + (3 - 2 * mu) * g ** 3 - mu * g ** 2 - s * 2 * mu * g - mu,
                  0.01, 0.5, xtol=1e-300, maxiter=500)


def quadratic_form(pows, coefs):
    """S with H2 = ½ Xᵀ S X, read from the polynomial's degree-2 terms."""
    s = np.zeros((6, 6))
    for key, c in zip(pows, coefs):
        if sum(key) != 2:
            continue
        idx = [i for i, e in enumerate(key) for _ in range(e)]
        if idx[0] == idx[1]:
            s[idx[0], idx[0]] += 2 * c
        else:
            s[idx[0], idx[1]] += c
            s[idx[1], idx[0]] += c
    return s


J = np.block([[np.zeros((3, 3)), np.eye(3)], [-np.eye(3), np.zeros((3, 3))]])


def symplectic_basis(s):
    """B (columns q1, q2, q3, p1, p2, p3) with H2(B·Y) = λ q1p1 + Σ (ω/2)(q² + p²); the eigenvalues."""
    vals, vecs = np.linalg.eig(J @ s)
    real = [i for i in range(6) if abs(vals[i].imag) < 1e-9]
    lam = max(vals[i].real for i in real)
    u = vecs[:, min(real, key=lambda i: abs(vals[i] - lam))].real
    v = vecs[:, min(real, key=lambda i: abs(vals[i] + lam))].real
    v = v / (u @ J @ v)
    centre = sorted((i for i in range(6) if vals[i].imag > 1e-9), key=lambda i: abs(vecs[2, i]))  # planar first
    cols, omegas = [], []
    for i in centre:
        a, b = vecs[:, i].real, vecs[:, i].imag
        omega = vals[i].imag
        area = a @ J @ b
        if area < 0:
            b = -b
            area = -area
        cols.append((a / math.sqrt(area), b / math.sqrt(area)))
        omegas.append(omega)
    (e2, f2), (e3, f3) = cols
    basis = np.column_stack([u, e2, e3, v, f2, f3])
    return basis, lam, omegas[0], omegas[1]


@pytest.mark.parametrize("point", ["L1", "L2"])
def test_earth_moon_quadratic_part_projects_to_its_normal_form(point):
    gamma = collinear_gamma(MU_EM, point)
    rho = gamma / (1 + gamma) if point == "L2" else gamma / (1 - gamma)
    pows, coefs = build_cr3bp_hamiltonian_py(MU_EM, gamma, rho, 2)
    basis, lam, wp, wv = symplectic_basis(quadratic_form(pows, coefs))
    assert np.allclose(basis.T @ J @ basis, J, atol=1e-13)
    out_pows, (row,) = project_hamiltonian_qf_py(pows, coefs, [list(basis.reshape(36))])
    got = {tuple(k): c for k, c in zip(out_pows, row)}
    expected = {(1, 0, 0, 1, 0, 0): lam, (0, 2, 0, 0, 0, 0): wp / 2, (0, 0, 0, 0, 2, 0): wp / 2,
                (0, 0, 2, 0, 0, 0): wv / 2, (0, 0, 0, 0, 0, 2): wv / 2}
    for key in set(got) | set(expected):
        assert abs(got.get(key, 0.0) - expected.get(key, 0.0)) < 1e-13, key


# ---- centre-manifold reduction: validation and the rules of the result ----

def reduce(tlist=(0.0,), lam=1.0, wp=2.0, wv=3.0, max_order=4, steps=(), pows=(), coefs=()):
    return center_manifold_reduce_py(list(tlist), lam, wp, wv, max_order, list(steps), [list(p) for p in pows],
                                     [list(c) for c in coefs])


@pytest.mark.parametrize("kwargs, message", [
    (dict(max_order=0, steps=["bad"]), "max_order 必须为正，得到 0"),
    (dict(max_order=-3), "max_order 必须为正，得到 -3"),
    (dict(max_order=257, steps=["bad"]), "max_order 过大（上限 256），得到 257"),
    (dict(steps=["center", "Center", "x\"y", "Center"], pows=[[1]], coefs=[]),
     'steps 只能含 ["invariant", "center"], 得到非法值：["Center", "x\\"y", "Center"]'),
    (dict(pows=[[3, 0, 0, 0, 0, 0]], coefs=[], tlist=[]), "higher_pows 与 higher_coefs 长度不一致：1 vs 0"),
    (dict(tlist=[], pows=[[1]], coefs=[[1.0]]), "tlist 不能为空"),
    (dict(pows=[[3, 0, 0, 0, 0, 0], [1, 2, 3, 4, 5]], coefs=[[1.0], [1.0]]), "pows 每行必须 6 列，得到 5"),
    # A negative exponent has no meaning in the change to complex coordinates.
    (dict(pows=[[3, 0, 0, 0, 0, 0], [1, -1, 0, 0, 0, 2]], coefs=[[1.0], [1.0, 2.0, 3.0]]),
     "higher_pows 幂次不能为负（pow=[1, -1, 0, 0, 0, 2]）"),
    (dict(tlist=[0, 1, 2], pows=[[3, 0, 0, 0, 0, 0]], coefs=[[1.0, 2.0]]),
     "hamiltonian_terms 系数长度 2 与 tlist 长度 3 不一致（pow=[3, 0, 0, 0, 0, 0]）"),
])
def test_reduction_validation(kwargs, message):
    with pytest.raises(ValueError) as err:
        reduce(**kwargs)
    assert str(err.value) == message


def test_reduction_conversion_errors():
    with pytest.raises(TypeError, match="argument 'steps'"):
        center_manifold_reduce_py([0.0], 1.0, 2.0, 3.0, 3, "center", [], [])
    with pytest.raises(OverflowError):
        center_manifold_reduce_py([0.0], 1.0, 2.0, 3.0, 2 ** 63, [], [], [])


def as_poly(result):
    _, h_pows, h_coefs, _, _ = result
    assert len(h_pows) == len(h_coefs)
    return {tuple(k): c for k, c in zip(h_pows, h_coefs)}


def test_reduction_without_steps_returns_the_pruned_hamiltonian():
    pows = [[1, 0, 0, 1, 0, 0], [0, 1, 0, 0, 0, 2], [8, 1, 0, 0, 0, 0], [0, 0, 0, 0, 0, 0], [0, 1, 0, 0, 0, 0]]
    result = reduce(tlist=[0, 1], lam=1.5, max_order=3, pows=pows, coefs=[[0.5], [1.0, -1.0], [7, 7, 7], [4.0], [1e-16]])
    w_entries, _, _, pre_coupling, steps_done = result
    assert w_entries == [] and steps_done == []
    assert as_poly(result) == {(1, 0, 0, 1, 0, 0): [2.0, 2.0], (0, 2, 0, 0, 0, 0): [1.0, 1.0],
                               (0, 0, 0, 0, 2, 0): [1.0, 1.0], (0, 0, 2, 0, 0, 0): [1.5, 1.5],
                               (0, 0, 0, 0, 0, 2): [1.5, 1.5], (0, 1, 0, 0, 0, 2): [1.0, -1.0]}
    # The order-9 term is outside H yet counts for the coupling; balanced or centre-free terms do not.
    assert pre_coupling == 7.0
    assert reduce(lam=0, wp=0, wv=0, pows=[[3, 0, 0, 0, 0, 0]], coefs=[[0.0]])[1:3] == ([ZERO_KEY], [[0.0]])


def test_coupling_measure_ignores_nan_and_balanced_terms():
    result = reduce(pows=[[1, 0, 0, 0, 1, 0], [2, 0, 0, 2, 1, 0], [2, 0, 0, 0, 0, 0], [0, 0, 1, 1, 0, 0]],
                    coefs=[[NAN, -0.5], [9.0], [8.0], [-0.75, NAN]], max_order=3, tlist=[0, 1])
    assert result[3] == 0.75


@pytest.mark.parametrize("max_order", [1, 2])
def test_low_max_order_runs_the_steps_without_generating_terms(max_order):
    w_entries, h_pows, h_coefs, _, steps_done = reduce(max_order=max_order, steps=["center", "invariant"])
    assert w_entries == [] and steps_done == ["center", "invariant"]
    got = dict(zip(map(tuple, h_pows), h_coefs))
    assert got[(1, 0, 0, 1, 0, 0)] == [1.0]
    assert got[(0, 2, 0, 0, 0, 0)] == pytest.approx([1.0], rel=1e-15)


def test_single_sample_deletes_what_the_step_removes():
    # N = 1: every removed monomial gets W = 0; "center" keeps only what is balanced in complex
    # coordinates, where q1·p1·(q2² + p2²) is q1·p1·q2·p2.
    pows = [[1, 2, 0, 1, 0, 0], [1, 0, 0, 1, 2, 0], [2, 0, 0, 1, 0, 0], [0, 0, 0, 2, 1, 1], [1, 1, 0, 1, 1, 0]]
    w_entries, h_pows, h_coefs, _, _ = reduce(max_order=4, steps=["center"], pows=pows,
                                              coefs=[[0.3], [0.3], [0.2], [0.1], [0.4]])
    assert all(re == [0.0] and im == [0.0] for _, _, _, re, im in w_entries)
    higher = {tuple(k): c for k, c in zip(h_pows, h_coefs) if sum(k) > 2}
    assert set(higher) == {(1, 2, 0, 1, 0, 0), (1, 0, 0, 1, 2, 0)}
    assert higher[(1, 2, 0, 1, 0, 0)] == higher[(1, 0, 0, 1, 2, 0)] == pytest.approx([0.3], rel=1e-15)


# ---- the homological solve ----

def complexified_q1p2sq(c):
    """q1·p2² with real coefficient c(t) in complex coordinates: p2 → s·p2 + i·s·q2."""
    c = np.asarray(c, dtype=complex)
    return {(1, 0, 0, 0, 2, 0): c * S * S, (1, 1, 0, 0, 1, 0): c * (2j * S * S), (1, 2, 0, 0, 0, 0): -c * S * S}


def divisor(key, lam, wp, wv):
    k, l = key[:3], key[3:]
    return (l[0] - k[0]) * lam + 1j * ((l[1] - k[1]) * wp + (l[2] - k[2]) * wv)


def w_of(w_entries, step, order=3):
    return {tuple(p): np.array(re) + 1j * np.array(im) for s, o, p, re, im in w_entries if s == step and o == order}


@pytest.mark.parametrize("step", ["invariant", "center"])
def test_constant_coefficients_give_minus_h_over_d(step):
    lam, wp, wv = 1.3, 1.9, 1.7
    w_entries = reduce(tlist=[0, 0.1, 0.2], lam=lam, wp=wp, wv=wv, max_order=3, steps=[step],
                       pows=[[1, 0, 0, 0, 2, 0]], coefs=[[0.7]])[0]
    w = w_of(w_entries, step)
    expected = complexified_q1p2sq([0.7] * 3)
    assert set(w) == set(expected)
    # The imaginary coupling q1·q2·p2 is solved in both steps, not dropped.
    for key, h in expected.items():
        np.testing.assert_allclose(w[key], -h / divisor(key, lam, wp, wv), rtol=1e-15, atol=0)


def numpy_solve(g, a, b, t, spike_guard):
    n = len(g)
    pad = max(math.ceil(0.2 * n), 1)
    m = min(n, pad)
    x = np.concatenate([g[:m][::-1], g, g[n - m:][::-1]])
    spectrum = np.fft.fft(x)
    omega = 2 * np.pi * np.fft.fftfreq(len(x), d=t[1] - t[0])
    omega[np.abs(omega) < 1e-12] = 1e-12
    w_hat = spectrum / (-a + 1j * (omega - b))
    clipped = False
    if spike_guard:
        mag = np.abs(w_hat)
        med = np.median(mag)
        mad = np.median(np.abs(mag - med))
        if mad != 0:
            thr = med + mad / 0.6745 * 1e6
            over = mag > thr
            if over.any():
                w_hat = w_hat.copy()
                w_hat[over] *= thr / mag[over]
                clipped = True
    return np.fft.ifft(w_hat)[pad:pad + n], clipped


def test_time_varying_coefficients_follow_the_padded_frequency_solve():
    tlist = np.linspace(0.0, 1.5, 16)
    c = 0.3 + 0.2 * np.cos(2 * np.pi * tlist / 1.7) + 0.05 * np.sin(6 * tlist)
    m = 16 + 2 * 4
    omega3 = 2 * np.pi * 3 / (0.1 * m)
    clipped_any = {}
    # The second case puts 2·wp next to a grid frequency with lam = 0: spikes that the guard clips.
    for step, lam, wp in [("center", 0.8, 1.9), ("invariant", 0.8, 1.9), ("center", 0.0, omega3 / 2 + 1e-9)]:
        w_entries = reduce(tlist=tlist, lam=lam, wp=wp, wv=1.7, max_order=3, steps=[step],
                           pows=[[1, 0, 0, 0, 2, 0]], coefs=[list(c)])[0]
        w = w_of(w_entries, step)
        for key, g in complexified_q1p2sq(c).items():
            d = divisor(key, lam, wp, 1.7)
            expected, clipped = numpy_solve(g, d.real, d.imag, tlist, step == "center")
            clipped_any[(step, lam)] = clipped_any.get((step, lam), False) or clipped
            np.testing.assert_allclose(w[key], expected, rtol=1e-12, atol=1e-12 * np.max(np.abs(expected)))
    assert clipped_any == {("center", 0.8): False, ("invariant", 0.8): False, ("center", 0.0): True}


def test_nan_samples_travel_without_breaking_the_solve():
    tlist = [0.0, 0.1, 0.2, 0.3, 0.4]
    w_entries, h_pows, h_coefs, _, _ = reduce(tlist=tlist, max_order=3, steps=["center"], pows=[[1, 0, 0, 0, 2, 0]],
                                              coefs=[[0.1, NAN, 0.5, 0.2, -0.3]])
    assert len(w_entries) == 3 and all(len(re) == 5 for _, _, _, re, _ in w_entries)
    assert len(h_pows) == len(h_coefs)


# ---- invariance: K(y) = H(x(y)) up to the truncation order ----

def l2_frequencies(mu):
    gamma = collinear_gamma(mu, "L2")
    c2 = (mu + (1 - mu) * gamma ** 3 / (1 + gamma) ** 3) / gamma ** 3
    root = math.sqrt(9 * c2 ** 2 - 8 * c2)
    return math.sqrt((c2 - 2 + root) / 2), math.sqrt((2 - c2 + root) / 2), math.sqrt(c2)


def w_series_of(w_entries, step):
    by_order = {}
    for s, order, key, re, im in w_entries:
        if s == step:
            rows, res, ims = by_order.setdefault(order, ([], [], []))
            rows.append(key)
            res.append(re[0])
            ims.append(im[0])
    return [(o, *v) for o, v in sorted(by_order.items())]


@pytest.mark.parametrize("max_order", [4, 5])
@pytest.mark.parametrize("steps", [["center"], ["invariant"], ["invariant", "center"]])
def test_reduced_hamiltonian_is_the_transformed_one(steps, max_order):
    rng = random.Random(11 + max_order)
    lam, wp, wv = l2_frequencies(MU_EM)
    keys = [k for k in itertools.product(range(max_order + 1), repeat=6) if 3 <= sum(k) <= max_order]
    coefs = [rng.uniform(-1, 1) for _ in keys]
    w_entries, h_pows, h_coefs, _, steps_done = reduce(tlist=[0, 0.1, 0.2, 0.3], lam=lam, wp=wp, wv=wv,
                                                       max_order=max_order, steps=steps, pows=keys,
                                                       coefs=[[c] for c in coefs])
    assert steps_done == steps
    k_coefs = [c[0] for c in h_coefs]
    assert all(c == [c[0]] * 4 for c in h_coefs)
    h_pows_full = keys + [[1, 0, 0, 1, 0, 0], [0, 2, 0, 0, 0, 0], [0, 0, 0, 0, 2, 0], [0, 0, 2, 0, 0, 0],
                          [0, 0, 0, 0, 0, 2]]
    h_coefs_full = coefs + [lam, wp / 2, wp / 2, wv / 2, wv / 2]
    direction = np.array([rng.uniform(-1, 1) for _ in range(6)])
    errors = []
    for eps in [0.02, 0.01, 0.005]:
        y = list(eps * direction)
        x = y
        for step in reversed(steps):
            x = cm_to_qf_py(x, w_series_of(w_entries, step), rtol=1e-13, atol=1e-18)
        errors.append(abs(poly_value(h_pows, k_coefs, y) - poly_value(h_pows_full, h_coefs_full, x)))
    expected = 2.0 ** (max_order + 1)
    for coarse, fine in zip(errors, errors[1:]):
        assert 0.6 * expected < coarse / fine < 1.6 * expected, errors


# ---- Lie-series point transforms ----

C_MAT = np.zeros((6, 6), complex)
for _i in (0, 3):
    C_MAT[_i, _i] = 1
for _j in (1, 2):
    C_MAT[_j, _j] = C_MAT[_j + 3, _j + 3] = S
    C_MAT[_j, _j + 3] = C_MAT[_j + 3, _j] = -1j * S
R_MAT = C_MAT.conj().T
PAIRING = [(3, 1), (4, 1), (5, 1), (0, -1), (1, -1), (2, -1)]


def reference_flow(z, rows, coefs):
    """The time-1 flow of W(z) = Σ c·z^e on the 12 real components, by scipy's DOP853."""
    def field(_, y):
        zz = y[:6] + 1j * y[6:]
        dz = np.zeros(6, complex)
        for e, c in zip(rows, coefs):
            for i, (j, s) in enumerate(PAIRING):
                if e[j]:
                    others = np.prod([zz[m] ** e[m] for m in range(6) if m != j])
                    dz[i] += s * c * e[j] * others * zz[j] ** (e[j] - 1)
        return np.concatenate([dz.real, dz.imag])
    sol = solve_ivp(field, (0, 1), np.concatenate([z.real, z.imag]), method="DOP853", rtol=1e-13, atol=1e-16)
    return sol.y[:6, -1] + 1j * sol.y[6:, -1]


def reference_transform(x, w_series, forward):
    z = C_MAT @ np.array(x, dtype=complex)
    ordered = sorted(w_series, key=lambda w: w[0], reverse=not forward)
    for order, rows, re, im in ordered:
        if order < 2 or not rows:
            continue
        c = np.array(re) + 1j * np.array(im)
        z = reference_flow(z, rows, -c if forward else c)
    return list((R_MAT @ z).real)


def random_w(rng, order, n_terms, scale):
    rows = set()
    while len(rows) < n_terms:
        key = [0] * 6
        for _ in range(order):
            key[rng.randrange(6)] += 1
        rows.add(tuple(key))
    rows = [list(r) for r in sorted(rows)]
    return (order, rows, [rng.uniform(-scale, scale) for _ in rows], [rng.uniform(-scale, scale) for _ in rows])


def test_hyperbolic_example_and_its_inverse():
    w = [(2, [[1, 0, 0, 1, 0, 0]], [0.1], [0.0])]
    out = qf_to_cm_py([1, 0, 0, 2, 0, 0], w)
    np.testing.assert_allclose(out, [math.exp(-0.1), 0, 0, 2 * math.exp(0.1), 0, 0], rtol=0, atol=1e-12)
    assert out[1:3] == [0.0, 0.0] and out[4:] == [0.0, 0.0]
    np.testing.assert_allclose(cm_to_qf_py(out, w), [1, 0, 0, 2, 0, 0], rtol=0, atol=1e-12)


def test_centre_rotation_and_back():
    w = [(2, [[0, 1, 0, 0, 1, 0]], [0.0], [0.3])]
    x = [0, 0.2, 0, 0, -0.1, 0]
    out = qf_to_cm_py(x, w)
    np.testing.assert_allclose(out, [0, 0.22061931849125518, 0, 0, -0.0364296075802927, 0], rtol=0, atol=1e-14)
    # The same turn by hand: (x2, x5) rotated by +θ.
    c, s = math.cos(0.3), math.sin(0.3)
    np.testing.assert_allclose(out, [0, c * 0.2 + s * 0.1, 0, 0, s * 0.2 - c * 0.1, 0], rtol=0, atol=1e-14)
    np.testing.assert_allclose(cm_to_qf_py(out, w), x, rtol=0, atol=1e-14)


@pytest.mark.parametrize("seed", [1, 2])
def test_random_cubic_and_quartic_flows_agree_with_dop853(seed):
    rng = random.Random(seed)
    # Two series of order 3 applied in list order, and one of order 4 given first.
    w = [random_w(rng, 4, 6, 0.4), random_w(rng, 3, 5, 0.5), random_w(rng, 3, 4, 0.5)]
    x = [rng.uniform(-0.3, 0.3) for _ in range(6)]
    for forward, fn in [(True, qf_to_cm_py), (False, cm_to_qf_py)]:
        got = fn(x, w)
        np.testing.assert_allclose(got, reference_transform(x, w, forward), rtol=0, atol=1e-10)


def real_w(rng, order, n_terms, scale):
    """A real polynomial in x of one order, written in z (x = R·z): its flows keep the state real."""
    zs = sp.symbols("z1:7")
    xs = [sum(sp.nsimplify(R_MAT[j, k].real) * zs[k] + sp.I * sp.nsimplify(R_MAT[j, k].imag) * zs[k]
              for k in range(6)) for j in range(6)]
    _, rows, re, _ = random_w(rng, order, n_terms, scale)
    expr = sum(sp.Rational(c) * sp.prod(x ** e for x, e in zip(xs, row)) for row, c in zip(rows, re))
    poly = sp.Poly(sp.expand(expr), *zs)
    terms = [(list(m), complex(c)) for m, c in poly.terms()]
    return (order, [m for m, _ in terms], [c.real for _, c in terms], [c.imag for _, c in terms])


def test_round_trip_of_real_generating_functions():
    rng = random.Random(9)
    w = [real_w(rng, 3, 6, 0.5), real_w(rng, 4, 6, 0.4), real_w(rng, 5, 4, 0.3)]
    for _ in range(3):
        x = [rng.uniform(-0.3, 0.3) for _ in range(6)]
        there = qf_to_cm_py(x, w, rtol=1e-13, atol=1e-16)
        np.testing.assert_allclose(there, reference_transform(x, w, True), rtol=0, atol=1e-10)
        np.testing.assert_allclose(cm_to_qf_py(there, w, rtol=1e-13, atol=1e-16), x, rtol=0, atol=1e-12)


def test_tolerances_steer_the_steps():
    rng = random.Random(4)
    w = [random_w(rng, 3, 6, 0.8)]
    x = [rng.uniform(-0.4, 0.4) for _ in range(6)]
    exact = reference_transform(x, w, True)
    tight = np.max(np.abs(np.array(qf_to_cm_py(x, w)) - exact))
    loose = np.max(np.abs(np.array(qf_to_cm_py(x, w, rtol=1e-4, atol=1e-6)) - exact))
    assert tight < 1e-12
    assert tight < loose < 1e-4


def test_empty_and_skipped_series_return_the_state():
    x = [1.0, 0.3, 1.0, -2.0, 0.3, 1.0]
    expected = [1.0, 0.29999999999999993, 0.9999999999999998, -2.0, 0.29999999999999993, 0.9999999999999998]
    assert qf_to_cm_py(x, []) == expected
    skipped = [(1, [[1, 0, 0, 0, 0, 0]], [5.0], [1.0]), (0, [[0] * 6], [3.0], [0.0]), (4, [], [], [])]
    assert qf_to_cm_py(x, skipped) == expected
    assert cm_to_qf_py(x, skipped, rtol=None, atol=None) == expected


GOOD_W = [(3, [[1, 0, 0, 0, 2, 0]], [0.1], [0.0])]


@pytest.mark.parametrize("fn, x, w, kwargs, exc, message", [
    (qf_to_cm_py, [0] * 5, [(3, [[1, 0, 0, 0, 0]], [], [])], dict(rtol=0.0), ValueError, "rtol 与 atol 必须为正"),
    (cm_to_qf_py, [0] * 6, GOOD_W, dict(atol=-1e-9), ValueError, "rtol 与 atol 必须为正"),
    (qf_to_cm_py, [0] * 6, GOOD_W, dict(atol=NAN), ValueError, "rtol 与 atol 必须为正"),
    (qf_to_cm_py, [0] * 6, GOOD_W, dict(rtol=NAN), ValueError, "rtol 与 atol 必须为正"),
    (qf_to_cm_py, [0] * 5, GOOD_W + [(0, [[1, 0, 0, 0, 0]], [1.0], [0.0])], {}, ValueError,
     "W 幂次每行须 6 列，order=0 得到 5"),
    # A negative exponent would be read as a huge count.
    (cm_to_qf_py, [0] * 5, GOOD_W + [(3, [[1, 0, 0, 0, 0, 0], [1, -1, 0, 0, 0, 2]], [1.0, 1.0], [0.0])], {},
     ValueError, "W 幂次须非负，order=3 得到 [1, -1, 0, 0, 0, 2]"),
    (qf_to_cm_py, [0] * 5, GOOD_W, {}, RuntimeError, "QF→CM Lie 级数积分失败：状态须为 6 维，得到 5"),
    (cm_to_qf_py, [0] * 7, GOOD_W, {}, RuntimeError, "CM→QF Lie 级数积分失败：状态须为 6 维，得到 7"),
    (qf_to_cm_py, [0] * 6, [(1, [[1, 0, 0, 0, 0, 0]] * 2, [1.0, 2.0], [0.0])], {}, RuntimeError,
     "QF→CM Lie 级数积分失败：order=1 的 exps/coefs 长度不一致：exps=2, re=2, im=1"),
    (qf_to_cm_py, [0, NAN, 0, 0, 0, 0], GOOD_W, {}, RuntimeError,
     "QF→CM Lie 级数积分失败：order=3: Lie 流积分未完成：输出 1/2 点（步长塌缩或步数耗尽）"),
    (cm_to_qf_py, [0, 0, 0, INF, 0, 0], [(2, [[1, 0, 0, 1, 0, 0]], [0.1], [0.0])], {}, RuntimeError,
     "CM→QF Lie 级数积分失败：order=2: Lie 流积分未完成：输出 1/2 点（步长塌缩或步数耗尽）"),
])
def test_transform_refusals(fn, x, w, kwargs, exc, message):
    with pytest.raises(exc) as err:
        fn(x, w, **kwargs)
    assert type(err.value) is exc and str(err.value) == message


@pytest.mark.parametrize("x, w, reason", [
    ("abcdef", [], "argument 'x_qf'"),
    ([0] * 6, "w", "argument 'w_series'"),
    ([0] * 6, [(3, [], [])], "argument 'w_series': expected tuple of length 4, but got tuple of length 3"),
    ([0] * 6, [[3, [], [], []]], "argument 'w_series': 'list' object cannot be converted to 'PyTuple'"),
])
def test_transform_conversion_errors(x, w, reason):
    with pytest.raises(TypeError) as err:
        qf_to_cm_py(x, w)
    assert str(err.value).startswith(reason)
