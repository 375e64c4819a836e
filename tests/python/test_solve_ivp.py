"""solve_ivp_py and solve_ivp_events_py against scipy and analytic solutions, and their failure reports."""
import math

import numpy as np
import pytest
from scipy.integrate import solve_ivp as scipy_solve_ivp

from _integrators import RkMethod, solve_ivp_events_py, solve_ivp_py


def kepler(t, y):
    x, yy, vx, vy = y
    r3 = (x * x + yy * yy) ** 1.5
    return [vx, vy, -x / r3, -yy / r3]


def kepler_start(e):
    # Pericentre of an orbit with a = 1, mu = 1: period 2π.
    return [1.0 - e, 0.0, 0.0, math.sqrt((1.0 + e) / (1.0 - e))]


def test_tolerances_control_the_error_on_an_eccentric_orbit():
    y0 = kepler_start(0.7)
    t_eval = np.linspace(0.0, 4 * math.pi, 9).tolist()
    reference = scipy_solve_ivp(kepler, (0.0, 4 * math.pi), y0, method="DOP853", t_eval=t_eval, rtol=1e-13,
                                atol=1e-13).y.T
    errors = []
    for tol in (1e-6, 1e-8, 1e-10, 1e-12):
        result = solve_ivp_py((0.0, 4 * math.pi), y0, t_eval, tol, tol, kepler)
        assert result["success"] and result["message"] == ""
        assert result["time"] == t_eval and result["n_steps"] == len(t_eval)
        errors.append(np.max(np.abs(np.array(result["states"]) - reference)))
    assert errors[-1] < 1e-9
    assert all(later < earlier / 5 for earlier, later in zip(errors, errors[1:]))


def test_zero_right_hand_side_and_backward_runs():
    flat = solve_ivp_py((0.0, 1.0), [1.0], [0.0, 0.5, 1.0], 1e-6, 1e-6, lambda t, y: [0.0])
    assert flat["states"] == [[1.0], [1.0], [1.0]] and flat["time"] == [0.0, 0.5, 1.0] and flat["n_steps"] == 3
    back = solve_ivp_py((1.0, 0.0), [math.e], [1.0, 0.5, 0.0], 1e-12, 1e-12, lambda t, y: y)
    assert back["time"] == [1.0, 0.5, 0.0]
    assert back["states"][-1][0] == pytest.approx(1.0, abs=1e-10)


class Boom(Exception):
    pass


def fail_after(n):
    calls = [0]

    def f(t, y):
        calls[0] += 1
        if calls[0] > n:
            raise Boom("gave up")
        return y
    return f


@pytest.mark.parametrize("kwargs, states, time, message", [
    (dict(f=fail_after(0)), 1, [0.0], "right-hand side failed at t=0: gave up"),
    (dict(f=lambda t, y: "no"), 1, [0.0], "right-hand side failed at t=0: a str cannot be converted to a list"),
    (dict(f=fail_after(40)), None, None, "gave up"),
    (dict(max_steps=3), None, None, "max_steps = 3 exhausted"),
    (dict(f=lambda t, y: [float("nan")]), 1, [0.0], "NaN"),
])
def test_quiet_stops_report_failure(kwargs, states, time, message):
    arguments = dict(t_span=(0.0, 2.0), y0=[1.0], t_eval=[0.0, 1.0, 2.0], rtol=1e-10, atol=1e-10, f=lambda t, y: y)
    arguments.update(kwargs)
    result = solve_ivp_py(**arguments)
    assert result["success"] is False and message in result["message"]
    assert len(result["states"]) == len(result["time"]) < 3
    if states is not None:
        assert len(result["states"]) == states and result["time"] == time


def test_failure_at_start_is_labelled_t0():
    result = solve_ivp_py((0.0, 2.0), [1.0], [1.0, 2.0], 1e-8, 1e-8, fail_after(0))
    assert result["time"] == [0.0] and result["states"] == [[1.0]]
    events = solve_ivp_events_py((0.0, 2.0), [1.0], [1.0, 2.0], 1e-8, 1e-8, fail_after(0), [])
    assert events["time"] == [0.0] and events["n_steps"] == 0 and not events["success"]


def test_equal_span_ends_do_not_burn_the_budget():
    calls = [0]

    def f(t, y):
        calls[0] += 1
        return y
    result = solve_ivp_py((0.0, 0.0), [1.0], [0.0, 1.0], 1e-8, 1e-8, f)
    assert result["states"] == [[1.0]] and not result["success"] and calls[0] < 100


@pytest.mark.parametrize("exception", [KeyboardInterrupt, SystemExit])
def test_base_exceptions_propagate(exception):
    def f(t, y):
        raise exception()
    with pytest.raises(exception):
        solve_ivp_py((0.0, 1.0), [1.0], [1.0], 1e-8, 1e-8, f)
    with pytest.raises(exception):
        solve_ivp_events_py((0.0, 1.0), [1.0], [1.0], 1e-8, 1e-8, lambda t, y: y, [(lambda t, y: f(t, y), False, 0.0)])


NAN = float("nan")


