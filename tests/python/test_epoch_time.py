"""Every propagator whose time is an epoch keeps its clock to the bit: the same orbit under forces that
do not depend on time ends where it ends from ET 0 whatever the start epoch, event times move with
the epoch, and every shape of output grid is served alike (the requested times returned as asked)."""
import math

import numpy as np
import pytest

import _integrators as m
from test_lowthrust import direction, rocket
from test_propagation import kepler

MU = 398600.4418
X0 = [7000.0, 0.0, 0.0, 0.0, 7.5, 0.5]
SPAN = 21600.0
POINT_MASS = [("point_mass", MU)]
THRUST_OFF = (1.0, 3000.0, 0.0, 1.0, 0.0, 0.0)
# Real epochs from 1905 to 2031; at 8.2e8 s one ulp of the time is 1.2e-7 s, at -3e9 s 4.8e-7 s.
EPOCHS = [8.2e8, 6.4e8, 1.0e9, -3.0e9]


def two_body(t, y):
    k = -MU / math.sqrt(y[0] ** 2 + y[1] ** 2 + y[2] ** 2) ** 3
    return [y[3], y[4], y[5], k * y[0], k * y[1], k * y[2]]


# Each runs X0 from epoch e over SPAN under the Earth's point mass alone and returns the result.
RUNS = {
    "propagate_compiled": lambda e, t_eval: m.propagate_compiled(m.RkMethod.PD78, e, X0, 60.0, 1e-12, t_eval, "EARTH",
                                                                 POINT_MASS, 500000),
    "propagate_segments_py": lambda e, t_eval: {"time": t_eval, "states": m.propagate_segments_py(
        "EARTH", POINT_MASS, [e], [e + SPAN], [X0], [t_eval], 1e-12)[0]},
    "propagate_compiled_lowthrust": lambda e, t_eval: m.propagate_compiled_lowthrust(
        m.RkMethod.PD78, e, X0 + [1000.0], 60.0, 1e-12, t_eval, "EARTH", POINT_MASS, THRUST_OFF, 500000),
    "propagate_compiled_lowthrust_sensitivity": lambda e, t_eval: m.propagate_compiled_lowthrust_sensitivity(
        m.RkMethod.PD78, e, X0 + [1000.0], 60.0, 1e-12, t_eval, "EARTH", POINT_MASS, THRUST_OFF[:5], 500000),
    "propagate_compiled_stm_py": lambda e, t_eval: m.propagate_compiled_stm_py("EARTH", POINT_MASS, (e, e + SPAN),
                                                                               t_eval, X0, 1e-12, 1e-12),
    "propagate_compiled_ias15_py": lambda e, t_eval: m.propagate_compiled_ias15_py("EARTH", POINT_MASS, (e, e + SPAN),
                                                                                   t_eval, X0, 1e-13),
    "propagate_with_state_py": lambda e, t_eval: m.propagate_with_state_py(["EARTH"], "EARTH", [MU], (e, e + SPAN),
                                                                           t_eval, X0, 1e-14, 1e-14),
    "propagate_with_stm_py": lambda e, t_eval: m.propagate_with_stm_py(["EARTH"], "EARTH", [MU], (e, e + SPAN),
                                                                       t_eval, X0, 1e-14, 1e-14),
    "solve_ivp_py": lambda e, t_eval: m.solve_ivp_py((e, e + SPAN), X0, t_eval, 1e-14, 1e-14, two_body),
    "solve_ivp_events_py": lambda e, t_eval: m.solve_ivp_events_py((e, e + SPAN), X0, t_eval, 1e-14, 1e-14, two_body,
                                                                   [(lambda t, y: y[1], False, 0.0)]),
}
# The loops that return only their end state.
END_STATES = {
    "qlaw_propagate_py": lambda e: m.qlaw_propagate_py(e, e + SPAN, X0 + [1000.0], [7100.0, 0.0, 0.1], MU, 0.0,
                                                       3000.0, 10.0, 1e-10, 100000)["states"][-1],
    "lowthrust_shooting_evaluate_py": lambda e: m.lowthrust_shooting_evaluate_py(
        [(0.0, 0.0, 0.0), (0.0, 1.0, 0.2)], e, e + SPAN, X0 + [1000.0], "EARTH", POINT_MASS, 1.0, 3000.0,
        False)["states"][-1],
}


