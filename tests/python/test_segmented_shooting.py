"""segmented_shooting_correct_py: Kepler patch points over whole revolutions, the stitched result and
its counters, verbose lines, serial and parallel runs, and the refusals. (The ephemeris-model run
is with the multiple-shooting tests.)"""
import numpy as np
import pytest
from scipy.integrate import solve_ivp

import _integrators as native
from test_multiple_shooting import KEPLER, MU, X0, kepler, two_body

A = 8000.0
PERIOD = 2 * np.pi * np.sqrt(A ** 3 / MU)
PER_REV = 4
# Two revolutions and a half: nodes past the last whole revolution are dropped.
DTS = [float(t) for t in np.arange(11) * PERIOD / PER_REV]
EXACT = [kepler(X0, t).tolist() for t in DTS]


def perturbed(seed=2):
    rng = np.random.default_rng(seed)
    states = np.array(EXACT)
    states[:, :3] += rng.normal(0.0, 0.5, (len(DTS), 3))
    return states.tolist()


def segmented(states=None, times=DTS, forces=KEPLER, **kwargs):
    kwargs.setdefault("per_rev", PER_REV)
    kwargs.setdefault("revs_per_group", 1)
    return native.segmented_shooting_correct_py(forces, "EARTH", list(times), perturbed() if states is None else states,
                                                **kwargs)


def fields(result):
    return (result.t_patch, result.state_patch, result.status, result.cause, result.message, result.stage_residuals,
            result.total_iterations, result.max_residual, result.n_segments)


def test_groups_merge_into_one_continuous_trajectory():
    result = segmented(var_time=True)
    assert (result.status, result.cause, result.message) == ("converged", "none", "多重打靶收敛")
    assert result.n_segments == 2 and len(result.stage_residuals) == 3
    assert result.max_residual == max(result.stage_residuals) < 1e-8
    assert len(result.t_patch) == len(result.state_patch) == 9
    t, x = result.t_patch, result.state_patch
    for i in range(8):
        end = solve_ivp(two_body, (t[i], t[i + 1]), x[i], method="DOP853", rtol=1e-13, atol=1e-12).y[:, -1]
        np.testing.assert_allclose(end[:3], x[i + 1][:3], rtol=0, atol=1e-6)


@pytest.mark.parametrize("n, n_segments", [(7, 2), (10, 3)])
def test_one_node_per_revolution_leaves_no_one_node_group(n, n_segments):
    # Groups 0-3, 3-6 (and 6-9): the last node already ends a group, so none starts there.
    result = segmented(states=perturbed()[:n], times=DTS[:n], per_rev=1, revs_per_group=3)
    assert (result.status, result.cause, result.message) == ("converged", "none", "多重打靶收敛")
    assert result.n_segments == n_segments
    assert result.max_residual == max(result.stage_residuals) < 1e-8
    assert result.t_patch == DTS[:n] and len(result.state_patch) == n
    t, x = result.t_patch, result.state_patch
    for i in range(n - 1):
        end = solve_ivp(two_body, (t[i], t[i + 1]), x[i], method="DOP853", rtol=1e-13, atol=1e-12).y[:, -1]
        np.testing.assert_allclose(end[:3], x[i + 1][:3], rtol=0, atol=1e-6)


def test_serial_and_parallel_agree_and_method_defaults_to_pd78(monkeypatch):
    monkeypatch.setenv("ORVIK_MS_PARALLEL", "0")
    serial = fields(segmented())
    monkeypatch.delenv("ORVIK_MS_PARALLEL")
    assert fields(segmented()) == serial
    assert fields(segmented(method=native.RkMethod.PD78)) == serial
    assert fields(segmented(method=native.RkMethod.PD45)) != serial


def test_verbose_lines_in_serial_mode(capfd, monkeypatch):
    monkeypatch.setenv("ORVIK_MS_PARALLEL", "0")
    result = segmented(verbose=True)
    lines = capfd.readouterr().err.splitlines()
    progress = [line for line in lines if line.startswith("Iteration ")]
    assert len(progress) == result.total_iterations
    assert [line for line in lines if not line.startswith("Iteration ")] == [
        "分段打靶拼接：2 段，每段 1 圈（4 节点/圈）", "  修正段 1/2: 5 点", "  修正段 2/2: 5 点",
        "合并阶段 1: 2 段 -> 1 段", "  合并层 1 段 1: 9 节点"]
    assert lines[1] == "  修正段 1/2: 5 点" and lines[2] == "Iteration 1: max_residual = " + lines[2].split("= ")[1]


def test_soft_stops_return_results():
    none = segmented(max_iter_per_segment=0)
    inf = float("inf")
    assert fields(none)[2:] == ("max_iterations", "max_iterations_reached", "分段打靶段 1 未收敛（残差 inf）",
                                [inf, inf], 0, inf, 2)
    assert none.state_patch == perturbed()[:9] and none.t_patch == DTS[:9]
    few = segmented(max_iter_per_segment=2)
    assert few.status == "max_iterations" and few.total_iterations == 4
    worst = max(few.stage_residuals)
    assert few.message == "分段打靶段 1 未收敛（残差 %.3f）" % worst


@pytest.mark.parametrize("kwargs, error, message", [
    ({"forces": []}, ValueError, "forces must not be empty"),
    ({"forces": [], "per_rev": "x"}, TypeError, "argument 'per_rev': "),
    ({"forces": "point_mass"}, TypeError, "argument 'forces': "),
    ({"times": "0123"}, TypeError, "argument 't_patch': "),
    ({"method": 0}, TypeError, "argument 'method': "),
    ({"revs_per_group": -1}, OverflowError, None),
    ({"states": [[1.0] * 7] * 11}, ValueError, "state must have 6 elements"),
    ({"times": [0.0], "states": EXACT[:1], "per_rev": 0}, RuntimeError, "need at least 2 patch points"),
    ({"per_rev": 0}, RuntimeError, "per_rev must be > 0"),
    ({"revs_per_group": 0}, RuntimeError, "revs_per_group must be > 0"),
    ({"states": EXACT[:8]}, RuntimeError, "state_patch length 8 != t_patch length 11"),
    ({"rtol": float("nan")}, RuntimeError, "rtol must be positive"),
    ({"rtol": float("inf")}, RuntimeError, "rtol must be finite"),
    ({"tolerance": float("nan")}, RuntimeError, "tolerance must not be NaN"),
    # fewer points than one revolution: nothing could be corrected
    ({"times": DTS[:3], "states": EXACT[:3]}, ValueError, "need at least per_rev = 4 patch points for one revolution, got 3"),
    ({"per_rev": 12, "times": DTS, "states": EXACT}, ValueError,
     "need at least per_rev = 12 patch points for one revolution, got 11"),
    ({"per_rev": 1, "var_time": True, "times": list(range(285715)), "states": EXACT[:1] * 285715}, ValueError,
     "multiple shooting system too large: 2000005 unknowns, limit 2000000"),
])
def test_refusals(kwargs, error, message):
    with pytest.raises(error) as info:
        segmented(**kwargs)
    if message is not None:
        assert str(info.value).startswith(message)
        if not message.endswith(": "):
            assert str(info.value) == message


def test_rows_past_the_last_grouped_node_are_not_needed():
    assert segmented(states=perturbed()[:9]).status == "converged"
