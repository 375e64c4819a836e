"""propagate_compiled and propagate_segments_py: Kepler's equation, DE440 point-mass models against
scipy DOP853 on spiceypy positions, step counting and thrust windows, refusals, and segment batches
in both modes."""
import functools
import math
import sys
import threading
import time

import numpy as np
import pytest

import _integrators as native
from conftest import de440_loaded

PD45, PD78, RK89 = native.RkMethod.PD45, native.RkMethod.PD78, native.RkMethod.RK89
MU = 398600.4418
KEPLER_X0 = [7000.0, 0.0, 0.0, 0.0, 8.003798178945152, 4.620995033153418]
POINT_MASS = [("point_mass", MU)]
GM = {"EARTH": 398600.435507, "MOON": 4902.800118, "SUN": 132712440018.0}  # DE440
DAY = 86400.0
ET_2025 = 788961669.1839  # 2025 JAN 01 00:00 UTC
ET_2026 = 820540869.1839  # 2026 JAN 01 12:00 UTC
CACHE_MISS = "EPHEM_CACHE_MISS"


def kepler(x0, t, mu=MU):
    """The two-body state at t from Kepler's equation (elliptic orbit) through f and g."""
    r0, v0 = np.array(x0[:3]), np.array(x0[3:])
    rn = np.linalg.norm(r0)
    a = 1.0 / (2.0 / rn - v0 @ v0 / mu)
    n = math.sqrt(mu / a ** 3)
    e_cos, e_sin = 1.0 - rn / a, (r0 @ v0) / math.sqrt(mu * a)
    e = math.hypot(e_cos, e_sin)
    e0 = math.atan2(e_sin, e_cos)
    mean = e0 - e_sin + n * t
    ecc = mean
    for _ in range(50):
        ecc -= (ecc - e * math.sin(ecc) - mean) / (1.0 - e * math.cos(ecc))
    de = ecc - e0
    f, g = 1.0 - a / rn * (1.0 - math.cos(de)), t - (de - math.sin(de)) / n
    r = f * r0 + g * v0
    rr = np.linalg.norm(r)
    fd, gd = -math.sqrt(mu * a) * math.sin(de) / (rr * rn), 1.0 - a / rr * (1.0 - math.cos(de))
    return np.concatenate([r, fd * r0 + gd * v0])


KEPLER_PERIOD = 2.0 * math.pi * math.sqrt((1.0 / (2.0 / 7000.0 - (8.003798178945152 ** 2 + 4.620995033153418 ** 2)
                                                  / MU)) ** 3 / MU)


def run(t_eval, forces=POINT_MASS, y0=KEPLER_X0, t0=0.0, h_init=60.0, tol=1e-11, method=PD78, max_steps=500000,
        observer="EARTH"):
    return native.propagate_compiled(method, t0, y0, h_init, tol, t_eval, observer, forces, max_steps)


# ---- propagate_compiled: accuracy ----

@pytest.mark.parametrize("method", [PD45, PD78, RK89])
def test_kepler_orbit_error_falls_with_tol(method):
    t_eval = [0.0, 10000.0, 3.0 * KEPLER_PERIOD]
    errors = []
    for tol in (1e-6, 1e-9, 1e-11):
        result = run(t_eval, h_init=600.0, tol=tol, method=method)
        assert result["time"] == t_eval
        states = np.array(result["states"])
        assert states[0].tolist() == KEPLER_X0
        reference = np.array([kepler(KEPLER_X0, t) for t in t_eval])
        errors.append(np.linalg.norm(states[:, :3] - reference[:, :3], axis=1))
        # The reference's own velocity is good to a few 1e-9 km/s after three periods.
        assert np.max(np.linalg.norm(states[:, 3:] - reference[:, 3:], axis=1)) < max(10.0 * tol, 1e-8)
    assert errors[0][2] > errors[1][2] > errors[2][2]
    assert max(errors[2]) < 1e-8


