"""propagate_with_state_py and propagate_with_stm_py: two-body runs against Kepler's solution in 40
digits (states, STMs by central differences, backward runs), accuracy that follows rtol and atol,
DE440 runs against scipy DOP853 on spiceypy positions, output times, and refusals."""
import math

import numpy as np
import pytest

import _integrators as native
from conftest import run_python
from test_propagation_stm import GM, KEPLER_X0, MU, de440, kepler_mp, kepler_stm  # noqa: F401  (fixtures)

NAN, INF = float("nan"), float("inf")


def run(t_eval, y0=KEPLER_X0, bodies=["EARTH"], origin="EARTH", gm=[MU], t_span=None, rtol=1e-12, atol=1e-12,
        stm=False, **kwargs):
    t_span = t_span or (t_eval[0], t_eval[-1])
    propagate = native.propagate_with_stm_py if stm else native.propagate_with_state_py
    return propagate(bodies, origin, gm, t_span, t_eval, y0, rtol, atol, **kwargs)


def kepler(x0, t):
    import mpmath
    with mpmath.workdps(40):
        return [float(v) for v in kepler_mp([mpmath.mpf(x) for x in x0], t)]


@pytest.mark.parametrize("stm", [False, True])
def test_kepler_states_stm_and_backward_run(kepler_stm, stm):
    end, phi = kepler_stm
    result = run([0.0, 10000.0], stm=stm)
    assert list(result) == (["states", "stm", "time"] if stm else ["states", "time"])
    assert result["time"] == [0.0, 10000.0] and result["states"][0] == KEPLER_X0
    np.testing.assert_allclose(result["states"][-1], end, rtol=0, atol=1e-6)
    if stm:
        assert result["stm"][0] == list(np.eye(6).ravel())
        np.testing.assert_allclose(np.reshape(result["stm"][-1], (6, 6)), phi, rtol=0,
                                   atol=1e-6 * np.abs(phi).max())
    back = run([10000.0, 5000.0, 0.0], y0=result["states"][-1], stm=stm)
    np.testing.assert_allclose(back["states"][-1], KEPLER_X0, rtol=0, atol=1e-6)
    np.testing.assert_allclose(back["states"][1], kepler(KEPLER_X0, 5000.0), rtol=0, atol=1e-6)


# Ten periods of a 7000 km circular LEO: the steps are accepted on the scaled error, so the end state
# follows the tolerances. atol = 0 on a planar orbit leaves z and vz with a zero scale.
@pytest.mark.parametrize("rtol, atol, tolerance", [(1e-10, 1e-10, 1e-3), (1e-6, 1e-6, 50.0), (1e-11, 0.0, 1e-3)])
def test_leo_accuracy_follows_the_tolerances(rtol, atol, tolerance):
    v = math.sqrt(MU / 7000.0)
    x0 = [7000.0, 0.0, 0.0, 0.0, v, 0.0]
    span = 10 * 2 * math.pi * math.sqrt(7000.0 ** 3 / MU)
    end = run([0.0, span], x0, rtol=rtol, atol=atol)["states"][-1]
    error = np.linalg.norm(np.array(end[:3]) - [7000.0, 0.0, 0.0])
    assert error < tolerance
    if rtol == 1e-6:
        assert error > 1e-3  # a looser tolerance really is less accurate
    if atol == 0.0:
        assert end[2] == 0.0 and end[5] == 0.0


def test_outputs_in_any_order_and_at_t0_alone():
    result = run([0.0, 3000.0, 1000.0], t_span=(0.0, 3000.0))
    for t, state in zip(result["time"], result["states"]):
        np.testing.assert_allclose(state, kepler(KEPLER_X0, t), rtol=0, atol=1e-6)
    alone = run([0.0], t_span=(0.0, 100.0), stm=True, max_steps=0)
    assert alone == {"states": [KEPLER_X0], "stm": [list(np.eye(6).ravel())], "time": [0.0]}


def test_a_third_body_without_kernels_fails_at_the_start():
    # In a fresh interpreter: no kernel is loaded there.
    code = f"""
import _integrators as native
for propagate in (native.propagate_with_state_py, native.propagate_with_stm_py):
    try:
        propagate(["EARTH", "MOON"], "EARTH", [{MU}, 4902.8], (0.5, 100.0), [0.5, 100.0], {KEPLER_X0}, 1e-12, 1e-12)
    except RuntimeError as error:
        print(error)
"""
    lines = run_python(code).stdout.splitlines()
    assert len(lines) == 2
    assert lines[0].startswith('propagation failed: SPICE query failed for MOON: Error { short_message: "')
    assert lines[1].startswith("STM propagation failed: initial RHS evaluation failed at t=0.5: SPICE query failed "
                               'for MOON: Error { short_message: "')


TRUNCATED = "propagation truncated: got {} of {} time points (t_span=({}, {})); likely cause: SPICE kernels not " \
            "loaded or step size collapsed"


