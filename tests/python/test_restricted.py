"""CR3BP and BCR4BP propagation from Python, against scipy with an independent numpy model."""
import math
import threading

import numpy as np
import pytest
from scipy.integrate import solve_ivp

from _integrators import (propagate_bcr4bp_py, propagate_bcr4bp_stm_py, propagate_cr3bp_py,
                          propagate_cr3bp_stm_py)
from conftest import run_python

MU = 0.012150585609624
SUN = dict(mu_sun=328900.5614, sun_distance=388.81114, sun_angular_rate=-0.9251959, sun_phase0=0.3)
START = [0.82, 0.0, 0.03, 0.0, 0.16, 0.0]


def cr3bp(mu):
    def f(t, s):
        x, y, z, vx, vy, vz = s
        r1 = math.sqrt((x + mu) ** 2 + y * y + z * z)
        r2 = math.sqrt((x - 1 + mu) ** 2 + y * y + z * z)
        ax = 2 * vy + x - (1 - mu) * (x + mu) / r1**3 - mu * (x - 1 + mu) / r2**3
        ay = -2 * vx + y - (1 - mu) * y / r1**3 - mu * y / r2**3
        az = -(1 - mu) * z / r1**3 - mu * z / r2**3
        return [vx, vy, vz, ax, ay, az]
    return f


def bcr4bp(mu, mu_sun, sun_distance, sun_angular_rate, sun_phase0):
    base = cr3bp(mu)

    def f(t, s):
        d = base(t, s)
        th = sun_phase0 + sun_angular_rate * t
        xs, ys = sun_distance * math.cos(th), sun_distance * math.sin(th)
        rs = math.sqrt((s[0] - xs) ** 2 + (s[1] - ys) ** 2 + s[2] ** 2)
        d[3] += -mu_sun * (s[0] - xs) / rs**3 - mu_sun * xs / sun_distance**3
        d[4] += -mu_sun * (s[1] - ys) / rs**3 - mu_sun * ys / sun_distance**3
        d[5] += -mu_sun * s[2] / rs**3
        return d
    return f


def reference(f, t_eval, y0=START):
    return solve_ivp(f, (t_eval[0], t_eval[-1]), y0, method="DOP853", t_eval=t_eval, rtol=1e-13, atol=1e-13).y.T


def test_cr3bp_against_scipy():
    t_eval = np.linspace(0.0, 3.0, 7).tolist()
    result = propagate_cr3bp_py(MU, (0.0, 3.0), t_eval, START, 1e-12, 1e-12)
    assert list(result) == ["time", "states", "n_steps", "n_rejected"]
    assert result["time"] == t_eval and result["n_steps"] >= result["n_rejected"] >= 0
    assert np.max(np.abs(np.array(result["states"]) - reference(cr3bp(MU), t_eval))) < 1e-9


def test_bcr4bp_against_scipy_and_reduces_to_cr3bp():
    t_eval = np.linspace(0.0, 2.0, 5).tolist()
    result = propagate_bcr4bp_py(MU, *SUN.values(), (0.0, 2.0), t_eval, START, 1e-12, 1e-12)
    assert np.max(np.abs(np.array(result["states"]) - reference(bcr4bp(MU, *SUN.values()), t_eval))) < 1e-9
    no_sun = propagate_bcr4bp_py(MU, 0.0, 388.8, 1.0, 0.0, (0.0, 2.0), t_eval, START, 1e-12, 1e-12)
    assert no_sun == propagate_cr3bp_py(MU, (0.0, 2.0), t_eval, START, 1e-12, 1e-12)


def test_mu_zero_is_a_rotating_kepler_circle():
    # A unit circular orbit at rest in the inertial frame looks, in the frame rotating at rate 1, like a
    # point at rest; start the body on the inertial circle of radius 2, whose rate is 2^-1.5.
    r, w = 2.0, 2.0 ** -1.5
    t_eval = [0.0, 5.0, 10.0]
    result = propagate_cr3bp_py(0.0, (0.0, 10.0), t_eval, [r, 0, 0, 0, r * (w - 1), 0], 1e-13, 1e-13)
    for t, s in zip(t_eval, result["states"]):
        angle = (w - 1) * t
        assert s[:2] == pytest.approx([r * math.cos(angle), r * math.sin(angle)], abs=1e-9)


