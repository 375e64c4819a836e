"""Manifold seeds and arcs of an Earth-Moon L1 planar Lyapunov orbit corrected here with scipy:
eigen-directions against scipy's monodromy, the orbit's time-reversal symmetry, the growth of a
seed's offset by the eigenvalue, and arcs against the restricted propagator and scipy."""
import math

import numpy as np
import pytest
from scipy.integrate import solve_ivp

from _integrators import manifold_propagate_py, manifold_seeds_py, propagate_cr3bp_py
from cr3bp_correction_reference import correct, cr3bp_field, propagate_with_stm

MU = 0.012150585609624
TOL = 1e-12
MIRROR = np.diag([1.0, -1.0, 1.0, -1.0, 1.0, -1.0])  # (x, y, z, vx, vy, vz, t) -> (x, −y, z, −vx, vy, −vz, −t)


@pytest.fixture(scope="module")
def orbit():
    """x0 on the x axis, period T, and scipy's monodromy with its real eigenpairs (λ_u, v_u), (λ_s, v_s)."""
    x0, half, _ = correct(MU, [0.8234, 0, 0, 0, 0.1263, 0], 1.35, constraints=[1, 3], targets=[0, 0], free=[4, 6])
    period = 2 * half
    _, monodromy = propagate_with_stm(MU, x0, period)
    values, vectors = np.linalg.eig(monodromy)
    real = np.abs(values.imag) < 1e-9
    u, s = np.argmax(np.where(real, np.abs(values), 0)), np.argmin(np.where(real, np.abs(values), np.inf))
    unit = lambda v: v.real / np.linalg.norm(v.real)  # noqa: E731
    return dict(x0=x0.tolist(), period=period, lambda_u=values[u].real, v_u=unit(vectors[:, u]),
                lambda_s=values[s].real, v_s=unit(vectors[:, s]))


def seeds(orbit, kind, branch=1.0, epsilon=1e-6, n_points=5, **kw):
    return manifold_seeds_py(MU, orbit["x0"], orbit["period"], kind, branch, epsilon, n_points, TOL, TOL, **kw)


def same_direction(a, b):
    """Distance between two unit vectors up to their sign."""
    a, b = np.asarray(a), np.asarray(b)
    return min(np.linalg.norm(a - b), np.linalg.norm(a + b))


def scipy_flow(state, t_end):
    sol = solve_ivp(lambda t, s: cr3bp_field(MU, s), (0.0, t_end), state, method="DOP853", rtol=1e-13, atol=1e-13)
    return sol.y[:, -1]


def test_eigvec0_against_scipy_monodromy(orbit):
    assert orbit["lambda_u"] > 1000 and orbit["lambda_s"] == pytest.approx(1 / orbit["lambda_u"], rel=1e-6)
    unstable, stable = seeds(orbit, "unstable")["eigvec0"], seeds(orbit, "stable")["eigvec0"]
    assert np.linalg.norm(unstable) == pytest.approx(1.0, abs=1e-15)
    assert np.linalg.norm(stable) == pytest.approx(1.0, abs=1e-15)
    assert same_direction(unstable, orbit["v_u"]) < 1e-7
    assert same_direction(stable, orbit["v_s"]) < 1e-7
    # At an x-axis crossing time reversal maps the unstable direction onto the stable one.
    assert same_direction(MIRROR @ np.array(unstable), stable) < 1e-8


def test_seed_offsets_and_branches(orbit):
    plus, minus = seeds(orbit, "unstable", 1.0, 1e-6), seeds(orbit, "unstable", -1.0, 1e-6)
    assert list(plus) == ["seeds", "phase_states", "eigvec0"]
    assert plus["phase_states"] == minus["phase_states"] and plus["eigvec0"] == minus["eigvec0"]
    assert plus["phase_states"][0] == orbit["x0"]
    phases = np.array(plus["phase_states"])
    for i, state in enumerate(phases[1:], start=1):
        assert state == pytest.approx(scipy_flow(orbit["x0"], i / 5 * orbit["period"]), abs=1e-9)
    d_plus, d_minus = np.array(plus["seeds"]) - phases, np.array(minus["seeds"]) - phases
    assert np.linalg.norm(d_plus[:, :3], axis=1) == pytest.approx(np.full(5, 1e-6), rel=1e-9)
    assert d_minus == pytest.approx(-d_plus, rel=1e-9, abs=1e-22)
    # Phase 0 is displaced along eigvec0 itself, its position part scaled to epsilon.
    v = np.array(plus["eigvec0"])
    assert d_plus[0] == pytest.approx(v / np.linalg.norm(v[:3]) * 1e-6, rel=1e-9, abs=1e-22)


