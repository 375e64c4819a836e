"""Porkchop grids from Python: cells against a loop over the Lambert function, orbit endpoints
against explicit CR3BP propagations, serial and parallel modes, failures."""
import math

import pytest

from _integrators import lambert_izzo_py, porkchop_grid_py, porkchop_grid_states_py, propagate_cr3bp_py
from orvik.exceptions import PropagationFailure

MU = 0.012150585609624
CONTEXT = "CR3BP 轨道状态传播失败: "
MISSING_CONFIG = "含 orbit 终端时 mu_cr3bp、rtol、atol、max_step 均必填"
# A planar Lyapunov orbit about L1 and a distant retrograde orbit, each with its period.
LYAPUNOV = ([0.8234, 0.0, 0.0, 0.0, 0.1262316940396041, 0.0], 2.7429120843288004)
DRO = ([0.80, 0.0, 0.0, 0.0, 0.5263593142959969, 0.0], 3.3171257131934824)
PROP = dict(mu_cr3bp=MU, rtol=1e-11, atol=1e-11, max_step=0.5)
NO_PROP = dict(mu_cr3bp=None, rtol=None, atol=None, max_step=None)


def grid(t_dep, tof, dep, arr, prop=PROP, mu_central=1.0, long_way=False, revs=0, **kw):
    """dep and arr are (kind, state, t0, period)."""
    return porkchop_grid_py(t_dep, tof, *dep, *arr, prop["mu_cr3bp"], prop["rtol"], prop["atol"], prop["max_step"],
                            mu_central, long_way, revs, **kw)


def orbit(states_period, t0=0.0):
    return ("orbit", states_period[0], t0, states_period[1])


def fixed(state):
    return ("state", state, 0.0, 0.0)


def explicit_endpoint(state, t0, period, t):
    """The endpoint as documented: the phase within one period, sampled every 0.01 at most."""
    phase = math.fmod(t - t0, period)
    if phase < 0:
        phase += abs(period)
    if phase < 1e-14:
        return list(state)
    k = max(math.ceil(phase / 0.01), 1)
    dt = phase / k
    t_eval = [t0 + i * dt for i in range(k)] + [t0 + phase]
    out = propagate_cr3bp_py(PROP["mu_cr3bp"], (t0, t0 + phase), t_eval, state, PROP["rtol"], PROP["atol"],
                             PROP["max_step"])
    return out["states"][-1]


def cell(dep, arr, tof, mu, long_way, revs):
    """One cell through lambert_izzo_py, with the same norm expression."""
    try:
        s = lambert_izzo_py(dep[:3], arr[:3], tof, mu, long_way, revs)
    except ValueError:
        return math.nan, math.nan
    d = [a - b for a, b in zip(s["v0"], dep[3:])]
    e = [a - b for a, b in zip(arr[3:], s["vf"])]
    return math.sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]), math.sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2])


def same(a, b):
    """Equal bit for bit, NaN included."""
    return len(a) == len(b) and all(x == y or (math.isnan(x) and math.isnan(y)) for x, y in zip(a, b))


def states_grid():
    deps = [[0.9 + 0.01 * i, 0.05 * i, 0.01, 0.0, 0.3, 0.02 * i] for i in range(3)]
    tof = [0.0, 0.4, 2.5, 9.0]
    arrs = [[-0.3 + 0.1 * i, 0.7 - 0.05 * j, 0.1 * j, 0.2, -0.1 * i, 0.0] for i in range(3) for j in range(4)]
    return deps, arrs, tof