@pytest.mark.parametrize("kwargs, message", [
    (dict(y0=[]), "y0 must not be empty"),
    (dict(t_eval=[]), "t_eval must not be empty"),
    (dict(rtol=0.0), "rtol and atol must be positive"),
    (dict(atol=-1.0), "rtol and atol must be positive"),
    (dict(rtol=NAN), "rtol and atol must be positive"),
    (dict(atol=NAN), "rtol and atol must be positive"),
    (dict(max_step=0.0), "max_step must be positive"),
    (dict(max_step=NAN), "max_step must be positive"),
    (dict(t_span=(0.0, 1.0, 2.0)), "expected tuple of length 2, but got tuple of length 3"),
])
@pytest.mark.parametrize("solve", ["plain", "events"])
def test_validation(solve, kwargs, message):
    arguments = dict(t_span=(0.0, 1.0), y0=[1.0], t_eval=[1.0], rtol=1e-8, atol=1e-8, f=lambda t, y: y)
    arguments.update(kwargs)
    with pytest.raises(ValueError) as caught:
        if solve == "plain":
            solve_ivp_py(**arguments)
        else:
            solve_ivp_events_py(**arguments, events=[])
    assert caught.value.args[0] == message


def test_span_must_be_a_tuple():
    with pytest.raises(TypeError, match=r"^argument 't_span': 'list' object cannot be converted to 'PyTuple'$"):
        solve_ivp_py([0.0, 1.0], [1.0], [1.0], 1e-8, 1e-8, lambda t, y: y)


# ---- events ----

def oscillator(t, y):
    return [y[1], -y[0]]


@pytest.mark.parametrize("method", [None, RkMethod.PD45, RkMethod.PD78, RkMethod.RK89])
def test_event_times_are_as_accurate_as_the_integration(method):
    # x = cos t crosses zero downward at π/2 + kπ.
    result = solve_ivp_events_py((0.0, 10.0), [1.0, 0.0], [10.0], 1e-11, 1e-11, oscillator,
                                 [(lambda t, y: y[0], False, -1.0), (lambda t, y: y[0], False, 1.0)], method=method)
    assert result["success"]
    down = [math.pi / 2 + 2 * k * math.pi for k in range(2)]
    up = [3 * math.pi / 2]
    assert np.allclose(result["t_events"][0], down, atol=1e-8, rtol=0)
    assert np.allclose(result["t_events"][1], up, atol=1e-8, rtol=0)
    for t, y in zip(result["t_events"][0], result["y_events"][0]):
        assert y == pytest.approx([math.cos(t), -math.sin(t)], abs=1e-8)
    assert result["terminal_event"] is None and result["time"] == [10.0]


def test_terminal_event_ends_at_the_crossing():
    result = solve_ivp_events_py((0.0, 1.0), [0.0], [0.0, 1.0], 1e-10, 1e-10, lambda t, y: [1.0],
                                 [(lambda t, y: y[0] - 0.5, True, 0.0)])
    assert result["terminal_event"] == 0
    assert result["time"] == [0.0, pytest.approx(0.5, abs=1e-12)]
    assert result["states"][-1] == [pytest.approx(0.5, abs=1e-12)]
    assert result["t_events"] == [[result["time"][-1]]] and result["y_events"] == [[result["states"][-1]]]
    assert list(result) == ["states", "time", "n_steps", "t_events", "y_events", "terminal_event", "success",
                            "message"]


def test_failing_event_stops_without_a_bogus_crossing():
    def g(t, y):
        if t > 0.3:
            raise Boom("event broke")
        return y[0] - 0.5
    result = solve_ivp_events_py((0.0, 1.0), [0.0], [0.0, 1.0], 1e-10, 1e-10, lambda t, y: [1.0], [(g, True, 0.0)])
    assert result["success"] is False and "event broke" in result["message"]
    assert result["t_events"] == [[]] and result["terminal_event"] is None


@pytest.mark.parametrize("events, error, message", [
    ([[lambda t, y: 0.0, True, 0.0]], TypeError, "argument 'events': 'list' object cannot be converted to 'PyTuple'"),
    ([(lambda t, y: 0.0, 1, 0.0)], TypeError, "argument 'events': 'int' object cannot be converted to 'PyBool'"),
    ([(lambda t, y: 0.0, True)], ValueError, "expected tuple of length 3, but got tuple of length 2"),
    ("events", TypeError, "argument 'events': a str cannot be converted to a list"),
])
def test_malformed_events(events, error, message):
    with pytest.raises(error) as caught:
        solve_ivp_events_py((0.0, 1.0), [0.0], [1.0], 1e-8, 1e-8, lambda t, y: [1.0], events)
    assert caught.value.args[0] == message


def test_events_survive_the_caller_dropping_them():
    events = [(lambda t, y: y[0] - 0.5, False, 0.0)]

    def f(t, y):
        events.clear()  # the solve holds its own references
        return [1.0]
    result = solve_ivp_events_py((0.0, 1.0), [0.0], [1.0], 1e-10, 1e-10, f, events)
    assert result["t_events"][0] == [pytest.approx(0.5, abs=1e-12)]