@pytest.mark.parametrize("kind, direction", [("unstable", 1.0), ("stable", -1.0)])
def test_seeds_leave_the_orbit_at_the_eigenvalue_rate(orbit, kind, direction):
    """Over one period (backward for the stable manifold) the offset grows by λ_u = 1/λ_s, at every
    phase: the STM carries the eigenvector round the orbit."""
    epsilon = 1e-8
    result = seeds(orbit, kind, 1.0, epsilon, n_points=4)
    growth = orbit["lambda_u"] if kind == "unstable" else 1.0 / orbit["lambda_s"]
    for i in (0, 1, 3):
        seed_end = scipy_flow(result["seeds"][i], direction * orbit["period"])
        orbit_end = scipy_flow(result["phase_states"][i], direction * orbit["period"])
        distance = np.linalg.norm(seed_end[:3] - orbit_end[:3])
        assert distance == pytest.approx(growth * epsilon, rel=0.01), i


def test_single_phase(orbit):
    result = seeds(orbit, "unstable", -1.0, 1e-5, n_points=1)
    v = np.array(result["eigvec0"])
    assert result["phase_states"] == [orbit["x0"]]
    expected = np.array(orbit["x0"]) + (v / np.linalg.norm(v[:3])) * -1e-5
    assert result["seeds"][0] == pytest.approx(expected, rel=1e-15, abs=1e-20)


LIMIT = 10_000_000


@pytest.mark.parametrize("changes, message", [
    (dict(initial_state=[0.8] * 5, kind="x"), "initial_state 须含 6 个分量，得到 5"),
    (dict(kind="Stable", n_points=0), "kind 必须为 'stable' 或 'unstable'，当前为 \"Stable\""),
    (dict(kind=" stable"), "kind 必须为 'stable' 或 'unstable'，当前为 \" stable\""),
    (dict(kind="", period=-1.0), "kind 必须为 'stable' 或 'unstable'，当前为 \"\""),
    (dict(n_points=LIMIT + 1, period=-1.0), f"n_points too large: {LIMIT + 1}, limit {LIMIT}"),
    (dict(n_points=2**64 - 1), f"n_points too large: {2**64 - 1}, limit {LIMIT}"),
    (dict(n_points=0, period=-1.0), "n_points 必须大于等于 1，当前为 0"),
    (dict(period=-1.0, epsilon=0.0), "period 必须为正，当前为 -1"),
    (dict(period=-0.0), "period 必须为正，当前为 -0"),
    (dict(epsilon=0.0, branch_sign=2.0), "epsilon 必须为正数，当前为 0"),
    (dict(branch_sign=0.999999), "branch_sign 必须为 ±1，当前为 0.999999"),
    (dict(branch_sign=math.nextafter(1.0, 2.0)), "branch_sign 必须为 ±1，当前为 1.0000000000000002"),
    (dict(max_step=-1.0), "流形相位扫掠 STM 传播失败: max_step must not be negative, got -1"),
    # Not a period of the orbit: over 1e-7 the STM is within 1e-6 of the identity.
    (dict(period=1e-7), "单值矩阵无 |λ|>1 的实特征值，不稳定流形不存在"),
])
def test_seed_refusals(orbit, changes, message):
    args = dict(mu=MU, initial_state=orbit["x0"], period=orbit["period"], kind="unstable", branch_sign=1.0,
                epsilon=1e-6, n_points=3, rtol=TOL, atol=TOL)
    args.update(changes)
    with pytest.raises(ValueError) as info:
        manifold_seeds_py(**args)
    assert str(info.value) == message


# ---- arcs ----

def flat(states):
    return [c for s in states for c in s]


def test_arcs_equal_the_restricted_propagator_and_scipy(orbit):
    for kind, sign in (("unstable", 1.0), ("stable", -1.0)):
        start = seeds(orbit, kind, 1.0, 1e-6, n_points=3)["seeds"]
        result = manifold_propagate_py(MU, flat(start), kind, -1.5, 0.01, TOL, TOL)
        assert list(result) == ["arcs", "seed_indices", "n_failures"]
        assert result["seed_indices"] == [0, 1, 2] and result["n_failures"] == 0
        n = math.ceil(1.5 / 0.01) + 1
        times = [(k / (n - 1)) * (sign * 1.5) + 0.0 for k in range(n)]
        for seed, arc in zip(start, result["arcs"]):
            assert list(arc) == ["times", "states"]
            assert arc["times"] == times and arc["states"][0] == seed
            alone = propagate_cr3bp_py(MU, (0.0, sign * 1.5), times, seed, TOL, TOL)
            assert arc["states"] == alone["states"]
            sol = solve_ivp(lambda t, s: cr3bp_field(MU, s), (0.0, sign * 1.5), seed, method="DOP853", t_eval=times,
                            rtol=1e-13, atol=1e-13)
            assert np.max(np.abs(np.array(arc["states"]) - sol.y.T)) < 1e-9


