"""CR3BP differential correction from Python, against published orbits and an independent
numpy/scipy corrector."""
import math
import threading

import numpy as np
import pytest

from _integrators import differential_correction_cr3bp_py, propagate_cr3bp_stm_py
from cr3bp_correction_reference import correct, jacobian_and_residual, propagate_with_stm

EARTH_MOON = 0.012150585609624

# Arenstorf's periodic orbit (Hairer, Nørsett & Wanner): the published initial velocity and period.
ARENSTORF_MU = 0.012277471
ARENSTORF_VY = -2.00158510637908252240537862224
ARENSTORF_T = 17.0652165601579625588917206249
ARENSTORF = [0.994, 0.0, 0.0, 0.0, ARENSTORF_VY, 0.0]

HALO_SEED = [1.16, 0.0, 0.1, 0.0, -0.15, 0.0]  # L2 halo, z0 = 0.1 held


def dc(mu, state, time, constraints, free, *, targets=None, full_period=False, recover=False, max_iterations=30,
       tolerance=1e-12, stagnation=0.0, divergence=1e3, rtol=1e-13, atol=1e-13, max_step=None, sample_count=1000):
    targets = [0.0] * len(constraints) if targets is None else targets
    return differential_correction_cr3bp_py(mu, state, time, constraints, targets, free, full_period, recover,
                                            max_iterations, tolerance, stagnation, divergence, rtol, atol,
                                            max_step, sample_count)


def grid(period, n):
    h = period / (n - 1)
    return [i * h for i in range(n - 1)] + [period]


KEYS = ["solution_state", "solution_time", "status", "cause", "message", "iterations", "residual", "error_history",
        "correction_history", "state_history", "time_history", "final_state_history"]


@pytest.mark.parametrize("sample_count", [2, 100, 1000])
def test_arenstorf_half_period_recovers_published_orbit(sample_count):
    # A perturbed guess: y and vx vanish at the half period, vy and T are free.
    guess = [0.994, 0.0, 0.0, 0.0, ARENSTORF_VY + 1e-7, 0.0]
    r = dc(ARENSTORF_MU, guess, ARENSTORF_T / 2 - 1e-7, [1, 3], [4, 6], tolerance=1e-13, sample_count=sample_count)
    assert list(r) == KEYS
    assert (r["status"], r["cause"], r["message"]) == ("converged", "none", "收敛成功：误差小于容差")
    assert abs(r["solution_state"][4] - ARENSTORF_VY) < 1e-12
    assert abs(2 * r["solution_time"] - ARENSTORF_T) < 1e-12
    n = r["iterations"]
    assert [len(r[k]) for k in KEYS[7:]] == [n, n - 1, n, n, n]
    assert r["residual"] == r["error_history"][-1] < 1e-13
    assert r["state_history"][-1] == r["solution_state"] and r["time_history"][-1] == r["solution_time"]


def test_l2_halo_matches_scipy_correction_and_is_periodic():
    r = dc(EARTH_MOON, HALO_SEED, 1.6, [1, 3, 5], [0, 4, 6], recover=True, tolerance=1e-11)
    assert r["status"] == "converged"
    x0, half, _ = correct(EARTH_MOON, HALO_SEED, 1.6, [1, 3, 5], [0, 0, 0], [0, 4, 6], recover_halo_time=True,
                          tolerance=1e-11)
    np.testing.assert_allclose(r["solution_state"], x0, rtol=0, atol=1e-10)
    assert abs(r["solution_time"] - half) < 1e-10
    assert r["solution_state"][2] == 0.1  # held, not a free variable
    period = 2 * r["solution_time"]
    run = propagate_cr3bp_stm_py(EARTH_MOON, (0.0, period), [period], r["solution_state"], 1e-13, 1e-13)
    np.testing.assert_allclose(run["states"][-1], r["solution_state"], atol=1e-9)
    eig = list(np.linalg.eigvals(np.array(run["stm"][-1]).reshape(6, 6)))
    eig.sort(key=lambda e: abs(e - 1))
    assert abs(eig[0] - 1) < 1e-4 and abs(eig[1] - 1) < 1e-4  # the double +1 of a periodic orbit
    others = eig[2:]
    for e in others:  # the other four come in reciprocal pairs
        assert min(abs(e * o - 1) for o in others if o is not e) < 1e-6
    assert max(abs(e) for e in others) > 10  # an unstable pair, not four unit-modulus values


