"""Q-law steering and propagation."""
import math

import numpy as np
import pytest
from orvik.exceptions import PropagationFailure
from scipy.integrate import solve_ivp

import _integrators as m
import qlaw_reference as ref

MU = 398600.4418


def rv_from_elements(a, e, i, raan, argp, nu, mu=MU):
    p = a * (1 - e**2)
    r_pf = p / (1 + e * math.cos(nu)) * np.array([math.cos(nu), math.sin(nu), 0.0])
    v_pf = math.sqrt(mu / p) * np.array([-math.sin(nu), e + math.cos(nu), 0.0])

    def rot(angle, axis):
        c, s = math.cos(angle), math.sin(angle)
        return np.array([[1, 0, 0], [0, c, -s], [0, s, c]]) if axis == 0 else np.array([[c, -s, 0], [s, c, 0],
                                                                                      [0, 0, 1]])
    Q = rot(raan, 2) @ rot(i, 0) @ rot(argp, 2)
    return list(Q @ r_pf), list(Q @ v_pf)


def state7(a, e, i, raan, argp, nu, mass=1000.0):
    r, v = rv_from_elements(a, e, i, raan, argp, nu)
    return r + v + [mass]


def direction(state, target, t_max=1.0, mu=MU):
    return m.qlaw_segment_direction_py(state, list(target), mu, t_max)


def angle_gap(x, y):
    return abs((x - y + math.pi) % (2 * math.pi) - math.pi)


def test_elements_of_a_textbook_example():
    # Curtis, Orbital Mechanics for Engineering Students, Example 4.3.
    r, v = [-6045.0, -3490.0, 2500.0], [-3.457, 6.618, 2.533]
    a, e, i, raan, argp, nu = ref.elements(r, v, MU)
    out = direction(r + v + [1000.0], (a, e, i), t_max=0.0)
    assert out["a"] == pytest.approx(8788.0, abs=1.0)
    assert out["e"] == pytest.approx(0.1712, abs=1e-4)
    assert math.degrees(out["i"]) == pytest.approx(153.2, abs=0.05)
    assert (raan, argp, nu) == pytest.approx(tuple(map(math.radians, (255.3, 20.07, 28.45))), abs=5e-4)


@pytest.mark.parametrize("elements, expected", [
    # (a, e, i, raan, argp, nu) -> the (raan, argp, nu) the conversion reports
    ((8000.0, 0.1, 0.5, 1.0, 2.0, 3.0), (1.0, 2.0, 3.0)),
    ((8000.0, 0.0, 0.5, 1.0, 1.5, 2.5), (1.0, 0.0, 4.0)),  # circular: nu is the argument of latitude
    ((8000.0, 0.1, 0.0, 0.5, 1.0, 2.0), (0.0, 1.5, 2.0)),  # equatorial: argp is the longitude of periapsis
    ((8000.0, 0.0, 0.0, 1.5, 1.0, 2.0), (0.0, 0.0, 4.5)),  # circular equatorial: true longitude, past pi
])
def test_circular_and_equatorial_branches(elements, expected):
    s = state7(*elements)
    got = ref.elements(s[:3], s[3:6], MU)
    for x, y in zip(got[3:], expected):
        assert angle_gap(x, y) < 1e-9
    out = direction(s, (8000.0, 0.0, 0.5), t_max=0.0)
    assert (out["a"], out["e"], out["i"]) == pytest.approx(elements[:3], abs=1e-8)
    # The steering sees those angles: the native result equals the transcription built on them.
    native = direction(s, (8100.0, 0.05, 0.4))
    expected_u = ref.steering(s, (8100.0, 0.05, 0.4), MU, 1.0)[4]
    assert np.abs(np.array(native["u_inertial"]) - expected_u).max() < 1e-7


def test_maximum_rates_against_their_analytic_values():
    a0, e0, mass, t_max = 9000.0, 0.1, 800.0, 2.0
    s = state7(a0, e0, 0.7, 0.3, 0.0, 1.1, mass)
    base = direction(s, (a0, 0.0, 0.0))
    a, e, i = base["a"], base["e"], base["i"]
    F = t_max / mass / 1000.0
    p = a * (1 - e**2)
    h = math.sqrt(MU * p)
    analytic = {
        "A": F * 2 * a**2 * (1 + e) / h,  # at periapsis
        "E": F * 2 * p / h,               # at periapsis and apoapsis
        "I": F * p / ((1 - e) * h),       # at apoapsis with argp = 0
    }
    for name, target in (("A", (a + 50.0, e, i)), ("E", (a, e + 0.01, i)), ("I", (a, e, i - 0.02))):
        gap = 50.0 if name == "A" else 0.01 if name == "E" else 0.02
        rate = gap / math.sqrt(direction(s, target, t_max)["q_value"])
        assert rate == pytest.approx(analytic[name], rel=1e-9), name


