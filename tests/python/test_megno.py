"""MEGNO propagation in the CR3BP and the BCR4BP, against theory and an independent scipy model."""
import math

import numpy as np
import pytest
from scipy.integrate import solve_ivp
from scipy.optimize import brentq

from _integrators import propagate_bcr4bp_megno_py, propagate_cr3bp_megno_py
from orvik.exceptions import PropagationFailure

MU = 0.012150585609624
# Earth-Moon-Sun: the Sun's mass over the Earth-Moon mass, its distance and its synodic rate.
SUN = (MU, 328900.54, 388.81114, -0.925195985520347, 0.7)
E1 = [1.0, 0, 0, 0, 0, 0]


def cr3bp_megno(y0, t0, t1, n=5, mu=MU, **kw):
    return propagate_cr3bp_megno_py(mu, (t0, t1), list(np.linspace(t0, t1, n)), y0, 1e-12, 0.0, **kw)


# ---- An independent model: numpy equations, the tangent and the accumulators under DOP853 ----------

def cr3bp_field(mu, sun=None):
    """(acceleration, Jacobian of the acceleration w.r.t. position) of the CR3BP, optionally with the Sun."""
    def field(t, r):
        bodies = [(1 - mu, np.array([-mu, 0, 0])), (mu, np.array([1 - mu, 0, 0]))]
        acc = np.array([r[0], r[1], 0.0])
        hess = np.diag([1.0, 1.0, 0.0])
        if sun:
            _, mu_sun, a_s, w_s, th0 = sun
            th = th0 + w_s * t
            rs = a_s * np.array([math.cos(th), math.sin(th), 0.0])
            bodies.append((mu_sun, rs))
            acc -= mu_sun * rs / a_s**3
        for m, c in bodies:
            d = r - c
            rn = np.linalg.norm(d)
            acc -= m * d / rn**3
            hess -= m * (np.eye(3) / rn**3 - 3 * np.outer(d, d) / rn**5)
        return acc, hess

    return field


def reference_megno(field, y0, delta0, t0, t_out):
    """Y and Ȳ at t_out from the 14-dimensional MEGNO system in τ = t − t0."""
    def rhs(t, s):
        r, v, d, dv = s[0:3], s[3:6], s[6:9], s[9:12]
        acc, hess = field(t, r)
        coriolis = np.array([2 * v[1], -2 * v[0], 0.0])
        dcor = np.array([2 * dv[1], -2 * dv[0], 0.0])
        ddelta = np.concatenate([dv, hess @ d + dcor])
        tau = t - t0
        delta = s[6:12]
        y_rate = tau * (delta @ ddelta) / (delta @ delta)
        w_rate = 2 * s[12] / tau if tau != 0 else 0.0
        return np.concatenate([v, acc + coriolis, ddelta, [y_rate, w_rate]])

    sol = solve_ivp(rhs, (t0, t_out[-1]), np.concatenate([y0, delta0, [0, 0]]), method="DOP853", rtol=1e-12,
                    atol=1e-13, t_eval=t_out)
    tau = sol.t - t0
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(tau != 0, 2 * sol.y[12] / tau, 0.0), np.where(tau != 0, sol.y[13] / tau, 0.0)


def linear_megno(A, delta0, tau_out):
    """Y and Ȳ of the linear flow δ' = A·δ (the tangent dynamics at an equilibrium) at the times τ."""
    def rhs(tau, s):
        d = s[:6]
        dd = A @ d
        return np.concatenate([dd, [tau * (d @ dd) / (d @ d), 2 * s[6] / tau if tau != 0 else 0.0]])

    sol = solve_ivp(rhs, (0.0, tau_out[-1]), np.concatenate([delta0, [0, 0]]), method="DOP853", rtol=1e-12,
                    atol=1e-14, t_eval=tau_out)
    return 2 * sol.y[6, 1:] / sol.t[1:], sol.y[7, 1:] / sol.t[1:]


def equilibrium_matrix(uxx, uyy, uzz, uxy):
    A = np.zeros((6, 6))
    A[0:3, 3:6] = np.eye(3)
    A[3:6, 0:3] = [[uxx, uxy, 0], [uxy, uyy, 0], [0, 0, uzz]]
    A[3, 4], A[4, 3] = 2.0, -2.0
    return A