def first_correction_check(mu, state, period, constraints, free, full_period):
    r = dc(mu, state, period, constraints, free, full_period=full_period, max_iterations=2, tolerance=1e-15,
           sample_count=50)
    assert len(r["state_history"]) == 2
    trajectory = propagate_cr3bp_stm_py(mu, (0.0, period), grid(period, 50), state, 1e-13, 1e-13)
    xt, phi = np.array(trajectory["states"][-1]), np.array(trajectory["stm"][-1]).reshape(6, 6)
    np.testing.assert_array_equal(r["final_state_history"][0], xt)  # the same propagation
    jac, res = jacobian_and_residual(mu, np.array(state), xt, phi, constraints, None, free, full_period)
    assert jac.shape == (len(constraints), len(free))
    delta = np.linalg.pinv(jac) @ res
    assert r["correction_history"][0] == pytest.approx(np.linalg.norm(delta), rel=1e-12)
    moved = np.array(r["state_history"][0]) - np.array(r["state_history"][1])
    for j, v in enumerate(free):
        got = r["time_history"][0] - r["time_history"][1] if v == 6 else moved[v]
        assert got == pytest.approx(delta[j], rel=1e-10, abs=1e-14)  # a few ulps of the state
    # The same step from scipy's STM on its own steps: a residual of 1e-6 magnifies integration
    # differences of 1e-13 to some 1e-7 of the step.
    xt, phi = propagate_with_stm(mu, np.array(state), period)
    jac, res = jacobian_and_residual(mu, np.array(state), xt, phi, constraints, None, free, full_period)
    np.testing.assert_allclose(np.linalg.pinv(jac) @ res, delta, rtol=1e-6)
    return r


def test_full_period_least_squares_step_is_the_pseudo_inverse_solution():
    # Four closure conditions (x, y, vx, vy) on two free variables (vy, T) of a perturbed Arenstorf orbit.
    guess = [0.994, 0.0, 0.0, 0.0, ARENSTORF_VY + 1e-6, 0.0]
    first_correction_check(ARENSTORF_MU, guess, ARENSTORF_T, [0, 1, 3, 4], [4, 6], True)


def test_underdetermined_step_is_the_minimum_norm_solution():
    # The short-period mode of the linearised flow about L4, x held: three closure conditions on four
    # free variables (y, vx, vy, T).
    mu = EARTH_MOON
    l4 = np.array([0.5 - mu, math.sqrt(3) / 2, 0.0, 0.0, 0.0, 0.0])
    a = np.zeros((4, 4))
    a[:2, 2:] = np.eye(2)
    a[2:, :2] = np.array(
        [[0.75, 3 * math.sqrt(3) / 4 * (1 - 2 * mu)], [3 * math.sqrt(3) / 4 * (1 - 2 * mu), 2.25]])
    a[2, 3], a[3, 2] = 2.0, -2.0
    values, vectors = np.linalg.eig(a)
    k = int(np.argmax(np.abs(values.imag)))  # the short-period (fast) pair
    mode = np.real(vectors[:, k]) * 0.01 / np.abs(vectors[0, k])
    state = l4 + np.array([mode[0], mode[1], 0.0, mode[2], mode[3], 0.0])
    period = 2 * math.pi / abs(values[k].imag)
    r = first_correction_check(mu, state.tolist(), period, [0, 1, 3], [1, 3, 4, 6], True)
    assert r["state_history"][1][0] == state[0]  # x is not a free variable


def propagation_setup():
    # A planar orbit: Φ's z row vanishes exactly, so constraints (z, y) on (x, vy) are singular.
    return dict(mu=EARTH_MOON, state=[0.82, 0.0, 0.0, 0.0, 0.14, 0.0], time=1.4)


