"""propagate_compiled_stm_py: the Kepler STM against central differences of Kepler's solution in 40
digits, a DE440 LEO against scipy DOP853 on the variational equations, the Cr and Cd columns against
central differences of runs, output times, and refusals."""
import math
import os

import mpmath
import numpy as np
import pytest

import _integrators as native
from conftest import de440_loaded

PD45, PD78, RK89 = native.RkMethod.PD45, native.RkMethod.PD78, native.RkMethod.RK89
MU = 398600.4418
KEPLER_X0 = [7000.0, 0.0, 0.0, 0.0, 8.003798178945152, 4.620995033153418]
POINT_MASS = [("point_mass", MU)]
GM = {"EARTH": 398600.435507, "MOON": 4902.800118, "SUN": 132712440018.0}  # DE440
KERNELS = os.path.join(os.path.dirname(__file__), "..", "fixtures", "kernels")


def stm_run(t_eval, forces=POINT_MASS, y0=KEPLER_X0, t_span=None, rtol=1e-12, atol=1e-13, **kwargs):
    t_span = t_span or (t_eval[0], t_eval[-1])
    return native.propagate_compiled_stm_py("EARTH", list(forces), t_span, list(t_eval), list(y0), rtol, atol,
                                            **kwargs)


def kepler_mp(x0, t):
    """The two-body state at t in 40 digits (elliptic orbit, f and g)."""
    r0, v0 = mpmath.matrix(x0[:3]), mpmath.matrix(x0[3:])
    rn = mpmath.norm(r0)
    a = 1 / (2 / rn - (v0.T * v0)[0] / MU)
    n = mpmath.sqrt(MU / a ** 3)
    e_cos, e_sin = 1 - rn / a, (r0.T * v0)[0] / mpmath.sqrt(MU * a)
    de = mpmath.findroot(lambda x: x - e_cos * mpmath.sin(x) + e_sin * (1 - mpmath.cos(x)) - n * t, n * t)
    f, g = 1 - a / rn * (1 - mpmath.cos(de)), t - (de - mpmath.sin(de)) / n
    r = f * r0 + g * v0
    rr = mpmath.norm(r)
    fd, gd = -mpmath.sqrt(MU * a) / (rr * rn) * mpmath.sin(de), 1 - a / rr * (1 - mpmath.cos(de))
    v = fd * r0 + gd * v0
    return [r[i] for i in range(3)] + [v[i] for i in range(3)]


@pytest.fixture(scope="module")
def kepler_stm():
    """Φ(10000 s) of KEPLER_X0 by central differences of Kepler's solution in 40 digits."""
    with mpmath.workdps(40):
        x0 = [mpmath.mpf(x) for x in KEPLER_X0]
        phi = np.zeros((6, 6))
        for j in range(6):
            h = mpmath.mpf("1e-12")
            plus, minus = list(x0), list(x0)
            plus[j] += h
            minus[j] -= h
            a, b = kepler_mp(plus, 10000), kepler_mp(minus, 10000)
            phi[:, j] = [float((a[i] - b[i]) / (2 * h)) for i in range(6)]
        end = [float(x) for x in kepler_mp(x0, 10000)]
    return end, phi


@pytest.mark.parametrize("method, rtol", [(PD45, 1e-13), (PD78, 1e-12), (RK89, 1e-12)])
def test_kepler_stm_against_central_differences_of_kepler(kepler_stm, method, rtol):
    end, phi = kepler_stm
    result = stm_run([0.0, 10000.0], rtol=rtol, method=method)
    assert list(result) == ["states", "stm", "time", "n_steps", "n_rejected"]
    assert result["time"] == [0.0, 10000.0] and result["stm"][0] == list(np.eye(6).ravel())
    np.testing.assert_allclose(result["states"][-1], end, rtol=0, atol=1e-6)
    np.testing.assert_allclose(np.reshape(result["stm"][-1], (6, 6)), phi, rtol=0, atol=1e-6 * np.abs(phi).max())


def test_method_defaults_to_pd78_and_atol_is_unread():
    base = stm_run([0.0, 3000.0], method=PD78)
    assert stm_run([0.0, 3000.0]) == base
    assert stm_run([0.0, 3000.0], atol=0.0) == stm_run([0.0, 3000.0], atol=1e300) == base
    assert stm_run([0.0, 3000.0], method=PD45)["n_steps"] > 3 * base["n_steps"]


@pytest.fixture(scope="module")
def de440():
    with de440_loaded(os.path.join(KERNELS, "itrf93.tpc")):
        yield