def collinear_l1():
    f = lambda x: x - (1 - MU) * (x + MU) / abs(x + MU) ** 3 - MU * (x - 1 + MU) / abs(x - 1 + MU) ** 3
    x = brentq(f, 0.5, 1 - MU - 1e-3, xtol=1e-16)
    c2 = MU / abs(x - 1 + MU) ** 3 + (1 - MU) / abs(x + MU) ** 3
    lyapunov = math.sqrt((c2 - 2 + math.sqrt(9 * c2 * c2 - 8 * c2)) / 2)
    return x, equilibrium_matrix(1 + 2 * c2, 1 - c2, -c2, 0.0), lyapunov


L4 = [0.5 - MU, math.sqrt(3) / 2, 0, 0, 0, 0]
L4_MATRIX = equilibrium_matrix(0.75, 2.25, -1.0, 3 * math.sqrt(3) / 4 * (1 - 2 * MU))


@pytest.fixture(scope="module")
def dro():
    """A distant retrograde orbit about the Moon, corrected here: vy0 such that it crosses the x-axis
    perpendicularly half a period later."""
    def f(t, s):
        (x, y, z), (vx, vy, vz) = s[:3], s[3:]
        r1, r2 = math.hypot(x + MU, y, z), math.hypot(x - 1 + MU, y, z)
        return [vx, vy, vz, x + 2 * vy - (1 - MU) * (x + MU) / r1**3 - MU * (x - 1 + MU) / r2**3,
                y - 2 * vx - (1 - MU) * y / r1**3 - MU * y / r2**3, -(1 - MU) * z / r1**3 - MU * z / r2**3]

    def crossing(t, s):
        return s[1]

    crossing.terminal, crossing.direction = True, -1

    def half_period(vy):
        sol = solve_ivp(f, (0, 10), [0.8, 0, 0, 0, vy, 0], method="DOP853", rtol=1e-13, atol=1e-13,
                        events=crossing)
        return sol.t_events[0][0], sol.y_events[0][0][3]

    vy = brentq(lambda v: half_period(v)[1], 0.50, 0.55, xtol=1e-15)
    return [0.8, 0, 0, 0, vy, 0], 2 * half_period(vy)[0]


# ---- Theory: the limits of the mean indicator, from any start time, in either direction ------------

def kepler_circle(a=0.8):
    # mu = 0 is the Kepler problem seen from a frame turning at rate 1.
    n = a**-1.5
    return [a, 0, 0, 0, n * a - a, 0]


@pytest.mark.parametrize("name, y0, mu, span, max_step, limit, tol, reversible", [
    # Quasi-periodic motion: δ grows linearly through the shear of neighbouring orbits, so Ȳ → 2.
    ("Kepler circle", kepler_circle(), 0.0, 1000.0, None, 2.0, 0.01, True),
    ("DRO", None, MU, 600.0, None, 2.0, 0.01, True),
    # A stable equilibrium: δ stays bounded and Ȳ → 0. Only the state controls the step, and the
    # state does not move, so the tangent needs a bounded step.
    ("L4", L4, MU, 1000.0, 0.25, 0.0, 0.04, False),
])
def test_mean_indicator_limits_from_any_start_and_backwards(dro, name, y0, mu, span, max_step, limit, tol,
                                                            reversible):
    y0 = dro[0] if y0 is None else y0
    forward = cr3bp_megno(y0, 0.0, span, mu=mu, max_step=max_step)
    shifted = cr3bp_megno(y0, 1000.0, 1000.0 + span, mu=mu, max_step=max_step)
    backward = cr3bp_megno(y0, 0.0, -span, mu=mu, max_step=max_step)
    for run in (forward, shifted, backward):
        assert abs(run["ybar"][-1] - limit) < tol
        assert run["y"][0] == run["ybar"][0] == 0.0
    # The equations do not depend on time, so a shifted start reads the same history.
    np.testing.assert_allclose(shifted["ybar"], forward["ybar"], rtol=0, atol=1e-6)
    np.testing.assert_allclose(shifted["y"], forward["y"], rtol=0, atol=1e-6)
    if reversible:  # symmetric about the x-axis: time reversal maps the run onto itself
        np.testing.assert_allclose(backward["ybar"], forward["ybar"], rtol=0, atol=1e-6)