@pytest.mark.parametrize("changes, error, message", [
    ({"y0": KEPLER_X0[:5]}, ValueError, "initial_state must have length 6, got 5"),
    ({"gm": []}, ValueError, "gm_values length (0) must match bodies length (1)"),
    ({"t_eval": []}, ValueError, "t_eval must not be empty"),
    ({"y0": [NAN] + KEPLER_X0[1:]}, ValueError, "initial_state must be finite"),
    ({"t_span": (0.0, INF)}, ValueError, "t_span must be finite"),
    ({"t_eval": [0.0, NAN]}, ValueError, "t_eval must be finite"),
    ({"gm": [NAN]}, ValueError, "gm_values must be finite"),
    ({"rtol": NAN}, ValueError, "rtol and atol must be non-negative and not both zero"),
    ({"atol": -1e-12}, ValueError, "rtol and atol must be non-negative and not both zero"),
    ({"rtol": 0.0, "atol": 0.0}, ValueError, "rtol and atol must be non-negative and not both zero"),
    ({"max_step": -10.0}, ValueError, "max_step must not be negative, got -10"),
    ({"stm": True, "t_eval": [0.0] * 2380953}, ValueError, "result too large: 2380953 output times of 42 values"),
    ({"bodies": "EARTH"}, TypeError, "argument 'bodies'"),
    ({"t_span": [0.0, 100.0]}, TypeError, "argument 't_span'"),
    # No step can move t: ended at once, not after the whole budget.
    ({"t_span": (0.0, 0.0)}, RuntimeError, "propagation failed: " + TRUNCATED.format(1, 2, "0.000", "0.000")),
    ({"max_step": 0.0}, RuntimeError, "propagation failed: " + TRUNCATED.format(1, 2, "0.000", "100.000")),
    ({"max_steps": 3}, RuntimeError, "propagation failed: " + TRUNCATED.format(1, 2, "0.000", "100.000")),
    ({"stm": True, "max_steps": 0}, RuntimeError, "STM propagation failed: " + TRUNCATED.format(1, 2, "0.000",
                                                                                                 "100.000")),
    # At the centre the gradient is the distance floor's, and Φ overflows: the first output with it is named.
    ({"stm": True, "y0": [0.0] * 6}, RuntimeError, "STM propagation failed: non-finite STM at t=100"),
])
def test_failures(changes, error, message):
    args = {"t_eval": [0.0, 100.0], "t_span": (0.0, 100.0), "max_step": 1.0} | changes
    with pytest.raises(error) as raised:
        run(**args)
    assert message in str(raised.value)


def dop853_nbody(bodies, origin, x0, span, stm=False):
    """Point masses by scipy's DOP853 at 1e-13 on spiceypy positions, with the STM on request."""
    import spiceypy
    from scipy.integrate import solve_ivp

    def point(gm, d):
        n = np.linalg.norm(d)
        return -gm * d / n ** 3, -gm * (np.eye(3) / n ** 3 - 3.0 * np.outer(d, d) / n ** 5)

    def rhs(t, x):
        r = x[:3]
        a, g = point(GM[origin], r)
        for body in bodies:
            b = np.array(spiceypy.spkpos(body, t, "J2000", "NONE", origin)[0])
            ab, gb = point(GM[body], r - b)
            a, g = a + ab - GM[body] * b / np.linalg.norm(b) ** 3, g + gb
        if not stm:
            return np.concatenate([x[3:6], a])
        A = np.block([[np.zeros((3, 3)), np.eye(3)], [g, np.zeros((3, 3))]])
        return np.concatenate([x[3:6], a, (A @ np.reshape(x[6:], (6, 6))).ravel()])

    y0 = np.concatenate([x0, np.eye(6).ravel()]) if stm else np.array(x0)
    return solve_ivp(rhs, (0.0, span), y0, method="DOP853", rtol=1e-13, atol=1e-13).y[:, -1]


def circular(gm, radius, inclination):
    v = math.sqrt(gm / radius)
    return [radius, 0.0, 0.0, 0.0, v * math.cos(inclination), v * math.sin(inclination)]


@pytest.mark.parametrize("origin, others, radius", [("EARTH", ["MOON", "SUN"], 7000.0),
                                                    ("MOON", ["EARTH", "SUN"], 1837.4)])
def test_a_day_in_de440_against_dop853(de440, origin, others, radius):
    x0 = circular(GM[origin], radius, 0.5)
    bodies = [origin] + others
    result = run([0.0, 86400.0], x0, bodies, origin, [GM[b] for b in bodies], rtol=1e-13, atol=1e-13)
    np.testing.assert_allclose(result["states"][-1], dop853_nbody(others, origin, x0, 86400.0), rtol=0, atol=1e-6)


def test_leo_stm_in_de440_against_dop853(de440):
    x0 = circular(GM["EARTH"], 7000.0, 0.5)
    bodies = ["EARTH", "MOON", "SUN"]
    result = run([0.0, 21600.0], x0, bodies, "EARTH", [GM[b] for b in bodies], rtol=1e-13, atol=1e-13, stm=True)
    reference = dop853_nbody(["MOON", "SUN"], "EARTH", x0, 21600.0, stm=True)
    np.testing.assert_allclose(result["states"][-1], reference[:6], rtol=0, atol=1e-6)
    phi = np.reshape(reference[6:], (6, 6))
    np.testing.assert_allclose(np.reshape(result["stm"][-1], (6, 6)), phi, rtol=0, atol=1e-8 * np.abs(phi).max())


def test_a_cache_ending_early_truncates_the_run(de440):
    # Covers [-3000, 6600] s: the run fails later than its start evaluation.
    native.enable_ephem_cache([("MOON", "EARTH")], [], 0.0, 3600.0, 600.0)
    try:
        with pytest.raises(RuntimeError) as raised:
            run([0.0, 1800.0, 7200.0], bodies=["EARTH", "MOON"], gm=[MU, GM["MOON"]])
    finally:
        native.disable_ephem_cache()
    assert str(raised.value) == "propagation failed: " + TRUNCATED.format(2, 3, "0.000", "7200.000")