@pytest.fixture(scope="module")
def de440():
    with de440_loaded() as (path, _):
        yield path


@functools.cache
def dop853_reference(center, others, et0, x0, span):
    """Point masses on spiceypy positions by scipy's DOP853 at rtol = atol = 1e-13, integrating the
    time elapsed since et0 so that its own clock is not rounded at the epoch's scale."""
    import spiceypy
    from scipy.integrate import solve_ivp

    def rhs(tau, x):
        r = x[:3]
        a = -GM[center] * r / np.linalg.norm(r) ** 3
        for body in others:
            b = np.array(spiceypy.spkpos(body, et0 + tau, "J2000", "NONE", center)[0])
            d = r - b
            a = a - GM[body] * (d / np.linalg.norm(d) ** 3 + b / np.linalg.norm(b) ** 3)
        return np.concatenate([x[3:], a])

    solution = solve_ivp(rhs, (0.0, span), np.array(x0), method="DOP853", rtol=1e-13, atol=1e-13)
    return solution.y[:, -1]


V_LEO = math.sqrt(GM["EARTH"] / 7000.0)
V_LLO = math.sqrt(GM["MOON"] / 1837.4)
ORBITS = {
    "leo": ("EARTH", ("MOON", "SUN"), (7000.0, 0.0, 0.0, 0.0, V_LEO * math.cos(0.5), V_LEO * math.sin(0.5))),
    "llo": ("MOON", ("EARTH", "SUN"), (1837.4, 0.0, 0.0, 0.0, 0.0, V_LLO)),
    "inclined llo": ("MOON", ("EARTH", "SUN"), (1837.4, 0.0, 0.0, 0.0, 0.3 * V_LLO, 0.95 * V_LLO)),
}


# The clock keeps the elapsed time exactly at any epoch, so a 2025 or 2026 start agrees as well as
# J2000 does (the absolute time t + h would round by up to 6e-8 s a step there, 1e-6 to 2e-5 km a
# day whatever the tolerance). First steps of 299.3 s: no step is a round number of seconds.
@pytest.mark.parametrize("orbit, et0, days, tol, bound", [
    ("leo", 0.0, 1, 1e-11, 1e-7), ("llo", 0.0, 1, 1e-11, 1e-7), ("leo", ET_2025, 1, 1e-11, 1e-7),
    ("llo", ET_2025, 1, 1e-11, 1e-7), ("inclined llo", ET_2026, 3, 1e-12, 1e-7)])
@pytest.mark.parametrize("cached", [False, True], ids=["spice", "cache"])
def test_point_masses_on_de440_against_dop853(de440, orbit, et0, days, tol, bound, cached):
    center, others, x0 = ORBITS[orbit]
    span = days * DAY
    reference = dop853_reference(center, others, et0, x0, span)
    forces = [("point_mass", GM[center])] + [("third_body", body, GM[body]) for body in others]
    if cached:
        native.enable_ephem_cache([(body, center) for body in others], [], et0 - 3600.0, et0 + span + 3600.0, 600.0)
    try:
        result = run([et0, et0 + span], forces, list(x0), t0=et0, h_init=299.3, tol=tol, observer=center)
    finally:
        native.disable_ephem_cache()
    assert np.linalg.norm(np.array(result["states"][-1][:3]) - reference[:3]) < bound


# ---- propagate_compiled: steps, outputs and counters ----

def test_straight_line_counts_every_attempt_past_h_init_as_capped():
    result = run([5.0, 105.0], [], [7000.0, 0.0, 0.0, 0.0, 1.0, 0.0], t0=5.0, h_init=10.0, tol=1e-9)
    assert list(result) == ["time", "states", "n_steps", "n_rejected", "n_steps_capped"]
    assert (result["n_steps"], result["n_rejected"], result["n_steps_capped"]) == (10, 0, 8)
    assert result["time"] == [5.0, 105.0]
    np.testing.assert_allclose(result["states"][1], [7000.0, 100.0, 0.0, 0.0, 1.0, 0.0], rtol=0, atol=1e-12)