def dop853_variational(x0, span):
    """Earth, Moon and Sun point masses with the STM, by scipy's DOP853 at 1e-13 on spiceypy positions."""
    import spiceypy
    from scipy.integrate import solve_ivp

    def point(gm, d):
        n = np.linalg.norm(d)
        return -gm * d / n ** 3, -gm * (np.eye(3) / n ** 3 - 3.0 * np.outer(d, d) / n ** 5)

    def rhs(t, x):
        r = x[:3]
        a, g = point(GM["EARTH"], r)
        for body in ["MOON", "SUN"]:
            b = np.array(spiceypy.spkpos(body, t, "J2000", "NONE", "EARTH")[0])
            ab, gb = point(GM[body], r - b)
            a, g = a + ab - GM[body] * b / np.linalg.norm(b) ** 3, g + gb
        phi = np.reshape(x[6:], (6, 6))
        A = np.block([[np.zeros((3, 3)), np.eye(3)], [g, np.zeros((3, 3))]])
        return np.concatenate([x[3:6], a, (A @ phi).ravel()])

    y0 = np.concatenate([x0, np.eye(6).ravel()])
    return solve_ivp(rhs, (0.0, span), y0, method="DOP853", rtol=1e-13, atol=1e-13).y[:, -1]


def test_leo_with_moon_and_sun_against_dop853_on_the_variational_equations(de440):
    v = math.sqrt(GM["EARTH"] / 7000.0)
    x0 = [7000.0, 0.0, 0.0, 0.0, v * math.cos(0.5), v * math.sin(0.5)]
    forces = [("point_mass", GM["EARTH"]), ("third_body", "MOON", GM["MOON"]), ("third_body", "SUN", GM["SUN"])]
    reference = dop853_variational(np.array(x0), 21600.0)
    result = stm_run([0.0, 21600.0], forces, x0, rtol=1e-12, max_step=600.0)
    np.testing.assert_allclose(result["states"][-1], reference[:6], rtol=0, atol=1e-7)
    phi = np.reshape(reference[6:], (6, 6))
    np.testing.assert_allclose(np.reshape(result["stm"][-1], (6, 6)), phi, rtol=0, atol=1e-8 * np.abs(phi).max())


def test_cr_and_cd_columns_against_central_differences_of_runs(de440):
    # No occulting body: a shadow passage is stiff for the sensitivities, which the step control
    # does not see.
    x0 = [6700.0, 0.0, 0.0, 0.0, 7.7, 0.5]
    t_eval = [0.0, 1500.0, 3000.0]

    def forces(cr=1.3, cd=2.2):
        return [("point_mass", MU), ("drag", 10.0, 900.0, cd, "J2000", 200.0, 10.0),
                ("srp", 20.0, 500.0, cr, [])]

    result = stm_run(t_eval, forces(), x0, sens_params=[(2, "cr"), (1, "cd")])
    assert list(result)[-1] == "sensitivity" and result["sensitivity"][0] == [0.0] * 12
    computed = np.array(result["sensitivity"][-1])
    # Both accelerations are linear in their coefficient: wide differences keep the runs' rounding out.
    for col, (name, value, h) in enumerate([("cr", 1.3, 0.3), ("cd", 2.2, 0.5)]):
        plus = stm_run(t_eval, forces(**{name: value + h}), x0)["states"][-1]
        minus = stm_run(t_eval, forces(**{name: value - h}), x0)["states"][-1]
        numeric = (np.array(plus) - np.array(minus)) / (2 * h)
        np.testing.assert_allclose(computed[6 * col:6 * col + 6], numeric, rtol=1e-6,
                                   atol=1e-6 * np.abs(numeric).max())


@pytest.mark.parametrize("sens_params", [None, []])
def test_no_sensitivity_key_without_parameters(sens_params):
    assert "sensitivity" not in stm_run([0.0, 100.0], sens_params=sens_params)


def test_thrust_window_boundaries_end_steps():
    # 1 N on 1000 kg along +z over [30, 60) from rest, coasting to 100: exact only when steps end on
    # both boundaries.
    window = [("low_thrust", 1000.0, 1.0, 30.0, 60.0, [0.0, 0.0, 1.0], None)]
    result = stm_run([0.0, 100.0], window, [0.0] * 6, rtol=1e-12)
    state = result["states"][-1]
    assert abs(state[2] - 1.65e-3) < 1e-11 and abs(state[5] - 3e-5) < 1e-14


T0 = 1000.0