@pytest.mark.parametrize("propagate, extra", [(propagate_cr3bp_stm_py, ()), (propagate_bcr4bp_stm_py, tuple(SUN.values()))])
def test_stm_against_central_differences(propagate, extra):
    t1 = 1.5
    result = propagate(MU, *extra, (0.0, t1), [t1], START, 1e-13, 1e-13)
    assert list(result) == ["states", "stm", "time", "n_steps", "n_rejected"]
    phi = np.array(result["stm"][0]).reshape(6, 6)
    plain = propagate_cr3bp_py if not extra else propagate_bcr4bp_py
    eps = 1e-6
    for j in range(6):
        plus, minus = list(START), list(START)
        plus[j] += eps
        minus[j] -= eps
        column = (np.array(plain(MU, *extra, (0.0, t1), [t1], plus, 1e-13, 1e-13)["states"][0])
                  - np.array(plain(MU, *extra, (0.0, t1), [t1], minus, 1e-13, 1e-13)["states"][0])) / (2 * eps)
        assert column == pytest.approx(phi[:, j], rel=1e-6, abs=1e-6)
    # The 42-state run carries exactly the 6-state trajectory.
    assert result["states"] == plain(MU, *extra, (0.0, t1), [t1], START, 1e-13, 1e-13)["states"]


def test_shifted_start_time_equals_shifted_sun_phase():
    params = dict(SUN)
    shifted = propagate_bcr4bp_py(MU, *params.values(), (5.0, 6.0), [6.0], START, 1e-12, 1e-12)
    params["sun_phase0"] += params["sun_angular_rate"] * 5.0
    from_zero = propagate_bcr4bp_py(MU, *params.values(), (0.0, 1.0), [1.0], START, 1e-12, 1e-12)
    assert shifted["states"][0] == pytest.approx(from_zero["states"][0], abs=1e-12)