@pytest.mark.parametrize("h_init", [7.0, 25.0, 100.0])
def test_thrust_window_is_integrated_to_tolerance(h_init):
    # 1 N on 1000 kg along +z over [30, 60): 1e-6 km/s² for 30 s, then coasting to t = 100.
    window = [("low_thrust", 1000.0, 1.0, 1030.0, 1060.0, [0.0, 0.0, 2.0], None)]
    result = run([1000.0, 1100.0], window, [0.0] * 6, t0=1000.0, h_init=h_init, tol=1e-12)
    state = result["states"][-1]
    assert abs(state[2] - 1.65e-3) < 1e-10
    assert abs(state[5] - 3e-5) < 1e-12
    assert state[:2] == [0.0, 0.0]


T0 = 1000.0


@pytest.mark.parametrize("t_eval, max_steps, times, n_steps", [
    ([T0], 100, [T0], 0),
    ([T0 + 5e-10, T0 + 100.0], 100, [T0, T0 + 100.0], None),
    # Every leading time at t0 is recorded at the start, the later ones with their own time.
    ([T0, T0, T0 + 4e-10, T0 + 100.0], 100, [T0, T0, T0 + 4e-10, T0 + 100.0], None),
    ([T0, T0 + 50.0, T0 + 50.0 + 5e-10, T0 + 100.0], 100, [T0, T0 + 50.0, T0 + 50.0 + 5e-10, T0 + 100.0], None),
    ([T0, T0 + 10.0], 0, [T0], 0),
    ([T0, T0 + 1e5], 3, [T0], 3),
])
def test_output_times(t_eval, max_steps, times, n_steps):
    result = run(t_eval, t0=T0, max_steps=max_steps)
    assert result["time"] == times
    assert result["states"][0] == KEPLER_X0
    if n_steps is not None:
        assert result["n_steps"] == n_steps
    else:
        assert 0 < result["n_steps"] < 100
    for a, b, ta, tb in zip(result["states"], result["states"][1:], times, times[1:]):
        assert (a == b) == (tb - ta < 1e-9)


NAN, INF = math.nan, math.inf


@pytest.mark.parametrize("changes, error, message", [
    ({"y0": KEPLER_X0[:5]}, ValueError, "y0 must have length 6, got 5"),
    ({"h_init": 0.0}, ValueError, "tol and h_init must be positive"),
    ({"h_init": NAN}, ValueError, "tol and h_init must be positive"),
    ({"tol": -1.0}, ValueError, "tol and h_init must be positive"),
    ({"tol": NAN}, ValueError, "tol and h_init must be positive"),
    ({"t_eval": []}, ValueError, "t_eval must not be empty"),
    ({"t0": NAN}, ValueError, "t0 must be finite"),
    ({"y0": KEPLER_X0[:5] + [INF]}, ValueError, "y0 must be finite"),
    ({"t_eval": [0.0, NAN]}, ValueError, "t_eval must be finite"),
    ({"t_eval": [0.0, 100.0, 50.0]}, ValueError, "t_eval must be non-decreasing and start no earlier than t0"),
    ({"t_eval": [0.0, 100.0, 100.0 - 2e-9]}, ValueError,
     "t_eval must be non-decreasing and start no earlier than t0"),
    ({"t_eval": [-1.0, 100.0]}, ValueError, "t_eval must be non-decreasing and start no earlier than t0"),
    # 100,000,002 values: refused before anything is reserved.
    ({"t_eval": [100.0] * 16_666_667}, ValueError, "result too large: 16666667 output times of 6 values"),
    ({"forces": ("point_mass", MU)}, TypeError, None),
    ({"forces": [("no_such_force",)]}, ValueError, 'unknown force tag "no_such_force"'),
    ({"forces": [("srp_variable_mass", 1.0, 1.0, [])]}, RuntimeError,
     "RK step force error: SRPVariableMass requires acceleration_with_mass"),
    ({"forces": [("point_mass", NAN)]}, RuntimeError, "step produced non-finite values at t=0"),
])
def test_propagate_compiled_failures(changes, error, message):
    kwargs = {"t_eval": [0.0, 100.0]} | changes
    with pytest.raises(error) as caught:
        run(**kwargs)
    assert type(caught.value) is error
    if message is None:
        assert str(caught.value).startswith("argument 'forces_py': ")
    else:
        assert str(caught.value) == message


