"""propagate_compiled_ias15_py: Kepler states and STMs against Kepler's solution in 40 digits, an
exact thrust window, energy over an e = 0.99 orbit, a Cr column against central differences of runs,
key layouts, output times, and refusals."""
import math

import numpy as np
import pytest

import _integrators as native
from test_propagation_stm import KEPLER_X0, MU, de440, kepler_stm  # noqa: F401  (fixtures)

POINT_MASS = [("point_mass", MU)]
NAN, INF = float("nan"), float("inf")
FAILED = "IAS15 propagation failed: ias15 propagation failed: "


def run(t_eval, forces=POINT_MASS, y0=KEPLER_X0, t_span=None, tol=1e-12, **kwargs):
    t_span = t_span or (t_eval[0], t_eval[-1])
    return native.propagate_compiled_ias15_py("EARTH", forces, t_span, t_eval, y0, tol, **kwargs)


def test_kepler_state_stm_and_backward_run(kepler_stm):
    end, phi = kepler_stm
    result = run([0.0, 10000.0], with_stm=True)
    assert result["time"] == [0.0, 10000.0] and result["stm"][0] == list(np.eye(6).ravel())
    np.testing.assert_allclose(result["states"][-1], end, rtol=0, atol=1e-8)
    np.testing.assert_allclose(np.reshape(result["stm"][-1], (6, 6)), phi, rtol=0, atol=1e-7 * np.abs(phi).max())
    plain = run([0.0, 10000.0])
    np.testing.assert_allclose(plain["states"][-1], end, rtol=0, atol=1e-8)
    back = run([10000.0, 0.0], y0=plain["states"][-1])
    np.testing.assert_allclose(back["states"][-1], KEPLER_X0, rtol=0, atol=1e-8)


def test_energy_over_five_periods_of_an_e099_orbit():
    rp, e = 7000.0, 0.99
    a = rp / (1.0 - e)
    x0 = [rp, 0.0, 0.0, 0.0, math.sqrt(MU * (1.0 + e) / rp), 0.0]
    span = 5 * 2 * math.pi * math.sqrt(a ** 3 / MU)
    state = run([0.0, span], y0=x0)["states"][-1]
    energy = np.dot(state[3:], state[3:]) / 2 - MU / np.linalg.norm(state[:3])
    assert abs(energy / (-MU / (2 * a)) - 1.0) < 1e-10


# 1 N on 1000 kg along +z over [30, 60) from rest, force-free otherwise: steps end on both boundaries,
# so the end state is exact; backwards the jumps are crossed by the driver's smallest step.
WINDOW = [("low_thrust", 1000.0, 1.0, 30.0, 60.0, [0.0, 0.0, 1.0], None)]


def test_thrust_window_forwards_exact_and_backwards_back_to_rest():
    forward = run([0.0, 100.0], WINDOW, [0.0] * 6)
    z, vz = forward["states"][-1][2], forward["states"][-1][5]
    assert abs(z - 1.65e-3) <= 1e-15 and abs(vz - 3e-5) <= 1e-15
    back = run([100.0, 0.0], WINDOW, forward["states"][-1])
    assert abs(back["states"][-1][2]) < 1e-12


def test_cr_column_against_central_differences_of_runs(de440):
    x0 = [6700.0, 0.0, 0.0, 0.0, 7.7, 0.5]
    t_eval = [0.0, 1500.0, 3000.0]

    def forces(cr=1.3):
        return [("point_mass", MU), ("srp", 20.0, 500.0, cr, [])]

    h = 0.3  # the acceleration is linear in Cr: a wide difference keeps the runs' rounding out
    plus, minus = (np.array(run(t_eval, forces(1.3 + s), x0)["states"][-1]) for s in (h, -h))
    numeric = (plus - minus) / (2 * h)
    for with_stm in (False, True):
        result = run(t_eval, forces(), x0, with_stm=with_stm, sens_params=[(1, "cr")])
        assert result["sensitivity"][0] == [0.0] * 6
        np.testing.assert_allclose(result["sensitivity"][-1], numeric, rtol=1e-7, atol=1e-7 * np.abs(numeric).max())


DRAG = [("point_mass", MU), ("drag", 10.0, 900.0, 2.2, "J2000", 200.0, 10.0)]


@pytest.mark.parametrize("with_stm, sens_params, keys", [
    (False, None, ["states", "time", "n_steps", "n_rejected"]),
    (True, None, ["states", "time", "n_steps", "n_rejected", "stm"]),
    (False, [], ["states", "time", "n_steps", "n_rejected"]),
    (False, [(1, "cd")], ["states", "time", "n_steps", "n_rejected", "sensitivity"]),
    (True, [(1, "cd")], ["states", "time", "n_steps", "n_rejected", "stm", "sensitivity"]),
])
def test_key_layouts(with_stm, sens_params, keys):
    result = run([0.0, 50.0, 100.0], DRAG, [6700.0, 0.0, 0.0, 0.0, 7.7, 0.5], with_stm=with_stm,
                 sens_params=sens_params)
    assert list(result) == keys
    for key in keys[4:]:
        assert [len(row) for row in result[key]] == [36 if key == "stm" else 6] * 3
    if sens_params:
        assert np.abs(result["sensitivity"][-1]).max() > 0.0