def test_equilibria_follow_the_linear_theory():
    """At L1 Y grows as λ·τ and Ȳ as λ·τ/2 with λ the analytic Lyapunov exponent; at L4 both stay
    bounded. The tangent at an equilibrium obeys δ' = A·δ with A analytic, whose MEGNO an
    independent solver gives at every τ, forwards and backwards."""
    x_l1, a_l1, lyapunov = collinear_l1()
    delta0 = np.array([0.3, -0.2, 0.1, 0.5, 0.4, -0.6])
    # L1 is left through rounding at the rate λ: by τ = 8 the state has moved by ~1e-7.
    for y0, A, span in (([x_l1, 0, 0, 0, 0, 0], a_l1, 8.0), (L4, L4_MATRIX, 60.0)):
        for t0, sign in ((0.0, 1.0), (1000.0, 1.0), (0.0, -1.0)):
            tau = np.linspace(0.0, sign * span, 17)
            run = propagate_cr3bp_megno_py(MU, (t0, t0 + tau[-1]), list(t0 + tau), y0, 1e-12, 0.0,
                                           initial_delta=list(delta0), max_step=0.05)
            y_ref, ybar_ref = linear_megno(A, delta0, tau)
            np.testing.assert_allclose(run["y"][1:], y_ref, rtol=1e-6, atol=1e-7)
            np.testing.assert_allclose(run["ybar"][1:], ybar_ref, rtol=1e-6, atol=1e-7)

    run = cr3bp_megno([x_l1, 0, 0, 0, 0, 0], 0.0, 8.0, n=17, max_step=0.05)
    t, y, ybar = np.array(run["time"]), np.array(run["y"]), np.array(run["ybar"])
    # Y = λ·τ − c/τ once the unstable direction dominates; Ȳ follows with its slope halved.
    assert abs((y[-1] - y[8]) / (t[-1] - t[8]) - lyapunov) < 0.01 * lyapunov
    assert abs((ybar[-1] - ybar[8]) / (t[-1] - t[8]) - lyapunov / 2) < 0.02 * lyapunov / 2


def test_cr3bp_and_bcr4bp_against_an_independent_model(dro):
    y0 = [0.85, 0.02, 0.05, 0.01, 0.2, 0.03]
    delta0 = [0.3, -0.2, 0.1, 0.5, 0.4, -0.6]
    for t0, t1 in ((0.0, 6.0), (2.5, -3.5)):
        t_out = np.linspace(t0, t1, 13)
        for sun in (None, SUN):
            if sun:
                run = propagate_bcr4bp_megno_py(*sun, (t0, t1), list(t_out), y0, 1e-13, 0.0, initial_delta=delta0)
            else:
                run = propagate_cr3bp_megno_py(MU, (t0, t1), list(t_out), y0, 1e-13, 0.0, initial_delta=delta0)
            y_ref, ybar_ref = reference_megno(cr3bp_field(MU, sun), np.array(y0), np.array(delta0), t0, t_out)
            # Close passes of the Moon make Y swing; the reference itself is good to ~3e-8 there.
            np.testing.assert_allclose(run["y"], y_ref, rtol=1e-6, atol=1e-7)
            np.testing.assert_allclose(run["ybar"], ybar_ref, rtol=1e-6, atol=1e-7)


def test_bcr4bp_shifted_start_with_the_sun_in_the_same_place():
    """The Sun's angle refers to absolute time: from t0 = 1000 with the phase moved back by
    1000·ω_s it stands where it stood at 0, and the indicator must read the same."""
    mu, mu_sun, a_s, w_s, th0 = SUN
    y0 = [0.85, 0.02, 0.05, 0.01, 0.2, 0.03]
    runs = [propagate_bcr4bp_megno_py(mu, mu_sun, a_s, w_s, phase, (t0, t0 + 20.0), list(np.linspace(t0, t0 + 20, 9)),
                                      y0, 1e-12, 0.0)
            for t0, phase in ((0.0, th0), (1000.0, th0 - 1000.0 * w_s))]
    np.testing.assert_allclose(runs[1]["states"], runs[0]["states"], rtol=0, atol=1e-8)
    np.testing.assert_allclose(runs[1]["ybar"], runs[0]["ybar"], rtol=1e-7, atol=1e-8)
    assert runs[0]["ybar"][-1] > 1.0  # a run that did not just read 0