def test_output_times_a_hair_apart_stay_allowed():
    result = run([0.0, 100.0, 100.0 - 5e-10])
    assert result["time"] == [0.0, 100.0, 100.0 - 5e-10]
    assert result["states"][1] == result["states"][2]


def test_other_python_threads_run_during_a_propagation():
    counter, done = [0], threading.Event()

    def spin():
        while not done.is_set():
            counter[0] += 1
            time.sleep(0)  # hands the lock back at once, so the main thread never waits for it

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1.0)  # no forced switch: the thread runs during the call only if the lock is released
    worker = threading.Thread(target=spin)
    worker.start()
    try:
        before = counter[0]
        run([0.0, 1000.0 * KEPLER_PERIOD], tol=1e-13)
        during = counter[0] - before
    finally:
        done.set()
        worker.join()
        sys.setswitchinterval(interval)
    assert during > 0


# ---- propagate_segments_py ----

LEO_A = [7000.0, 0.0, 0.0, 0.0, 7.5, 0.0]
H_LEO_A = 58.64306286700947


def segment_h_init(state):
    x, y, z, vx, vy, vz = state
    return math.sqrt((x * x + y * y) + z * z) * 6.283185307179586 / math.sqrt((vx * vx + vy * vy) + vz * vz) / 100.0


def segments(forces, starts, states, t_evals, seg_t1=None, rtol=1e-10, **kwargs):
    seg_t1 = seg_t1 if seg_t1 is not None else [t + DAY for t in starts]
    return native.propagate_segments_py("EARTH", forces, starts, seg_t1, states, t_evals, rtol, **kwargs)


@pytest.fixture
def serial(monkeypatch):
    monkeypatch.setenv("ORVIK_MS_PARALLEL", "0")


@pytest.fixture
def parallel(monkeypatch):
    monkeypatch.delenv("ORVIK_MS_PARALLEL", raising=False)


@pytest.mark.parametrize("mode", ["0", None])
def test_segments_equal_propagate_compiled(monkeypatch, mode):
    if mode is None:
        monkeypatch.delenv("ORVIK_MS_PARALLEL", raising=False)
    else:
        monkeypatch.setenv("ORVIK_MS_PARALLEL", mode)
    assert segment_h_init(LEO_A) == H_LEO_A
    still = [7000.0, 0.0, 0.0, 0.0, 0.0, 0.0]  # v = 0: h_init = |seg_t1 - seg_t0|·1e-6
    t_evals = [[0.0, 3000.0, 6000.0], [100.0, 200.0], [50.0, 50.0 + 5e-10, 7000.0]]
    out = segments(POINT_MASS, [0.0, 100.0, 50.0], [LEO_A, still, LEO_A], t_evals, seg_t1=[1.0, 1e7, 50.0])
    expected = [run(t_evals[0], y0=LEO_A, h_init=H_LEO_A, tol=1e-10, method=PD45)["states"],
                run(t_evals[1], y0=still, t0=100.0, h_init=(1e7 - 100.0) * 1e-6, tol=1e-10, method=PD45)["states"],
                run(t_evals[2], y0=LEO_A, t0=50.0, h_init=H_LEO_A, tol=1e-10, method=PD45)["states"]]
    assert out == expected
    assert out[2][0] == LEO_A
    # seg_t1 does not end a segment, and the method is PD45 unless given.
    assert out == segments(POINT_MASS, [0.0, 100.0, 50.0], [LEO_A, still, LEO_A], t_evals, seg_t1=[1.0, 1e7, 50.0],
                           method=PD45, max_steps=500000)
    assert out != segments(POINT_MASS, [0.0, 100.0, 50.0], [LEO_A, still, LEO_A], t_evals, seg_t1=[1.0, 1e7, 50.0],
                           method=PD78)