def end_state(name, e):
    if name in END_STATES:
        return np.array(END_STATES[name](e)[:6])
    return np.array(RUNS[name](e, [e, e + SPAN])["states"][-1][:6])


@pytest.mark.parametrize("name", sorted(RUNS) + sorted(END_STATES))
def test_the_same_orbit_ends_alike_from_every_epoch(name):
    at_zero = end_state(name, 0.0)
    error = np.linalg.norm(at_zero[:3] - kepler(X0, SPAN, MU)[:3])
    assert error < 1e-6
    for e in EPOCHS:
        assert np.linalg.norm(end_state(name, e)[:3] - at_zero[:3]) <= 3.0 * error, e


def test_event_times_move_with_the_epoch():
    def crossings(e):
        return RUNS["solve_ivp_events_py"](e, [e, e + SPAN])["t_events"][0]

    at_zero = crossings(0.0)
    assert len(at_zero) == 7
    for e in EPOCHS:
        shifted = crossings(e)
        assert len(shifted) == len(at_zero)
        # Each is the best double of the crossing: within an ulp of the epoch's time.
        assert max(abs((t - e) - t0) for t, t0 in zip(shifted, at_zero)) <= np.spacing(abs(e)), e


ACCEPTED = {
    "duplicate start": [0.0, 0.0, SPAN],
    "an output 2e-9 after t0": [0.0, 2e-9, SPAN],
    "two outputs 5e-10 apart": [0.0, 5000.0, 5000.0 + 5e-10, SPAN],
    "an output 1e-8 after t0": [0.0, 1e-8, SPAN],
    "outputs off the second": [0.0, 1000.1, 7777.7, SPAN],
}
REFUSED = {
    "decreasing": [0.0, SPAN, 5000.0],
    "before t0": [-10.0, SPAN],
}
# Outcome of the refused shapes by propagator; absent: served like any other grid (the solve heads
# for each output time in turn, whichever side of t it lies).
FORWARD_ONLY = (ValueError, "t_eval must be non-decreasing and start no earlier than t0")
REFUSALS = {
    "propagate_compiled": {"decreasing": FORWARD_ONLY, "before t0": FORWARD_ONLY},
    "propagate_compiled_lowthrust": {"decreasing": FORWARD_ONLY, "before t0": FORWARD_ONLY},
    "propagate_compiled_lowthrust_sensitivity": {"decreasing": FORWARD_ONLY, "before t0": FORWARD_ONLY},
    "propagate_segments_py": {
        shape: (ValueError, "t_eval_list[0] must be non-decreasing and start no earlier than seg_t0[0]")
        for shape in REFUSED},
    "propagate_compiled_ias15_py": {shape: (ValueError, "t_eval must be monotonic in the direction of t_span")
                                    for shape in REFUSED},
    "propagate_compiled_stm_py": {
        "decreasing": (ValueError, "t_eval must be non-decreasing"),
        "before t0": (RuntimeError, "STM propagation failed: step size collapsed below minimum after 1 steps")},
}


@pytest.mark.parametrize("epoch", [0.0, 8.2e8])
@pytest.mark.parametrize("shape", sorted(ACCEPTED) + sorted(REFUSED))
@pytest.mark.parametrize("name", sorted(RUNS))
def test_output_grid_shapes(name, shape, epoch):
    t_eval = [epoch + t for t in {**ACCEPTED, **REFUSED}[shape]]
    refusal = REFUSALS.get(name, {}).get(shape)
    if refusal:
        with pytest.raises(refusal[0]) as raised:
            RUNS[name](epoch, t_eval)
        assert refusal[1] in str(raised.value)
        return
    result = RUNS[name](epoch, t_eval)
    assert result["time"] == t_eval
    states = np.array(result["states"])[:, :6]
    assert len(states) == len(t_eval)
    # Outputs within 1e-9 of each other (or of t0) carry one state; the rest lie on the orbit.
    for t, state in zip(t_eval, states):
        assert np.linalg.norm(state[:3] - kepler(X0, t - epoch, MU)[:3]) < 1e-6


