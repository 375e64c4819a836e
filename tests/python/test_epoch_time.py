"""Every propagator whose time is an epoch keeps its clock to the bit: the same orbit under forces that
do not depend on time ends where it ends from ET 0 whatever the start epoch, event times move with
the epoch, and every shape of output grid is served alike (the requested times returned as asked)."""
import math

import numpy as np
import pytest

import _integrators as m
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