def test_spent_budget_is_a_short_segment(parallel):
    assert segments(POINT_MASS, [0.0], [LEO_A], [[0.0, 1e5]], max_steps=3) == [[LEO_A]]


def test_empty_batch(parallel):
    assert segments(POINT_MASS, [], [], []) == []


def de440_batch(starts):
    """LEO segments under the Earth, Moon and Sun, one per start time, each over 1/4 day."""
    forces = [("point_mass", GM["EARTH"]), ("third_body", "MOON", GM["MOON"]), ("third_body", "SUN", GM["SUN"])]
    states = [[7000.0 + 10.0 * k, 0.0, 0.0, 0.0, V_LEO, 0.1 * k] for k in range(len(starts))]
    t_evals = [[t, t + 0.1 * DAY, t + 0.25 * DAY] for t in starts]
    return forces, starts, states, t_evals


def test_segments_serial_and_parallel_bit_for_bit_on_a_de440_cache(de440, monkeypatch):
    batch = de440_batch([3600.0 * k for k in range(12)])
    native.enable_ephem_cache([("MOON", "EARTH"), ("SUN", "EARTH")], [], 0.0, 2.0 * DAY, 600.0)
    try:
        monkeypatch.setenv("ORVIK_MS_PARALLEL", "0")
        serial_out = segments(*batch)
        monkeypatch.delenv("ORVIK_MS_PARALLEL")
        assert segments(*batch) == serial_out
        # A cache that serves every lookup needs no kernel, in either mode.
        native.spice_unload(de440)
        try:
            assert segments(*batch) == serial_out
            monkeypatch.setenv("ORVIK_MS_PARALLEL", "0")
            assert segments(*batch) == serial_out
        finally:
            native.spice_furnsh(de440)
    finally:
        native.disable_ephem_cache()


def test_parallel_batch_without_a_cache_never_reaches_the_toolkit(de440, monkeypatch):
    batch = de440_batch([0.0, 3600.0])
    native.disable_ephem_cache()
    for value in [None, "00", "false", ""]:
        if value is None:
            monkeypatch.delenv("ORVIK_MS_PARALLEL", raising=False)
        else:
            monkeypatch.setenv("ORVIK_MS_PARALLEL", value)
        with pytest.raises(RuntimeError) as caught:
            segments(*batch)
        assert str(caught.value).startswith("RK step force error: ")
        assert CACHE_MISS in str(caught.value) and "ephem cache not enabled" in str(caught.value)
        # The strict flag is back: a serial batch falls back to the toolkit, as a single propagation does.
        monkeypatch.setenv("ORVIK_MS_PARALLEL", "0")
        out = segments(*batch)
        forces, starts, states, t_evals = batch
        assert out[1] == run(t_evals[1], forces, states[1], t0=starts[1], h_init=segment_h_init(states[1]), tol=1e-10,
                             method=PD45)["states"]


@pytest.mark.parametrize("mode", ["0", None])
def test_lowest_failed_segment_wins(de440, monkeypatch, mode):
    if mode is None:
        monkeypatch.delenv("ORVIK_MS_PARALLEL", raising=False)
    else:
        monkeypatch.setenv("ORVIK_MS_PARALLEL", mode)
    # Segments 1 and 3 start beyond the cache, each failing with its own epoch.
    batch = de440_batch([0.0, 3.0 * DAY, 3600.0, 5.0 * DAY, 7200.0])
    native.enable_ephem_cache([("MOON", "EARTH"), ("SUN", "EARTH")], [], 0.0, 2.0 * DAY, 600.0)
    try:
        with pytest.raises(RuntimeError) as caught:
            segments(*batch)
    finally:
        native.disable_ephem_cache()
    assert str(caught.value).startswith("RK step force error: ")
    assert "ephem cache et 259200 out of range" in str(caught.value)