OUTCOMES = [
    # (name, arguments, status, cause, message, iterations, residual present)
    ("converged at once", dict(mu=ARENSTORF_MU, state=ARENSTORF, time=ARENSTORF_T / 2, constraints=[1, 3],
                               free=[4, 6], tolerance=1e-9),
     "converged", "none", "收敛成功：误差小于容差", 1, True),
    ("diverged", dict(mu=ARENSTORF_MU, state=ARENSTORF, time=ARENSTORF_T / 2 + 0.01, constraints=[1, 3],
                      free=[4, 6], tolerance=1e-15, divergence=1e-8),
     "diverged", "divergence_detected", "发散：误差超过限制", 1, True),
    ("stagnated", dict(mu=ARENSTORF_MU, state=ARENSTORF, time=ARENSTORF_T / 2 + 1e-3, constraints=[1, 3],
                       free=[4, 6], tolerance=1e-15, stagnation=1.0),
     "stagnated", "stagnation_detected", "停滞：修正量过小", 1, True),
    ("iteration limit", dict(mu=ARENSTORF_MU, state=ARENSTORF, time=ARENSTORF_T / 2 + 1e-3, constraints=[1, 3],
                             free=[4, 6], tolerance=1e-15, max_iterations=2),
     "max_iterations", "max_iterations_reached", "达到最大迭代次数", 2, True),
    ("singular square Jacobian", dict(propagation_setup(), constraints=[2, 1], free=[0, 4], tolerance=1e-15),
     "failed", "singular_jacobian", "雅可比矩阵奇异", 1, True),
    ("failed propagation", dict(propagation_setup(), constraints=[1, 3], free=[0, 4], max_step=1e-20),
     "failed", "integration_failed", "积分失败: step size collapsed below minimum after 1 steps", 1, False),
]


@pytest.mark.parametrize("case", OUTCOMES, ids=[c[0] for c in OUTCOMES])
def test_outcome_table(case):
    _, kwargs, status, cause, message, iterations, has_residual = case
    kwargs = dict(kwargs)
    r = dc(kwargs.pop("mu"), kwargs.pop("state"), kwargs.pop("time"), kwargs.pop("constraints"), kwargs.pop("free"),
           **kwargs)
    assert (r["status"], r["cause"], r["message"], r["iterations"]) == (status, cause, message, iterations)
    assert (r["residual"] is not None) == has_residual
    converged = status == "converged"
    assert (r["solution_state"] is not None, r["solution_time"] is not None) == (converged, converged)
    if converged:  # the state just propagated, not corrected again
        assert r["solution_state"] == r["state_history"][0] == kwargs.get("state", ARENSTORF)
    n = len(r["error_history"])
    stepped = status in ("stagnated", "max_iterations")
    assert len(r["correction_history"]) == (n if stepped else max(n - 1, 0))
    assert len(r["state_history"]) == len(r["time_history"]) == len(r["final_state_history"]) == n


def test_limits_are_strict():
    # A norm exactly at the tolerance, the divergence limit or the stagnation limit trips none of them.
    first = dc(ARENSTORF_MU, ARENSTORF, ARENSTORF_T / 2 + 1e-3, [1, 3], [4, 6], max_iterations=1, tolerance=1e-15)
    norm, step = first["error_history"][0], first["correction_history"][0]
    again = dc(ARENSTORF_MU, ARENSTORF, ARENSTORF_T / 2 + 1e-3, [1, 3], [4, 6], max_iterations=1, tolerance=norm,
               divergence=norm, stagnation=step)
    assert again["status"] == "max_iterations"
    assert (again["error_history"], again["correction_history"]) == ([norm], [step])


@pytest.mark.parametrize("full_period,recover,restart", [
    (False, True, 0.25), (True, True, 0.25), (False, False, 1e-6), (True, False, 0.1)])
def test_time_guard_restarts_a_collapsed_span(full_period, recover, restart):
    # From a span far too short the first update drives T below zero.
    r = dc(EARTH_MOON, HALO_SEED, 0.05, [1, 3, 5], [0, 4, 6], full_period=full_period, recover=recover,
           max_iterations=2, tolerance=1e-15)
    assert r["time_history"] == [0.05, restart]


def test_sample_count_below_two_uses_two_points():
    runs = [dc(ARENSTORF_MU, ARENSTORF, ARENSTORF_T / 2, [1, 3], [4, 6], max_iterations=1, tolerance=1e-15,
               sample_count=n) for n in (0, 1, 2)]
    assert runs[0] == runs[1] == runs[2]


def test_threads_equal_serial_bit_for_bit():
    cases = [(ARENSTORF_MU, ARENSTORF, ARENSTORF_T / 2 + 1e-4 * k, [1, 3], [4, 6]) for k in range(8)]
    serial = [dc(*c, sample_count=100) for c in cases]
    out = [None] * len(cases)

    def work(i):
        out[i] = dc(*cases[i], sample_count=100)
    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(cases))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert out == serial