def test_zero_thrust_leaves_the_differences_unscaled():
    s = state7(7500.0, 0.05, 0.3, 0.1, 0.2, 0.3)
    out = direction(s, (7000.0, 0.0, 0.5), t_max=0.0)
    assert out["q_value"] == pytest.approx((out["a"] - 7000) ** 2 + out["e"] ** 2 + (out["i"] - 0.5) ** 2, rel=1e-14)
    assert np.linalg.norm(out["u_inertial"]) == pytest.approx(1.0, abs=1e-14)
    reached = direction(s, (out["a"], out["e"], out["i"]), t_max=1.0)
    assert reached["q_value"] == 0.0


@pytest.mark.parametrize("state, target", [
    (state7(7000.0, 0.01, 0.5, 0.2, 0.4, 0.6), (7100.0, 0.0, 0.5)),
    (state7(12000.0, 0.3, 1.2, 3.0, 5.0, 4.0, 500.0), (9000.0, 0.1, 0.9)),
    (state7(42164.0, 0.0, 0.0, 0.0, 0.0, 1.0, 2000.0), (40000.0, 0.02, 0.1)),
    (state7(-20000.0, 1.4, 0.3, 0.1, 0.2, 0.3), (8000.0, 0.1, 0.3)),  # hyperbolic: a < 0, delta a = 1 km
    ([7000.0, 100.0, -50.0, 0.7, 0.0105, -0.005, 900.0], (7000.0, 0.0, 0.2)),  # nearly radial
])
def test_steering_against_the_transcription(state, target):
    out = direction(state, target, t_max=0.5)
    a, e, i, q, u = ref.steering(state, target, MU, 0.5)
    assert (out["a"], out["e"], out["i"]) == pytest.approx((a, e, i), rel=1e-12, abs=1e-13)
    assert out["q_value"] == pytest.approx(q, rel=1e-9)
    assert np.abs(np.array(out["u_inertial"]) - u).max() < 1e-7


def test_direction_argument_checks():
    s = state7(7000.0, 0.01, 0.5, 0.2, 0.4, 0.6)
    for args, text in (((s[:6], [1.0, 0.0, 0.0]), "state7 must have length 7, got 6"),
                       ((s[:6], [1.0]), "state7 must have length 7, got 6"),
                       ((s, [1.0, 0.0]), "target_oe must have length 3, got 2")):
        with pytest.raises(ValueError) as caught:
            m.qlaw_segment_direction_py(*args, MU, 1.0)
        assert str(caught.value) == text
    assert list(direction(s, (7000.0, 0.0, 0.5))) == ["a", "e", "i", "q_value", "u_inertial"]


# ---- propagation ----

R0 = 7000.0
V0 = math.sqrt(MU / R0)
INC = 0.5
Y0 = [R0, 0.0, 0.0, 0.0, V0 * math.cos(INC), V0 * math.sin(INC), 1000.0]
RAISE = (7100.0, 0.0, INC)


def propagate(tf, t_max=1.0, isp=3000.0, h_init=10.0, tol=1e-9, max_steps=100000, y0=Y0, target=RAISE, t0=0.0):
    return m.qlaw_propagate_py(t0, tf, y0, list(target), MU, t_max, isp, h_init, tol, max_steps)


def test_zero_thrust_is_kepler_motion():
    out = propagate(3000.0, t_max=0.0, tol=1e-12)
    assert list(out) == ["time", "states"]
    t = np.array(out["time"])
    assert t[0] == 0.0 and t[-1] == pytest.approx(3000.0, abs=1e-9) and np.all(np.diff(t) > 0)
    n = math.sqrt(MU / R0**3)
    states = np.array(out["states"])
    expected = np.stack([R0 * np.cos(n * t), R0 * np.sin(n * t) * math.cos(INC), R0 * np.sin(n * t) * math.sin(INC)],
                        axis=1)
    assert np.abs(states[:, :3] - expected).max() < 1e-6
    assert np.all(states[:, 6] == 1000.0)