@pytest.mark.parametrize("t_eval, t_span, times", [
    ([T0 + 5e-10, T0 + 100.0], None, [T0, T0 + 100.0]),
    ([T0, T0 + 50.0, T0 + 50.0 + 5e-10, T0 + 100.0], None, [T0, T0 + 50.0, T0 + 50.0 + 5e-10, T0 + 100.0]),
    ([T0 + 30.0, T0 + 100.0], None, [T0 + 30.0, T0 + 100.0]),
    # An output time beyond t1: the run goes on to it.
    ([T0, T0 + 300.0], (T0, T0 + 100.0), [T0, T0 + 300.0]),
    # The last output recorded 5e-10 early with the one before: the run ends there, rather than
    # trying a step of 5e-10 s to t1, below the minimum step of 1e-12 of the span.
    ([T0, T0 + 1000.0, T0 + 1000.0 + 5e-10], (T0, T0 + 1000.0 + 5e-10), [T0, T0 + 1000.0, T0 + 1000.0 + 5e-10]),
])
def test_output_times(t_eval, t_span, times):
    result = stm_run(t_eval, t_span=t_span or (T0, T0 + 100.0), y0=KEPLER_X0)
    assert result["time"] == times
    assert len(result["states"]) == len(result["stm"]) == len(times)
    if len(t_eval) > 2 and t_eval[2] - t_eval[1] < 1e-9:
        assert result["states"][1] == result["states"][2] and result["stm"][1] == result["stm"][2]
    reference = stm_run([T0, times[-1]], t_span=(T0, times[-1]))["states"][-1]
    np.testing.assert_allclose(result["states"][-1], reference, rtol=0, atol=1e-7)


NAN, INF = float("nan"), float("inf")
FAILED = "STM propagation failed: "


@pytest.mark.parametrize("changes, error, message", [
    ({"y0": KEPLER_X0[:5]}, ValueError, "initial_state must have length 6, got 5"),
    ({"t_eval": []}, ValueError, "t_eval must not be empty"),
    ({"rtol": NAN}, ValueError, "rtol must be positive"),
    ({"rtol": 0.0}, ValueError, "rtol must be positive"),
    ({"rtol": INF}, ValueError, "rtol must be finite"),
    ({"y0": [NAN] + KEPLER_X0[1:]}, ValueError, "initial_state must be finite"),
    ({"t_span": (0.0, INF)}, ValueError, "t_span must be finite"),
    ({"t_eval": [0.0, NAN]}, ValueError, "t_eval must be finite"),
    ({"t_eval": [0.0, 100.0, 50.0]}, ValueError, "t_eval must be non-decreasing"),
    ({"sens_params": [(1, "cr")]}, ValueError, None),
    ({"sens_params": [(0, "cr")] * 10001}, ValueError, "too many sensitivity parameters: 10001 (at most 10000)"),
    ({"t_eval": [0.0] * 2380953}, ValueError, "result too large: 2380953 output times of 42 values"),
    ({"method": None}, TypeError, "argument 'method'"),
    ({"sens_params": "cr"}, TypeError, "argument 'sens_params'"),
    ({"t_eval": "0"}, TypeError, "argument 't_eval'"),
    # A relativistic term has no Jacobian: refused at the start, before any step.
    ({"forces": [("relativistic", "EARTH", None, MU, None, True, False, False, None, None, 1.0)]}, RuntimeError,
     FAILED + "Jacobian not supported for this force type"),
    # t1 = t0 with an output time ahead: the first step has length 0 and ends the run.
    ({"t_span": (0.0, 0.0)}, RuntimeError, FAILED + "output length mismatch: got 1 time points, expected 2"),
    ({"t_span": (0.0, -100.0)}, RuntimeError, FAILED + "step size collapsed below minimum after 1 steps"),
    ({"max_step": 0.0}, RuntimeError, FAILED + "step size collapsed below minimum after 1 steps"),
    ({"max_step": -10.0}, RuntimeError, FAILED + "step size collapsed below minimum after 1 steps"),
    ({"t_eval": [-10.0, 100.0]}, RuntimeError, FAILED + "step size collapsed below minimum after 1 steps"),
    ({"t_eval": [-20.0, -10.0]}, RuntimeError, FAILED + "output length mismatch: got 0 time points, expected 2"),
    ({"max_steps": 2, "max_step": 10.0}, RuntimeError, FAILED + "output length mismatch: got 1 time points, "
                                                                "expected 2"),
    # An overflowing speed: the first step's error is not finite.
    ({"y0": [7000.0, 0.0, 0.0, 1e300, 1e300, 0.0]}, RuntimeError, FAILED + "step produced non-finite values at t=0"),
])
def test_failures(changes, error, message):
    args = {"t_eval": [0.0, 100.0], "t_span": (0.0, 100.0), "forces": POINT_MASS, "y0": KEPLER_X0} | changes
    with pytest.raises(error) as raised:
        stm_run(**args)
    if message is not None:
        assert message in str(raised.value)