# ---- The tangent vector: given size, rescaling, and what cannot be rescaled --------------------------

def test_initial_delta_scale_never_changes_the_indicator():
    y0 = [0.8234, 0, 0, 0, 0.1262316940396041, 0]  # an L1 Lyapunov orbit: δ grows ~2e3 per period
    # The second output comes right after the first step.
    args = (MU, (0.0, 2.7), [0.0, 0.01, 0.9, 1.8, 2.7], y0, 1e-12, 0.0)
    unit = propagate_cr3bp_megno_py(*args)
    assert propagate_cr3bp_megno_py(*args, initial_delta=E1) == unit
    twice = propagate_cr3bp_megno_py(*args, initial_delta=[2.0, 0, 0, 0, 0, 0])
    assert (twice["states"], twice["y"], twice["ybar"]) == (unit["states"], unit["y"], unit["ybar"])
    assert twice["deltas"] == [[2 * d for d in row] for row in unit["deltas"]]
    # Far outside [1e-100, 1e100], the squared length beyond the range of doubles included: the first
    # step brings δ back to unit length, in the same direction, and the indicator is unchanged.
    for scale in (1e120, 1e-120, 1e200, 1e-200):
        run = propagate_cr3bp_megno_py(*args, initial_delta=[scale, 0, 0, 0, 0, 0])
        assert run["deltas"][0] == [scale, 0, 0, 0, 0, 0]
        assert run["states"] == unit["states"]
        np.testing.assert_allclose(run["y"], unit["y"], rtol=1e-12, atol=1e-14)
        np.testing.assert_allclose(run["ybar"], unit["ybar"], rtol=1e-12, atol=1e-14)
        first = np.array(run["deltas"][1])
        assert abs(np.linalg.norm(first) - 1.0) < 1e-14
        np.testing.assert_allclose(first, np.array(unit["deltas"][1]) / np.linalg.norm(unit["deltas"][1]),
                                   rtol=0, atol=1e-13)


def test_zero_delta_stays_zero():
    run = cr3bp_megno([0.85, 0.02, 0.05, 0.01, 0.2, 0.03], 0.0, 2.0, initial_delta=[0.0] * 6)
    assert all(d == [0.0] * 6 for d in run["deltas"])
    assert run["y"] == run["ybar"] == [0.0] * 5


# ---- The Python surface ----------------------------------------------------------------------------

def test_result_layout_and_records():
    run = propagate_cr3bp_megno_py(MU, (1e-10, 1.0), [0.0, 0.5, 1.0], Y0, 1e-12, 0.0)
    assert list(run) == ["states", "deltas", "y", "ybar", "time", "n_steps", "n_rejected"]
    assert run["time"] == [1e-10, 0.5, 1.0]  # a first point matched at the start carries t0
    assert run["deltas"][0] == E1 and run["y"][0] == run["ybar"][0] == 0.0
    assert isinstance(run["n_steps"], int) and isinstance(run["n_rejected"], int)
    args = (MU, (0.0, 1.0), [0.0], Y0, 1e-12, 0.0)
    assert propagate_cr3bp_megno_py(*args, max_steps=0)["n_steps"] == 0


def test_bcr4bp_without_the_sun_is_the_cr3bp():
    args = ((0.0, 3.0), [0.0, 1.5, 3.0], [0.85, 0.02, 0.05, 0.01, 0.2, 0.03], 1e-12, 0.0)
    assert propagate_bcr4bp_megno_py(MU, 0.0, 388.8, -0.925, 0.7, *args) == propagate_cr3bp_megno_py(MU, *args)


Y0 = [0.85, 0.02, 0.05, 0.01, 0.2, 0.03]