def test_threads_give_the_serial_results():
    t_eval = np.linspace(0.0, 4.0, 50).tolist()
    starts = [[0.8 + 0.01 * k, 0, 0.02, 0, 0.15 + 0.005 * k, 0] for k in range(8)]
    serial = [propagate_cr3bp_stm_py(MU, (0.0, 4.0), t_eval, s, 1e-12, 1e-12) for s in starts]
    parallel = [None] * 8

    def run(k):
        for _ in range(3):
            parallel[k] = propagate_cr3bp_stm_py(MU, (0.0, 4.0), t_eval, starts[k], 1e-12, 1e-12)
    threads = [threading.Thread(target=run, args=(k,)) for k in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert parallel == serial


@pytest.mark.parametrize("kwargs, message", [
    (dict(initial_state=[0.0] * 5), "initial_state must have length 6, got 5"),
    (dict(initial_state=[0.0] * 7, t_eval=[]), "initial_state must have length 6, got 7"),
    (dict(t_eval=[]), "t_eval must not be empty"),
    (dict(max_step=-0.5), "max_step must not be negative, got -0.5"),
    # A rtol that no step error can meet.
    (dict(rtol=math.nan), "rtol must be positive, got NaN"),
    (dict(rtol=0.0), "rtol must be positive, got 0"),
    (dict(rtol=-1e-10), "rtol must be positive, got -0.0000000001"),
    (dict(t_eval=[0.0, 1.0, 0.5]), "t_eval must be monotonic in the direction of t_span"),
    (dict(t_span=(1.0, 0.0), t_eval=[0.0, 0.5]), "t_eval must be monotonic in the direction of t_span"),
])
@pytest.mark.parametrize("propagate", ["cr3bp", "cr3bp_stm", "bcr4bp", "bcr4bp_stm"])
def test_validation(propagate, kwargs, message):
    arguments = dict(t_span=(0.0, 1.0), t_eval=[0.0, 1.0], initial_state=START, rtol=1e-10, atol=1e-10)
    arguments.update(kwargs)
    function = {"cr3bp": propagate_cr3bp_py, "cr3bp_stm": propagate_cr3bp_stm_py, "bcr4bp": propagate_bcr4bp_py,
                "bcr4bp_stm": propagate_bcr4bp_stm_py}[propagate]
    extra = SUN if propagate.startswith("bcr4bp") else {}
    with pytest.raises(ValueError) as caught:
        function(mu=MU, **extra, **arguments)
    assert caught.value.args[0] == message


def test_points_closer_than_the_loop_tolerance_stay_allowed():
    result = propagate_cr3bp_py(MU, (0.0, 1.0), [0.0, 0.5, 0.5 - 1e-10, 1.0], START, 1e-10, 1e-10)
    assert len(result["states"]) == 4


@pytest.mark.parametrize("propagate, extra, context", [
    (propagate_cr3bp_py, (), "CR3BP propagation failed"),
    (propagate_cr3bp_stm_py, (), "CR3BP STM propagation failed"),
    (propagate_bcr4bp_py, tuple(SUN.values()), "BCR4BP propagation failed"),
    (propagate_bcr4bp_stm_py, tuple(SUN.values()), "BCR4BP STM propagation failed"),
])
def test_failures_become_propagation_failure(propagate, extra, context):
    from orvik.exceptions import PropagationFailure
    with pytest.raises(PropagationFailure) as caught:
        propagate(MU, *extra, (0.0, 1.0), [0.0, 1.0], START, 1e-10, 1e-10, max_step=0.0)
    assert caught.value.args[0] == f"{context}: step size collapsed below minimum after 1 steps"
    with pytest.raises(PropagationFailure) as caught:
        propagate(MU, *extra, (0.0, 1.0), [0.0, 1.0], START, 1e-10, 1e-10, max_steps=0)
    assert caught.value.args[0] == f"{context}: output length mismatch: got 1 time points, expected 2"


def test_runs_that_cannot_advance_end_under_any_step_budget():
    # Each case used to spend its whole step budget without moving, with the interpreter lock
    # released: with max_steps near 2^64 it never ended. Run in a fresh interpreter so that a
    # regression fails on the time limit instead of hanging the suite.
    done = run_python("""
import math
import _integrators as m
from orvik.exceptions import PropagationFailure
MU, START, BUDGET = 0.012150585609624, [0.82, 0.0, 0.03, 0.0, 0.16, 0.0], 2**64 - 1
SUN = (MU, 328900.5614, 388.81114, -0.9251959, 0.3)
calls = {
    "cr3bp": lambda *a: m.propagate_cr3bp_py(MU, *a, 1e-10, 0.0, max_steps=BUDGET),
    "cr3bp_stm": lambda *a: m.propagate_cr3bp_stm_py(MU, *a, 1e-10, 0.0, max_steps=BUDGET),
    "bcr4bp": lambda *a: m.propagate_bcr4bp_py(*SUN, *a, 1e-10, 0.0, max_steps=BUDGET),
    "bcr4bp_stm": lambda *a: m.propagate_bcr4bp_stm_py(*SUN, *a, 1e-10, 0.0, max_steps=BUDGET),
    "cr3bp_megno": lambda *a: m.propagate_cr3bp_megno_py(MU, *a, 1e-10, 0.0, max_steps=BUDGET),
    "bcr4bp_megno": lambda *a: m.propagate_bcr4bp_megno_py(*SUN, *a, 1e-10, 0.0, max_steps=BUDGET),
}
cases = {
    "equal t_span, a later point": ((0.0, 0.0), [0.0, 1.0], START),
    "NaN state": ((0.0, 1.0), [0.0, 1.0], [math.nan] + START[1:]),
    "first point behind t0": ((0.0, 1.0), [-0.5, 1.0], START),
    "a point behind t0 reached": ((0.0, 1.0), [-1e-3, 1.0], START),
}
for name, call in calls.items():
    for case, args in cases.items():
        try:
            call(*args)
            print(name, case, "returned")
        except PropagationFailure as e:
            print(name, case, str(e).split(": ", 1)[1])
""")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 24
    expected = {"equal t_span, a later point": "got 1 time points, expected 2",
                "NaN state": "got 1 time points, expected 2", "first point behind t0": "got 0 time points, expected 2",
                "a point behind t0 reached": "got 1 time points, expected 2"}
    for line in lines:
        case = next(c for c in expected if c in line)
        assert line.endswith("output length mismatch: " + expected[case]), line
