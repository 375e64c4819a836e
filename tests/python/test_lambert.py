"""The Lambert solver from Python: published solutions, peer values, and round trips through an
independent universal-variable Kepler propagator."""
import gc
import math

import numpy as np
import pytest
from scipy.optimize import brentq, minimize_scalar

from _integrators import lambert_batch_py, lambert_izzo_py

BAD_INPUT = "lambert_izzo: tof/mu 必须为正，r0/rf 必须非零"
COINCIDENT = "lambert_izzo: r0 与 rf 重合，弦长为零"
NO_CONVERGENCE = "lambert_izzo: Householder 迭代不收敛"


def below_minimum(n):
    return f"lambert_izzo: tof 低于 {n} 圈转移的最小时间，无解"


# ---- independent truth: universal-variable Kepler propagation ----

def stumpff(z):
    if abs(z) < 1e-3:
        return (1 / 2 - z / 24 + z * z / 720 - z**3 / 40320, 1 / 6 - z / 120 + z * z / 5040 - z**3 / 362880)
    if z > 0:
        s = math.sqrt(z)
        return (1 - math.cos(s)) / z, (s - math.sin(s)) / s**3
    s = math.sqrt(-z)
    return (math.cosh(s) - 1) / -z, (math.sinh(s) - s) / s**3