# ---- outputs microseconds apart, small steps and events, from epochs up to 1e10 s ----
# The generic solve's floors (an output counted as reached, the smallest step) are measured on the
# elapsed time: a run from any epoch serves what it would serve from ET 0.
IVP_RUNS = {
    "solve_ivp_py": lambda span, t_eval, max_step: m.solve_ivp_py(span, X0, t_eval, 1e-12, 1e-12, two_body,
                                                                  max_step=max_step),
    "solve_ivp_events_py": lambda span, t_eval, max_step: m.solve_ivp_events_py(
        span, X0, t_eval, 1e-12, 1e-12, two_body, [(lambda t, y: y[1], False, 0.0)], max_step=max_step),
    "propagate_with_state_py": lambda span, t_eval, max_step: m.propagate_with_state_py(
        ["EARTH"], "EARTH", [MU], span, t_eval, X0, 1e-12, 1e-12, max_step=max_step),
    "propagate_with_stm_py": lambda span, t_eval, max_step: m.propagate_with_stm_py(
        ["EARTH"], "EARTH", [MU], span, t_eval, X0, 1e-12, 1e-12, max_step=max_step),
}
# Offsets from the start epoch and max_step.
CLOSE_GRIDS = {
    "1e-6 after the start": ([0.0, 1e-6, 1e-6 + 1e-4, 300.0], None),
    "5e-6 after the start": ([0.0, 5e-6, 300.0], None),
    "1e-5 apart mid-span": ([0.0, 100.0, 100.0 + 1e-5, 100.0 + 2e-5, 300.0], None),
    "5e-5 apart mid-span": ([0.0, 100.0, 100.0 + 5e-5, 300.0], None),
    "4e-6 apart off the second": ([0.0, 3600.1234567, 3600.1234567 + 4e-6, 7200.5], None),
    "max_step 1e-5 over 0.2 s": ([0.0, 0.2], 1e-5),
}
LARGE_EPOCHS = [6.0e8, 8.2e8, 1.3e9, -3.0e9, 5.0e9, 1.0e10]


def output_errors(name, epoch, offsets, max_step):
    """The requested times as elapsed seconds and each output's distance from Kepler there."""
    t_eval = [epoch + x for x in offsets]
    result = IVP_RUNS[name]((epoch, t_eval[-1]), t_eval, max_step)
    assert result["time"] == t_eval
    elapsed = [t - epoch for t in t_eval]
    return elapsed, [np.linalg.norm(np.array(s[:3]) - kepler(X0, t, MU)[:3])
                     for t, s in zip(elapsed, result["states"])]


@pytest.mark.parametrize("grid", sorted(CLOSE_GRIDS))
@pytest.mark.parametrize("name", sorted(IVP_RUNS))
def test_close_outputs_are_served_as_from_et_zero(name, grid):
    offsets, max_step = CLOSE_GRIDS[grid]
    for e in LARGE_EPOCHS:
        elapsed, errors = output_errors(name, e, offsets, max_step)
        # The ET-0 run of the same elapsed times: the epoch rounds the requested offsets.
        _, at_zero = output_errors(name, 0.0, elapsed, max_step)
        assert max(errors) <= 3.0 * max(at_zero), e


@pytest.mark.parametrize("epoch", [0.0] + LARGE_EPOCHS)
def test_a_terminal_event_next_to_the_start_is_found(epoch):
    # y = t - t0 crosses 2e-5 before the only output at 5e-5: the solve ends there, at every epoch.
    result = m.solve_ivp_events_py((epoch, epoch + 1.0), [0.0], [epoch + 5e-5], 1e-10, 1e-10, lambda t, y: [1.0],
                                   [(lambda t, y: y[0] - 2e-5, True, 0.0)])
    assert result["success"] and result["terminal_event"] == 0
    assert result["y_events"][0][0][0] == pytest.approx(2e-5, abs=1e-18)
    assert result["states"] == result["y_events"][0]
    assert abs((result["t_events"][0][0] - epoch) - 2e-5) <= np.spacing(abs(epoch)) + 1e-18


@pytest.mark.parametrize("span", [2e-5, 1e-3])
@pytest.mark.parametrize("solve", ["solve_ivp_py", "solve_ivp_events_py"])
def test_a_stiff_decay_solves_from_every_epoch(solve, span):
    def decay(e):
        t_eval = [e, e + span]
        if solve == "solve_ivp_py":
            result = m.solve_ivp_py((e, e + span), [1.0], t_eval, 1e-10, 1e-14, lambda t, y: [-1e6 * y[0]])
        else:
            result = m.solve_ivp_events_py((e, e + span), [1.0], t_eval, 1e-10, 1e-14, lambda t, y: [-1e6 * y[0]],
                                           [(lambda t, y: y[0] - 0.5, False, 0.0)])
        assert result["success"], (e, result["message"])
        elapsed = t_eval[-1] - e
        return elapsed, abs(result["states"][-1][0] - math.exp(-1e6 * elapsed))

    for e in LARGE_EPOCHS:
        elapsed, error = decay(e)
        assert elapsed > 0.9 * span
        # exp(-1000) underflows: that run's error is the rounding of an exact zero.
        assert error <= 3.0 * decay(0.0)[1] + 1e-300 if elapsed == span else error <= 1e-10, e