@pytest.mark.parametrize("kwargs, error, text", [
    (dict(initial_state=[1.0] * 5, initial_delta=[1, 2, 3]), ValueError, "initial_state must have length 6, got 5"),
    (dict(initial_delta=[1, 2, 3]), ValueError, "initial_delta must have length 6, got 3"),
    (dict(initial_delta=[1, 2, 3], t_eval=[]), ValueError, "initial_delta must have length 6, got 3"),
    (dict(t_eval=[]), ValueError, "t_eval must not be empty"),
    (dict(max_step=-0.5), ValueError, "max_step must not be negative, got -0.5"),
    (dict(rtol=float("nan")), ValueError, "rtol must be positive, got NaN"),
    (dict(rtol=0.0), ValueError, "rtol must be positive, got 0"),
    (dict(t_eval=[0.0, 0.6, 0.4, 1.0]), ValueError, "t_eval must be monotonic in the direction of t_span"),
    (dict(initial_delta="abcdef"), TypeError, "argument 'initial_delta': a str cannot be converted to a list"),
    (dict(t_span=[0.0, 1.0]), TypeError, "argument 't_span': 'list' object cannot be converted to 'PyTuple'"),
    (dict(t_eval=[0.0, 1.0], max_steps=0), PropagationFailure,
     "CR3BP MEGNO propagation failed: output length mismatch: got 1 time points, expected 2"),
    (dict(max_step=0.0), PropagationFailure,
     "CR3BP MEGNO propagation failed: step size collapsed below minimum after 1 steps"),
])
def test_refusals_and_failures(kwargs, error, text):
    args = dict(mu=MU, t_span=(0.0, 1.0), t_eval=[0.0, 1.0], initial_state=Y0, rtol=1e-12, atol=0.0)
    args.update(kwargs)
    with pytest.raises(error) as info:
        propagate_cr3bp_megno_py(**args)
    assert str(info.value) == text


def test_bcr4bp_failure_context():
    with pytest.raises(PropagationFailure, match=r"^BCR4BP MEGNO propagation failed: output length mismatch: "
                                                 r"got 1 time points, expected 2$"):
        propagate_bcr4bp_megno_py(*SUN, (0.0, 1.0), [0.0, 1.0], Y0, 1e-12, 0.0, max_steps=0)
    with pytest.raises(ValueError, match="^initial_delta must have length 6, got 7$"):
        propagate_bcr4bp_megno_py(*SUN, (0.0, 1.0), [0.0, 1.0], Y0, 1e-12, 0.0, initial_delta=[0.0] * 7)


def test_signatures_and_docstrings():
    assert propagate_cr3bp_megno_py.__text_signature__ == (
        "(mu, t_span, t_eval, initial_state, rtol, atol, initial_delta=None, max_step=None, max_steps=None)")
    assert propagate_bcr4bp_megno_py.__text_signature__ == (
        "(mu, mu_sun, sun_distance, sun_angular_rate, sun_phase0, t_span, t_eval, initial_state, rtol, atol, "
        "initial_delta=None, max_step=None, max_steps=None)")
    doc = propagate_cr3bp_megno_py.__doc__.splitlines()
    assert doc[:10] == [
        "Python 接口：CR3BP MEGNO 传播（14 维：状态 + 切变分 + 两累加器）。",
        "",
        "纯数学（无量纲），不依赖 SPICE。返回式 142 的 Y(t) 与 Ȳ(t)；正则",
        "轨迹 Ȳ → 2，混沌轨迹线性增长（斜率 ∝ 最大 Lyapunov 指数）。",
        "",
        "# 参数",
        "同 `propagate_cr3bp_stm_py` ，另加 `initial_delta`（切向量初值，",
        "None = (1,0,0,0,0,0)）。",
        "",
        "# 返回",
    ]
    closing = "\n".join(doc[10:])
    assert len(doc) == 12 and closing.startswith("`{") and closing.endswith("}`。")
    keys = ['"states"', '"y"', '"ybar"', '"time"', '"n_steps"', '"n_rejected"']
    assert [closing.index(k) for k in keys] == sorted(closing.index(k) for k in keys)
    assert propagate_bcr4bp_megno_py.__doc__ == (
        "Python 接口：BCR4BP MEGNO 传播（太阳参数语义同 `propagate_bcr4bp_py`）。")