def kepler(r0, v0, dt, mu):
    """Position after dt and the number of complete revolutions made (0 for open orbits)."""
    r0, v0 = np.asarray(r0, float), np.asarray(v0, float)
    rn = np.linalg.norm(r0)
    alpha = 2 / rn - v0 @ v0 / mu
    sq = math.sqrt(mu)
    vr = r0 @ v0 / sq

    def time(chi):  # monotone in chi: dt/dchi = r/sqrt(mu) > 0
        c, s = stumpff(alpha * chi * chi)
        return (vr * chi * chi * c + (1 - alpha * rn) * chi**3 * s + rn * chi) / sq

    hi = 1.0
    while time(hi) < dt:
        hi *= 2
    chi = brentq(lambda x: time(x) - dt, 0.0, hi, xtol=1e-15, rtol=1e-15, maxiter=500)
    c, s = stumpff(alpha * chi * chi)
    f = 1 - chi * chi / rn * c
    g = dt - chi**3 / sq * s
    revs = int(chi * math.sqrt(alpha) // (2 * math.pi)) if alpha > 0 else 0
    return f * r0 + g * v0, revs


def assert_reaches(r0, rf, tof, mu, long_way, revs, result):
    assert 1 <= result["n_iter"] <= 15
    assert all(math.isfinite(v) for v in result["v0"] + result["vf"])
    r, made = kepler(r0, result["v0"], tof, mu)
    assert np.linalg.norm(r - np.asarray(rf)) <= 1e-6 * np.linalg.norm(rf)
    assert made == revs
    # The arrival velocity is the propagated one (backwards from rf with vf).
    back, _ = kepler(rf, -np.asarray(result["vf"]), tof, mu)
    assert np.linalg.norm(back - np.asarray(r0)) <= 1e-6 * np.linalg.norm(r0)


# ---- published and peer solutions ----

# Curtis, Orbital Mechanics for Engineering Students, Example 5.2 (5 digits); Vallado, Fundamentals
# of Astrodynamics and Applications, Example 7-5 (7 digits); pykep 3.0.1 lambert_problem with
# r0 = x̂, r1 = ŷ, mu = 1 (its documented example, the retrograde arc, one revolution), whose values
# are kept exactly. n_iter is pykep's iteration count for every case.
PUBLISHED = [
    pytest.param([5000, 10000, 2100], [-14600, 2500, 7000], 3600, 398600, False, 0,
                 [-5.9925, 1.9254, 3.2456], [-3.3125, -4.1966, -0.38529], 2, 6e-5, id="curtis-5.2"),
    pytest.param([15945.34, 0, 0], [12214.83899, 10249.46731, 0], 4560, 398600.4418, False, 0,
                 [2.058913, 2.915965, 0], [-3.451565, 0.910315, 0], 2, 1e-6, id="vallado-7.5"),
    pytest.param([1, 0, 0], [0, 1, 0], math.pi / 2, 1.0, False, 0,
                 [-4.1028493158958256e-16, 1.0000000000000002, 0.0],
                 [-1.0000000000000002, 4.1028493158958256e-16, 0.0], 2, 0.0, id="pykep-quarter"),
    pytest.param([1, 0, 0], [0, 1, 0], 3 * math.pi / 2, 1.0, True, 0,
                 [0.0, -1.0, 0.0], [1.0, -0.0, -0.0], 3, 3e-16, id="pykep-retrograde"),
    pytest.param([1, 0, 0], [0, 1, 0], math.pi / 2 + 2 * math.pi, 1.0, False, 1,
                 [1.0257123289739564e-16, 0.9999999999999998, 0.0],
                 [-0.9999999999999998, -1.0257123289739564e-16, 0.0], 4, 0.0, id="pykep-one-rev"),
]


@pytest.mark.parametrize("r0, rf, tof, mu, long_way, revs, v0, vf, n_iter, tol", PUBLISHED)
def test_published_solutions(r0, rf, tof, mu, long_way, revs, v0, vf, n_iter, tol):
    result = lambert_izzo_py(r0, rf, tof, mu, long_way, revs)
    assert list(result) == ["v0", "vf", "n_iter"]
    assert result["n_iter"] == n_iter
    if tol == 0.0:
        assert result["v0"] == v0 and result["vf"] == vf
    else:
        assert np.max(np.abs(np.array(result["v0"] + result["vf"]) - np.array(v0 + vf))) <= tol


# ---- round trips ----

def random_problems(seed, count):
    rng = np.random.default_rng(seed)
    for _ in range(count):
        r0 = rng.uniform(-2, 2, 3)
        rf = rng.uniform(-2, 2, 3)
        yield r0.tolist(), rf.tolist(), rng.uniform(0.3, 25.0)


@pytest.mark.parametrize("revs", [0, 1, 2, 3])
@pytest.mark.parametrize("long_way", [False, True])
def test_random_problems_reach_rf(revs, long_way):
    solved = 0
    for r0, rf, tof in random_problems(100 * revs + long_way, 60):
        tof += 2 * math.pi * revs * 3
        try:
            result = lambert_izzo_py(r0, rf, tof, 1.0, long_way, revs)
        except ValueError as e:
            assert revs > 0 and str(e) == below_minimum(revs)
            continue
        assert_reaches(r0, rf, tof, 1.0, long_way, revs, result)
        solved += 1
    assert solved >= 45


def unit(v):
    v = np.asarray(v, float)
    return v / np.linalg.norm(v)


# (r0, rf, tof, long_way, revs): positions exactly parallel or anti-parallel.
DEGENERATE = [
    # Anti-parallel off the x-y plane: the fallback normal must be made perpendicular to r0.
    ((unit([1, 0, 1])).tolist(), (-2 * unit([1, 0, 1])).tolist(), math.pi * 1.5**1.5, False, 0),
    ([0.0, 0.0, 1.0], [0.0, 0.0, -2.0], math.pi * 1.5**1.5, False, 0),
    ([0.0, 0.0, 1.0], [0.0, 0.0, -2.0], 20.0, True, 1),
    # Anti-parallel where 1 - c/s rounds below 0.
    ([0.2, 0.0, 0.0], [-0.1, 0.0, 0.0], 1.0, False, 0),
    # Parallel (radial transfers), where 1 - rho^2 may round below 0.
    ([0.1, 0.1, 0.2], [0.15000000000000002, 0.15000000000000002, 0.30000000000000004], 50.0, True, 0),
    ([0.1, 0.1, 0.2], [0.15000000000000002, 0.15000000000000002, 0.30000000000000004], 50.0, False, 2),
]


@pytest.mark.parametrize("r0, rf, tof, long_way, revs", DEGENERATE,
                         ids=["xz-antiparallel", "z-antiparallel", "z-antiparallel-1rev", "lambda2-negative",
                              "parallel-long", "parallel-2rev"])
def test_degenerate_geometries_reach_rf(r0, rf, tof, long_way, revs):
    assert_reaches(r0, rf, tof, 1.0, long_way, revs, lambert_izzo_py(r0, rf, tof, 1.0, long_way, revs))


@pytest.mark.parametrize("planar", [False, True])
def test_random_antiparallel_and_parallel_reach_rf(planar):
    rng = np.random.default_rng(7 + planar)
    for trial in range(80):
        r0 = rng.uniform(-1, 1, 3)
        if planar:
            r0[2] = 0.0
        k = rng.uniform(0.3, 3.0)
        rf = (-k if trial % 2 else k) * r0
        revs = 0 if trial % 2 else 1 + trial % 3
        long_way = bool(trial % 4 >= 2)
        tof = rng.uniform(2.0, 10.0) + 2 * math.pi * revs * 5
        result = lambert_izzo_py(r0.tolist(), rf.tolist(), tof, 1.0, long_way, revs)
        assert_reaches(r0, rf, tof, 1.0, long_way, revs, result)


def test_long_way_reverses_the_sense_of_motion():
    r0, rf, tof = [1.0, 0.0, 0.0], [0.0, 1.5, 0.2], 3.0
    short = lambert_izzo_py(r0, rf, tof, 1.0, False, 0)
    long = lambert_izzo_py(r0, rf, tof, 1.0, True, 0)
    h_short = np.cross(r0, short["v0"])
    h_long = np.cross(r0, long["v0"])
    assert h_short @ np.cross(r0, rf) > 0 > h_long @ np.cross(r0, rf)
    assert_reaches(r0, rf, tof, 1.0, True, 0, long)


# ---- minimum time of N revolutions ----

def lagrange_tof(lam, x, n):
    """Nondimensional time of flight on the elliptic branch, Lagrange's closed form."""
    a = 1 / (1 - x * x)
    alpha = 2 * math.acos(x)
    beta = math.copysign(2 * math.asin(math.sqrt(lam * lam / a)), lam)
    return a**1.5 * (2 * math.pi * n + alpha - math.sin(alpha) - beta + math.sin(beta)) / 2


@pytest.mark.parametrize("revs", [1, 2, 3])
@pytest.mark.parametrize("long_way", [False, True])
def test_minimum_time_matches_scipy(revs, long_way):
    r0, rf, mu = np.array([1.0, 0.0, 0.0]), np.array([-0.3, 1.2, 0.4]), 2.5
    c = np.linalg.norm(rf - r0)
    s = (np.linalg.norm(r0) + np.linalg.norm(rf) + c) / 2
    lam = math.copysign(math.sqrt(1 - c / s), -1.0 if long_way else 1.0)
    best = minimize_scalar(lambda x: lagrange_tof(lam, x, revs), bounds=(-0.99, 0.99), method="bounded",
                           options={"xatol": 1e-12})
    tof_min = best.fun / math.sqrt(2 * mu / s**3)
    with pytest.raises(ValueError) as raised:
        lambert_izzo_py(r0.tolist(), rf.tolist(), tof_min * (1 - 1e-7), mu, long_way, revs)
    assert str(raised.value) == below_minimum(revs)
    above = tof_min * (1 + 1e-7)
    assert_reaches(r0, rf, above, mu, long_way, revs, lambert_izzo_py(r0.tolist(), rf.tolist(), above, mu,
                                                                      long_way, revs))


# ---- failures ----

@pytest.mark.parametrize("r0, rf, tof, mu, message", [
    ([1, 0, 0], [0, 1, 0], 0.0, 1.0, BAD_INPUT),
    ([1, 0, 0], [0, 1, 0], -1.0, 1.0, BAD_INPUT),
    ([1, 0, 0], [0, 1, 0], 1.0, -1.0, BAD_INPUT),
    ([1, 0, 0], [0, 1, 0], 1.0, 0.0, BAD_INPUT),
    ([0, 0, 0], [0, 1, 0], 1.0, 1.0, BAD_INPUT),
    ([1, 0, 0], [0, 0, 0], 1.0, 1.0, BAD_INPUT),
    ([0, 0, 0], [0, 0, 0], 1.0, 1.0, BAD_INPUT),  # the first check wins
    ([1, 2, 3], [1, 2, 3], 1.0, 1.0, COINCIDENT),
    ([1, 0, 0], [0, 1, 0], math.nan, 1.0, NO_CONVERGENCE),
    ([1, 0, 0], [0, 1, 0], 1.0, math.nan, NO_CONVERGENCE),
    ([math.nan, 0, 0], [0, 1, 0], 1.0, 1.0, NO_CONVERGENCE),
    ([math.inf, 0, 0], [0, 1, 0], 1.0, 1.0, NO_CONVERGENCE),
])
def test_solver_failures(r0, rf, tof, mu, message):
    with pytest.raises(ValueError) as raised:
        lambert_izzo_py(r0, rf, tof, mu, False, 0)
    assert str(raised.value) == message


def test_below_one_revolution_minimum():
    with pytest.raises(ValueError) as raised:
        lambert_izzo_py([1, 0, 0], [0, 1, 0], 1.0, 1.0, False, 1)
    assert str(raised.value) == below_minimum(1)


@pytest.mark.parametrize("r0, rf, lengths", [([1, 0], [0, 1, 0], (2, 3)), ([1, 0, 0], [0, 1, 0, 0], (3, 4)),
                                             ([], [], (0, 0))])
def test_position_lengths(r0, rf, lengths):
    with pytest.raises(ValueError) as raised:
        lambert_izzo_py(r0, rf, 1.0, 1.0, False, 0)
    assert str(raised.value) == "r0/rf must have length 3, got {} and {}".format(*lengths)


@pytest.mark.parametrize("revs", [-1, 2**32, 1.5])
def test_revs_outside_u32_refused_by_the_parser(revs):
    with pytest.raises((TypeError, OverflowError)):
        lambert_izzo_py([1, 0, 0], [0, 1, 0], 1.0, 1.0, False, revs)


# ---- batch ----

def test_batch_order_and_failures():
    geometries = [[1, 0, 0, 0, 1, 0], [1, 0, 0, 1, 0, 0], [1, 0, 0, -0.3, 1.2, 0.4]]
    tofs = [1.0, 0.0, 9.0]
    out = lambert_batch_py(geometries, tofs, 1.0, False, 1)
    assert len(out) == 9
    for k, entry in enumerate(out):
        g, tof = geometries[k // 3], tofs[k % 3]
        try:
            expected = lambert_izzo_py(g[:3], g[3:], tof, 1.0, False, 1)
        except ValueError:
            expected = None
        assert entry == expected
    assert out[2] is not None and out[0] is None and out[4] is None


def test_batch_checks_every_geometry_first():
    assert lambert_batch_py([[1, 0, 0, 0, 1, 0]] * 3, [], 1.0, False, 0) == []
    with pytest.raises(ValueError) as raised:
        lambert_batch_py([[1, 0, 0, 0, 1, 0], [1, 0, 0, 0, 1], [1]], [], 1.0, False, 0)
    assert str(raised.value) == "each geometry must have length 6 [r0, rf], got 5"


def test_batch_size_limit():
    with pytest.raises(ValueError) as raised:
        lambert_batch_py([[1, 0, 0, 0, 1, 0]] * 4000, [1.0] * 2501, 1.0, False, 0)
    assert str(raised.value) == "lambert batch too large: 10004000 entries, limit 10000000"


@pytest.mark.parametrize("enabled", [True, False])
def test_batch_leaves_the_collector_as_it_was(enabled):
    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        assert len(lambert_batch_py([[1, 0, 0, 0, 1, 0]] * 3, [1.0, 2.0], 1.0, False, 0)) == 6
        assert gc.isenabled() == enabled
    finally:
        gc.enable() if was else gc.disable()