@pytest.mark.parametrize("long_way, revs", [(False, 0), (True, 0), (False, 1)])
@pytest.mark.parametrize("parallel", [False, True])
def test_states_grid_equals_a_loop_over_lambert(long_way, revs, parallel):
    deps, arrs, tof = states_grid()
    dv1, dv2 = porkchop_grid_states_py(sum(deps, []), sum(arrs, []), tof, 1.3, long_way, revs, parallel=parallel)
    expected = [cell(deps[k // 4], arrs[k], tof[k % 4], 1.3, long_way, revs) for k in range(12)]
    assert same(dv1, [e[0] for e in expected]) and same(dv2, [e[1] for e in expected])
    assert math.isnan(dv1[0]) and math.isnan(dv2[0])  # a time of flight of 0
    assert sum(math.isfinite(v) for v in dv1) >= 3


@pytest.mark.parametrize("parallel", [False, True])
def test_orbit_endpoints_equal_explicit_propagations(parallel):
    # Departure times before t0, beyond one period, and on a whole number of periods.
    t0 = 0.4
    dep_p, arr_p = LYAPUNOV[1], -DRO[1]
    t_dep = [t0 - 0.25, t0 + 0.025, t0 + 2 * dep_p, t0 + 1.3 * dep_p]
    tof = [0.7, 1.9, 3.2]
    dv1, dv2 = grid(t_dep, tof, ("orbit", LYAPUNOV[0], t0, dep_p), ("orbit", DRO[0], 0.0, arr_p), parallel=parallel)
    deps = [explicit_endpoint(LYAPUNOV[0], t0, dep_p, t) for t in t_dep]
    arrs = [explicit_endpoint(DRO[0], 0.0, arr_p, t + dt) for t in t_dep for dt in tof]
    ref1, ref2 = porkchop_grid_states_py(sum(deps, []), sum(arrs, []), tof, 1.0, False, 0)
    assert same(dv1, ref1) and same(dv2, ref2)
    assert deps[2] == LYAPUNOV[0]
    assert all(math.isfinite(v) for v in dv1 + dv2)


def test_modes_agree(monkeypatch):
    t_dep = [0.1 * i for i in range(7)]
    tof = [0.3 + 0.2 * j for j in range(5)]
    args = (t_dep, tof, orbit(LYAPUNOV), orbit(DRO))
    deps, arrs, st_tof = states_grid()
    st_args = (sum(deps, []), sum(arrs, []), st_tof, 1.0, False, 0)
    monkeypatch.delenv("ORVIK_PORKCHOP_PARALLEL", raising=False)
    runs = [(grid(*args, parallel=p), porkchop_grid_states_py(*st_args, parallel=p)) for p in (False, True, None)]
    monkeypatch.setenv("ORVIK_PORKCHOP_PARALLEL", "0")
    runs.append((grid(*args), porkchop_grid_states_py(*st_args)))
    for run in runs[1:]:
        for got, first in zip(run, runs[0]):
            assert same(got[0], first[0]) and same(got[1], first[1])


def test_fixed_states_need_no_config():
    dv1, dv2 = grid([0.0, 5.0, -3.0], [0.5, 1.0], fixed([1, 0, 0, 0, 1, 0]), fixed([0, 1.2, 0, -0.9, 0, 0]),
                    prop=NO_PROP)
    assert dv1[0:2] == dv1[2:4] == dv1[4:6] and dv2[0:2] == dv2[2:4] == dv2[4:6]
    assert all(math.isfinite(v) for v in dv1 + dv2)


def test_empty_axes():
    assert grid([], [1.0], orbit(LYAPUNOV), orbit(DRO)) == ([], [])
    assert grid([0.1, 0.2], [], orbit(LYAPUNOV), orbit(DRO)) == ([], [])
    assert porkchop_grid_states_py([], [], [1.0], 1.0, False, 0) == ([], [])
    assert porkchop_grid_states_py([0.0] * 12, [], [], 1.0, False, 0) == ([], [])
    # Without times of flight the departure states are still computed, and may fail.
    with pytest.raises(PropagationFailure):
        grid([0.3], [], orbit(LYAPUNOV), orbit(DRO), prop=dict(PROP, max_step=-1.0))


# ---- failures ----

STATE = [1.0, 0, 0, 0, 1, 0]


@pytest.mark.parametrize("dep, arr, prop, message", [
    (("state", STATE[:5], 0, 0), ("bogus", STATE[:4], 0, 0), NO_PROP, "终端状态长度必须为 6，得到 5"),
    (("Orbit", STATE, 0, 1), ("orbit", STATE[:4], 0, 1), NO_PROP, "终端类型必须是 'orbit' 或 'state'，得到 Orbit"),
    (("state", STATE, 0, 0), ("orbit", STATE + [0], 0, 1), NO_PROP, "终端状态长度必须为 6，得到 7"),
    (("state", STATE, 0, 0), ("", STATE, 0, 1), NO_PROP, "终端类型必须是 'orbit' 或 'state'，得到 "),
    (("orbit", STATE, 0, 1), ("state", STATE, 0, 0), dict(PROP, rtol=None), MISSING_CONFIG),
    (("state", STATE, 0, 0), ("orbit", STATE, 0, 1), dict(PROP, mu_cr3bp=None), MISSING_CONFIG),
])
def test_terminal_and_config_errors(dep, arr, prop, message):
    with pytest.raises(ValueError) as raised:
        grid([0.0], [1.0], dep, arr, prop=prop)
    assert str(raised.value) == message


@pytest.mark.parametrize("dep_len, arr_len, n_tof, message", [
    (13, 36, 3, "dep_states 长度必须为 6 的整数倍，得到 13"),
    (12, 30, 3, "arr_states 长度必须为 n*m*6 = 36，得到 30"),
    (0, 6, 1, "arr_states 长度必须为 n*m*6 = 0，得到 6"),
])
def test_states_length_errors(dep_len, arr_len, n_tof, message):
    with pytest.raises(ValueError) as raised:
        porkchop_grid_states_py([1.0] * dep_len, [1.0] * arr_len, [1.0] * n_tof, 1.0, False, 0)
    assert str(raised.value) == message


def test_grid_size_limit():
    with pytest.raises(ValueError) as raised:
        grid([0.0] * 4000, [1.0] * 2501, fixed(STATE), fixed(STATE), prop=NO_PROP)
    assert str(raised.value) == "porkchop grid too large: 10004000 cells, limit 10000000"


@pytest.mark.parametrize("parallel", [False, True])
def test_endpoint_failures_raise_propagation_failure(parallel):
    # A negative max_step fails every propagation; the first failing time in order is named.
    with pytest.raises(PropagationFailure) as raised:
        grid([0.0, 0.5, 0.7], [0.1, 0.2], fixed(STATE), orbit(DRO), prop=dict(PROP, max_step=-1.0),
             parallel=parallel)
    message = str(raised.value)
    assert message.startswith(CONTEXT + "porkchop 终端状态传播失败（t=0.1）：")


@pytest.mark.parametrize("period, t", [(0.0, 1.0), (math.nan, 1.0), (1.0, math.nan), (1.0, math.inf)])
def test_undefined_phase_is_an_endpoint_failure(period, t):
    with pytest.raises(PropagationFailure) as raised:
        grid([t], [1.0], ("orbit", STATE, 0.0, period), fixed(STATE))
    assert str(raised.value).startswith(CONTEXT + "porkchop 终端状态传播失败（t=")


def test_endpoint_sample_limit():
    # A period of 1e12 would ask for about 5e13 output times at half a period.
    with pytest.raises(PropagationFailure) as raised:
        grid([5e11], [1.0], ("orbit", STATE, 0.0, 1e12), fixed(STATE))
    samples = math.ceil(5e11 / 0.01) + 1
    assert str(raised.value) == (CONTEXT + "porkchop 终端状态传播失败（t=500000000000）："
                                 f"output grid of {samples} samples exceeds the limit 10000000")