GOOD = {"forces": POINT_MASS, "starts": [0.0], "states": [LEO_A], "t_evals": [[0.0, 10.0]], "seg_t1": [100.0],
        "rtol": 1e-10}


@pytest.mark.parametrize("changes, error, message", [
    ({"seg_t1": [1.0, 2.0]}, ValueError, "seg_t0/seg_t1/seg_states/t_eval_list 长度必须一致"),
    ({"states": []}, ValueError, "seg_t0/seg_t1/seg_states/t_eval_list 长度必须一致"),
    ({"forces": []}, ValueError, "forces must not be empty"),
    ({"forces": [], "starts": [], "states": [], "t_evals": [], "seg_t1": []}, ValueError, "forces must not be empty"),
    ({"forces": "point_mass"}, TypeError, None),
    ({"forces": (("point_mass", "x"),)}, TypeError, "point_mass mu must be float"),
    ({"states": [LEO_A[:5]]}, ValueError, "state must have 6 elements"),
    ({"t_evals": [[]]}, ValueError, "t_eval must not be empty"),
    ({"rtol": 0.0}, ValueError, "rtol must be positive"),
    ({"rtol": NAN}, ValueError, "rtol must be positive"),
    ({"starts": [INF]}, ValueError, "seg_t0[0] must be finite"),
    ({"seg_t1": [NAN]}, ValueError, "seg_t1[0] must be finite"),
    ({"states": [LEO_A[:5] + [NAN]]}, ValueError, "seg_states[0] must be finite"),
    ({"t_evals": [[0.0, NAN]]}, ValueError, "t_eval_list[0] must be finite"),
    ({"t_evals": [[0.0, 10.0, 5.0]]}, ValueError,
     "t_eval_list[0] must be non-decreasing and start no earlier than seg_t0[0]"),
    ({"t_evals": [[-1.0, 10.0]]}, ValueError,
     "t_eval_list[0] must be non-decreasing and start no earlier than seg_t0[0]"),
    ({"states": [[0.0, 0.0, 0.0, 0.0, 7.5, 0.0]], "seg_t1": [0.0]}, ValueError,
     "segment 0 has a zero initial step: zero position or velocity and seg_t1 equal to seg_t0"),
    ({"states": [[7000.0, 0.0, 0.0, 0.0, 0.0, 0.0]], "seg_t1": [0.0], "t_evals": [[0.0, 1e-10]]}, ValueError,
     "segment 0 has a zero initial step: zero position or velocity and seg_t1 equal to seg_t0"),
    # Each segment alone is below the limit; the batch holds them all at once.
    ({"starts": [0.0] * 2, "states": [LEO_A] * 2, "seg_t1": [100.0] * 2, "t_evals": [[10.0] * 8_333_334] * 2},
     ValueError, "result too large: 16666668 output times of 6 values"),
    ({"forces": [("point_mass", NAN)]}, RuntimeError, "step produced non-finite values at t=0"),
])
def test_segment_failures(parallel, changes, error, message):
    a = GOOD | changes
    with pytest.raises(error) as caught:
        segments(a["forces"], a["starts"], a["states"], a["t_evals"], seg_t1=a["seg_t1"], rtol=a["rtol"])
    assert type(caught.value) is error
    if message is None:
        assert str(caught.value).startswith("argument 'forces': ")
    else:
        assert str(caught.value) == message


def test_zero_initial_step_is_fine_when_nothing_must_step(parallel):
    still = [7000.0, 0.0, 0.0, 0.0, 0.0, 0.0]
    assert segments(POINT_MASS, [5.0], [still], [[5.0, 5.0 - 5e-10]], seg_t1=[5.0]) == [[still, still]]