def test_equal_t_span_ends_return_the_start_state():
    # t0 + 1e-12 is t0 at a large epoch: every propagator taking a t_span returns its outputs there.
    e = 1.0e10
    for run in (lambda: m.propagate_compiled_ias15_py("EARTH", POINT_MASS, (e, e + 1e-12), [e, e + 1e-12], X0, 1e-13),
                lambda: m.propagate_compiled_stm_py("EARTH", POINT_MASS, (e, e + 1e-12), [e, e + 1e-12], X0, 1e-12,
                                                    1e-12),
                lambda: m.propagate_with_state_py(["EARTH"], "EARTH", [MU], (e, e + 1e-12), [e, e + 1e-12], X0,
                                                  1e-12, 1e-12),
                lambda: m.solve_ivp_py((e, e + 1e-12), X0, [e, e + 1e-12], 1e-12, 1e-12, two_body)):
        result = run()
        assert result["time"] == [e, e]
        assert [list(s[:6]) for s in result["states"]] == [X0, X0]


# ---- low-thrust shooting: one boundary between two segments ----
# Span, segments (none dividing the span evenly in binary) and thrust; a coasting arc runs under the
# Earth's point mass against Kepler, a thrusting one force-free against the rocket equation.
SHOOTING_CASES = {
    "3 coasting over 7000 s": (7000.0, 3, False),
    "6 coasting over 86400.1234567 s": (86400.1234567, 6, False),
    "7 thrusting over 86400.1234567 s": (86400.1234567, 7, True),
    "9 thrusting over 10000 s": (10000.0, 9, True),
}
SHOOTING_THRUST, SHOOTING_ISP = 0.5, 3000.0


def shooting_error(case, epoch, with_jacobian):
    span, n, thrust = SHOOTING_CASES[case]
    controls = [[0.7 if thrust else 0.0, 0.9 * k - 2.0, 0.3 - 0.1 * k] for k in range(n)]
    x0 = X0 + [1000.0]
    out = m.lowthrust_shooting_evaluate_py(controls, epoch, epoch + span, x0, "EARTH", [] if thrust else POINT_MASS,
                                           SHOOTING_THRUST, SHOOTING_ISP, with_jacobian)
    times = out["time"]
    # The reported times are the boundaries integrated: from t0, each once, ending on tf.
    assert times[0] == epoch and times[-1] == epoch + span and all(b > a for a, b in zip(times, times[1:]))
    elapsed = [t - epoch for t in times]
    if not thrust:
        return np.linalg.norm(np.array(out["states"][-1][:3]) - kepler(X0, elapsed[-1], MU)[:3])
    r, v, mass = np.array(X0[:3]), np.array(X0[3:]), 1000.0
    for (throttle, theta1, theta2), a, b in zip(controls, elapsed, elapsed[1:]):
        distance, speed = rocket(throttle, b - a, SHOOTING_THRUST, SHOOTING_ISP, mass)
        u = direction(theta1, theta2)
        r, v = r + v * (b - a) + float(distance) * u, v + float(speed) * u
        mass -= throttle * SHOOTING_THRUST / (SHOOTING_ISP * 9.81) * (b - a)
    return np.linalg.norm(np.array(out["states"][-1][:3]) - r)


@pytest.mark.parametrize("with_jacobian", [False, True])
@pytest.mark.parametrize("case", sorted(SHOOTING_CASES))
def test_shooting_segments_meet_at_every_epoch(case, with_jacobian):
    at_zero = shooting_error(case, 0.0, with_jacobian)
    assert at_zero < 1e-6
    # A force-free thrusting arc is integrated to the rounding of its end position (up to 7e5 km,
    # whose ulp is 1.2e-10 km), which the bound must allow for.
    for e in LARGE_EPOCHS:
        assert shooting_error(case, e, with_jacobian) <= 3.0 * at_zero + 5e-10, e