T0 = 1000.0


@pytest.mark.parametrize("t_eval, t_span, times, kwargs", [
    ([T0 + 5e-10, T0 + 100.0], (T0, T0 + 100.0), [T0, T0 + 100.0], {}),
    ([T0, T0 - 40.0, T0 - 100.0], (T0, T0 - 100.0), [T0, T0 - 40.0, T0 - 100.0], {}),
    # A budget spent after the last output time ends the run normally.
    ([T0, T0 + 10.0], (T0, T0 + 1e5), [T0, T0 + 10.0], {"max_steps": 3}),
])
def test_output_times(t_eval, t_span, times, kwargs):
    result = run(t_eval, t_span=t_span, **kwargs)
    assert result["time"] == times
    for t, state in zip(times[1:], result["states"][1:]):
        np.testing.assert_allclose(state, run([T0, t])["states"][-1], rtol=0, atol=1e-8)


def test_equal_span_ends_make_no_attempt():
    result = run([T0], t_span=(T0, T0), with_stm=True)
    assert (result["n_steps"], result["n_rejected"], result["states"]) == (0, 0, [KEPLER_X0])


def test_a_cache_short_of_the_span_fails_with_its_range(de440):
    native.enable_ephem_cache([("MOON", "EARTH")], [], 0.0, 3600.0, 600.0)  # covers [-3000, 6600]
    try:
        with pytest.raises(RuntimeError) as raised:
            run([0.0, 7200.0], POINT_MASS + [("third_body", "MOON", 4902.800118)])
    finally:
        native.disable_ephem_cache()
    assert str(raised.value).startswith(FAILED + 'Error { short_message: "EPHEM_CACHE_MISS", explanation: "ephem '
                                                 "cache et ")
    assert "out of range [-3000, 6600]" in str(raised.value)


RELATIVISTIC = ("relativistic", "EARTH", None, MU, None, True, False, False, None, None, 1.0)


@pytest.mark.parametrize("changes, error, message", [
    ({"y0": KEPLER_X0[:5]}, ValueError, "initial_state must have length 6, got 5"),
    ({"t_eval": []}, ValueError, "t_eval must not be empty"),
    ({"y0": [NAN] + KEPLER_X0[1:]}, ValueError, "initial_state must be finite"),
    ({"t_span": (0.0, INF)}, ValueError, "t_span must be finite"),
    ({"t_eval": [0.0, NAN]}, ValueError, "t_eval must be finite"),
    ({"tol": NAN}, ValueError, "tol must be finite"),
    ({"max_step": -1.0}, ValueError, "max_step must not be negative, got -1"),
    ({"t_eval": [-10.0, 100.0]}, ValueError, "t_eval must be monotonic in the direction of t_span"),
    ({"t_eval": [0.0, 100.0, 50.0]}, ValueError, "t_eval must be monotonic in the direction of t_span"),
    ({"t_span": (0.0, -100.0)}, ValueError, "t_eval must be monotonic in the direction of t_span"),
    ({"sens_params": [(1, "cr")]}, ValueError, None),
    ({"sens_params": [(0, "cr")] * 10001}, ValueError, "too many sensitivity parameters: 10001 (at most 10000)"),
    ({"with_stm": True, "t_eval": [0.0] * 2380953}, ValueError, "result too large: 2380953 output times of 42 "
                                                                "values"),
    ({"with_stm": None}, TypeError, "argument 'with_stm'"),
    ({"forces": (("point_mass", MU),)}, TypeError, "argument 'forces_py'"),
    ({"max_step": 0.0}, RuntimeError, FAILED + "ias15: step size collapsed below minimum after 1 steps"),
    ({"t_span": (0.0, 50.0)}, RuntimeError, FAILED + "ias15: output length mismatch: got 1 time points, expected 2 "
                                                     "(max_steps=500000)"),
    ({"max_steps": 1, "max_step": 10.0}, RuntimeError, FAILED + "ias15: output length mismatch: got 1 time points, "
                                                                "expected 2 (max_steps=1)"),
    ({"forces": POINT_MASS + [RELATIVISTIC], "with_stm": True}, RuntimeError,
     FAILED + "Jacobian not supported for this force type"),
    # Drag grows with the square of an overflowing speed.
    ({"forces": DRAG, "y0": [6700.0, 0.0, 0.0, 0.0, 1e200, 0.0]}, RuntimeError,
     FAILED + "ias15: non-finite derivative at t=0"),
])
def test_failures(changes, error, message):
    args = {"t_eval": [0.0, 100.0], "t_span": (0.0, 100.0)} | changes
    with pytest.raises(error) as raised:
        run(**args)
    if message is not None:
        assert message in str(raised.value)