VALID = dict(mu=EARTH_MOON, initial_state=HALO_SEED, initial_time=1.6, constraint_indices=[1, 3, 5],
             target_values=[0.0, 0.0, 0.0], free_variable_indices=[0, 4, 6], full_period=False,
             recover_halo_time=True, max_iterations=5, tolerance=1e-12, stagnation_limit=0.0, divergence_limit=1e3,
             rtol=1e-12, atol=1e-12)
NAN, INF = float("nan"), float("inf")
VALIDATION = [
    (dict(initial_state=[0.0] * 5), "initial_state must have length 6"),
    (dict(mu=NAN), "mu and initial_state must be finite"),
    (dict(initial_state=[INF] + [0.0] * 5), "mu and initial_state must be finite"),
    (dict(initial_time=NAN), "initial_time must be finite"),
    (dict(constraint_indices=[1, 6, 5]), "constraint_indices must be less than 6"),
    (dict(free_variable_indices=[0, 7]), "free_variable_indices must be at most 6"),
    (dict(target_values=[0.0, NAN, 0.0]), "target_values must be finite"),
    (dict(tolerance=0.0), "tolerance must be finite and positive"),
    (dict(tolerance=INF), "tolerance must be finite and positive"),
    (dict(stagnation_limit=-1e-300), "stagnation_limit must be finite and non-negative"),
    (dict(stagnation_limit=NAN), "stagnation_limit must be finite and non-negative"),
    (dict(divergence_limit=0.0), "divergence_limit must be finite and positive"),
    (dict(rtol=-1.0), "rtol and atol must be finite and positive"),
    (dict(atol=NAN), "rtol and atol must be finite and positive"),
    (dict(max_step=0.0), "max_step must be finite and positive when provided"),
    (dict(max_step=INF), "max_step must be finite and positive when provided"),
    (dict(target_values=[0.0]), "constraint_indices and target_values must have equal length"),
    (dict(target_values=[0.0], full_period=True), "constraint_indices and target_values must have equal length"),
    (dict(constraint_indices=[], target_values=[]), "constraints and free variables must not be empty"),
    (dict(free_variable_indices=[]), "constraints and free variables must not be empty"),
    (dict(max_iterations=0), "max_iterations must be positive"),
    (dict(sample_count=1_000_001), "sample_count must be at most 1000000"),
    (dict(sample_count=2**64 - 1), "sample_count must be at most 1000000"),
    (dict(constraint_indices=[1] * 65, target_values=[0.0] * 65),
     "constraint_indices and free_variable_indices must have at most 64 entries"),
    (dict(free_variable_indices=[0] * 65), "constraint_indices and free_variable_indices must have at most 64 entries"),
    # Order: the earlier check wins.
    (dict(initial_time=NAN, max_iterations=0), "initial_time must be finite"),
    (dict(max_iterations=0, sample_count=2_000_000), "max_iterations must be positive"),
    (dict(sample_count=2_000_000, free_variable_indices=[0] * 65), "sample_count must be at most 1000000"),
]


@pytest.mark.parametrize("change,message", VALIDATION)
def test_validation(change, message):
    with pytest.raises(ValueError) as info:
        differential_correction_cr3bp_py(**{**VALID, **change})
    assert str(info.value) == message


def test_limits_themselves_are_accepted():
    r = differential_correction_cr3bp_py(**{**VALID, "stagnation_limit": -0.0, "max_iterations": 1,
                                            "sample_count": 1_000_000})
    assert r["iterations"] == 1
    r = differential_correction_cr3bp_py(**{**VALID, "constraint_indices": [1] * 64, "target_values": [0.0] * 64,
                                            "free_variable_indices": [0, 4, 6], "max_iterations": 1})
    assert r["status"] in ("max_iterations", "stagnated")


@pytest.mark.parametrize("change,error", [
    (dict(constraint_indices=[-1, 3, 5]), OverflowError),
    (dict(full_period=1), TypeError),
    (dict(initial_state="abcdef"), TypeError),
    (dict(sample_count=None), TypeError),
])
def test_conversion_errors_are_the_frames(change, error):
    with pytest.raises(error):
        differential_correction_cr3bp_py(**{**VALID, **change})