@pytest.mark.parametrize("kind, t_span, sample_dt, times", [
    ("unstable", 1.0, 0.3, [0.0, 0.25, 0.5, 0.75, 1.0]),
    ("unstable", 0.3, 0.1, [0.0, 0.1, 0.2, 0.3]),  # 0.3/0.1 is just below 3: four samples
    ("unstable", -2.0, 5.0, [0.0, 2.0]),
    ("stable", 2.0, 2.0, [0.0, -2.0]),
    ("stable", 0.5, math.nan, [0.0, -0.5]),
])
def test_sample_grid(orbit, kind, t_span, sample_dt, times):
    result = manifold_propagate_py(MU, orbit["x0"], kind, t_span, sample_dt, TOL, TOL)
    assert result["arcs"][0]["times"] == pytest.approx(times, abs=1e-16)
    assert result["arcs"][0]["times"][-1] == times[-1]


def test_failing_seed_leaves_a_gap(orbit):
    earth = [-MU + 1e-9, 0.0, 0.0, 0.0, 0.0, 0.0]  # falls into the Earth: the step size collapses
    good = orbit["x0"]
    result = manifold_propagate_py(MU, good + earth + good + earth, "unstable", 0.5, 0.1, TOL, TOL)
    assert result["seed_indices"] == [0, 2] and result["n_failures"] == 2
    assert result["arcs"][0] == result["arcs"][1]
    assert result["arcs"][0] == manifold_propagate_py(MU, good, "unstable", 0.5, 0.1, TOL, TOL)["arcs"][0]


def test_serial_equals_parallel(orbit, monkeypatch):
    start = flat(seeds(orbit, "unstable", 1.0, 1e-6, n_points=12)["seeds"]) + [-MU + 1e-9, 0, 0, 0, 0, 0]
    run = lambda **kw: manifold_propagate_py(MU, start, "unstable", 2.0, 0.05, TOL, TOL, **kw)  # noqa: E731
    serial = run(parallel=False, n_workers=8)
    assert serial["n_failures"] == 1 and len(serial["arcs"]) == 12
    for kw in (dict(parallel=True), dict(n_workers=4), dict(parallel=True, n_workers=0), dict(n_workers=1)):
        assert run(**kw) == serial
    monkeypatch.setenv("ORVIK_MANIFOLD_PARALLEL", "1")
    assert run() == serial


def test_empty_seeds():
    assert manifold_propagate_py(MU, [], "stable", 1.0, 0.1, TOL, TOL) == {"arcs": [], "seed_indices": [],
                                                                            "n_failures": 0}


@pytest.mark.parametrize("changes, message", [
    (dict(seeds=[0.0] * 7, sample_dt=-1.0), "seeds 展平长度必须是 6 的倍数"),
    (dict(sample_dt=0.0, t_span=0.0), "sample_dt 必须为正，当前为 0"),
    (dict(sample_dt=-0.0), "sample_dt 必须为正，当前为 -0"),
    (dict(t_span=-0.0, kind="x"), "t_span 必须非零，当前为 -0"),
    (dict(kind="UNSTABLE", t_span=math.inf), "kind 必须为 'stable' 或 'unstable'，当前为 \"UNSTABLE\""),
    (dict(t_span=math.inf), f"manifold sample grid too large: {2**64 - 1} samples, limit {LIMIT}"),
    (dict(seeds=[0.0] * 60, t_span=1.0, sample_dt=1e-6), f"manifold sample grid too large: 10000010 samples, limit {LIMIT}"),
    (dict(seeds=[0.0] * 12, t_span=1e30, sample_dt=1e-300),
     f"manifold sample grid too large: {2**64 - 1} samples, limit {LIMIT}"),
])
def test_arc_refusals(changes, message):
    args = dict(mu=MU, seeds=[0.8, 0, 0, 0, 0.1, 0], kind="unstable", t_span=1.0, sample_dt=0.1, rtol=TOL, atol=TOL)
    args.update(changes)
    with pytest.raises(ValueError) as info:
        manifold_propagate_py(**args)
    assert str(info.value) == message