def test_mass_falls_linearly_and_the_orbit_rises_like_the_rocket_dv():
    t_max, isp, tf = 1.0, 3000.0, 45000.0  # arrival at 7100 km comes at about 53,000 s
    out = propagate(tf, t_max=t_max, isp=isp, tol=1e-8)
    t, states = np.array(out["time"]), np.array(out["states"])
    assert t[-1] == pytest.approx(tf, abs=1e-9)
    assert np.allclose(states[:, 6], 1000.0 - t_max / (isp * 9.81) * t, rtol=1e-13, atol=0)
    for k in np.linspace(len(t) // 4, len(t) - 1, 4).astype(int):
        a = ref.elements(states[k, :3], states[k, 3:6], MU)[0]
        rocket_dv = isp * 9.81 * math.log(1000.0 / states[k, 6]) / 1000.0
        assert math.sqrt(MU / R0) - math.sqrt(MU / a) == pytest.approx(rocket_dv, rel=1e-3)
        assert R0 < a < RAISE[0]


def test_raise_against_dop853_on_the_transcription():
    tf = 4000.0
    out = propagate(tf, tol=1e-10)
    t, states = np.array(out["time"]), np.array(out["states"])
    reference = solve_ivp(ref.eom, (0.0, tf), np.array(Y0), method="DOP853", rtol=1e-12, atol=1e-10,
                          args=(RAISE, MU, 1.0, 3000.0), t_eval=t)
    assert reference.success
    assert np.abs(states[:, :3] - reference.y[:3].T).max() < 1e-5
    assert np.abs(states[:, 3:6] - reference.y[3:6].T).max() < 1e-8


def test_running_past_arrival_ends_at_the_step_budget():
    # The thrust is never switched off: past the target the steering flips and the steps shrink.
    ve = 3000.0 * 9.81 / 1000.0
    spent = 1000.0 * (1 - math.exp(-(math.sqrt(MU / R0) - math.sqrt(MU / RAISE[0])) / ve))
    arrival = spent * 3000.0 * 9.81
    with pytest.raises(PropagationFailure) as caught:
        propagate(70000.0, tol=1e-8, max_steps=10000)
    text = str(caught.value)
    assert text.startswith("Q-law propagation failed: step budget (10000) exhausted at t=")
    assert text.endswith(" < tf=70000.000000")
    stopped = float(text.split("t=")[1].split(" ")[0])
    assert arrival < stopped < 70000.0


def test_end_time_at_the_start_returns_the_start():
    assert propagate(0.0) == {"time": [0.0], "states": [Y0]}


@pytest.mark.parametrize("kwargs, error, text", [
    (dict(y0=Y0[:6]), ValueError, "y0 must have length 7, got 6"),
    (dict(y0=Y0[:6], target=(1.0,)), ValueError, "y0 must have length 7, got 6"),
    (dict(target=(7100.0, 0.0)), ValueError, "target_oe must have length 3, got 2"),
    (dict(h_init=0.0), ValueError, "h_init, tol and max_steps must be positive"),
    (dict(tol=-1e-9), ValueError, "h_init, tol and max_steps must be positive"),
    (dict(max_steps=0), ValueError, "h_init, tol and max_steps must be positive"),
    # a NaN end time would otherwise return the start as a trajectory
    (dict(tf=float("nan")), ValueError, "t0, tf and y0 must be finite"),
    (dict(tf=float("inf")), ValueError, "t0, tf and y0 must be finite"),
    (dict(t0=float("nan")), ValueError, "t0, tf and y0 must be finite"),
    (dict(y0=[float("nan")] + list(Y0[1:])), ValueError, "t0, tf and y0 must be finite"),
    # the loop runs forwards only: it would return the start alone
    (dict(tf=-3600.0), ValueError, "tf must not precede t0"),
    (dict(t0=8.2e8, tf=8.2e8 - 5.0), ValueError, "tf must not precede t0"),
    (dict(h_init=float("nan")), PropagationFailure,
     "Q-law propagation failed: Q-law propagation produced non-finite values"),
    (dict(tol=float("nan")), PropagationFailure,
     "Q-law propagation failed: Q-law propagation produced non-finite values"),
    (dict(isp=0.0), PropagationFailure, "Q-law propagation failed: Q-law propagation produced non-finite values"),
    # after an accepted first step of 1e-7 s the next one is at most 5e-7 s
    (dict(h_init=1e-7), PropagationFailure, "Q-law propagation failed: step size collapsed below 1e-6 at t=0.000000"),
    (dict(max_steps=1), PropagationFailure,
     "Q-law propagation failed: step budget (1) exhausted at t=10.000000 < tf=1000.000000"),
])
def test_propagation_failures(kwargs, error, text):
    with pytest.raises(error) as caught:
        propagate(kwargs.pop("tf", 1000.0), **kwargs)
    assert type(caught.value) is error and str(caught.value) == text


def test_failure_without_the_host_package_is_a_runtime_error(monkeypatch):
    import orvik.exceptions
    monkeypatch.delattr(orvik.exceptions, "PropagationFailure")
    with pytest.raises(RuntimeError) as caught:
        propagate(1000.0, isp=0.0)
    assert type(caught.value) is RuntimeError
    assert str(caught.value) == "Q-law propagation failed: Q-law propagation produced non-finite values"
