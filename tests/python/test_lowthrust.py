"""Low-thrust transcriptions: Hermite-Simpson collocation defects and multi-segment shooting."""
import math

import mpmath
import numpy as np
import pytest

import _integrators as m

MU = 398600.4418
G0 = 9.81
OBS = "EARTH"
POINT_MASS = [("point_mass", MU)]
FAILING_AT_ZERO_MASS = [("srp_variable_mass", 1.0, 1.3, [])]  # refuses a mass <= 0 before any ephemeris use


def collocation(states, controls, t0, tf, forces=(), t_max=1.0, isp=3000.0):
    return m.lowthrust_collocation_defects_py(states, controls, t0, tf, OBS, list(forces), t_max, isp)


def discrete(states, controls, levels, t0, tf, forces=(), t_max=1.0, isp=3000.0):
    return m.lowthrust_discrete_collocation_defects_py(states, controls, levels, t0, tf, OBS, list(forces), t_max,
                                                       isp)


def variable_time(states, controls, levels, t_nodes, forces=(), t_max=1.0, isp=3000.0):
    return m.lowthrust_variable_time_collocation_defects_py(states, controls, levels, t_nodes, OBS, list(forces),
                                                            t_max, isp)


def shoot(controls, t0, tf, x0, forces=(), t_max=1.0, isp=3000.0, with_jacobian=False):
    return m.lowthrust_shooting_evaluate_py(controls, t0, tf, x0, OBS, list(forces), t_max, isp, with_jacobian)


def direction(theta1, theta2):
    return np.array([math.cos(theta2) * math.cos(theta1), math.cos(theta2) * math.sin(theta1), math.sin(theta2)])


def circular_state(r, t, mass=1000.0, inc=0.4):
    """Exact state on a circular orbit of radius r inclined by `inc` about the x axis."""
    n = math.sqrt(MU / r**3)
    v = n * r
    c, s = math.cos(n * t), math.sin(n * t)
    ci, si = math.cos(inc), math.sin(inc)
    return [r * c, r * s * ci, r * s * si, -v * s, v * c * ci, v * c * si, mass]


def rocket(throttle, t, t_max, isp, m0):
    """Force-free rocket from rest along a fixed direction, at 50 digits: distance (km) and speed
    (km/s) as mpmath numbers. The distance cancels most of its digits, hence the precision."""
    with mpmath.workdps(max(50, mpmath.mp.dps)):  # mpmath.diff raises the precision around its calls
        t, m0 = mpmath.mpf(t), mpmath.mpf(m0)
        ve = mpmath.mpf(isp) * mpmath.mpf("9.81")
        mdot = throttle * t_max / ve
        mass = m0 - mdot * t
        return (ve * t + ve / mdot * mass * mpmath.log(mass / m0)) / 1000, ve * mpmath.log(m0 / mass) / 1000


# ---- collocation ----


def test_straight_line_motion_has_zero_defects():
    x0, v = np.array([100.0, -20.0, 5.0]), np.array([1.5, 0.25, -0.75])
    times = [0.0, 2.0, 4.0, 6.0, 8.0]
    states = [list(x0 + v * t) + list(v) + [500.0] for t in times]
    controls = [[0.0, 0.3, 0.1]] * len(times)
    levels = [0] * (len(times) - 1)
    for defects in (collocation(states, controls, 0.0, 8.0), discrete(states, controls, levels, 0.0, 8.0),
                    variable_time(states, controls, levels, times)):
        assert len(defects) == 7 * (len(times) - 1)
        assert max(abs(d) for d in defects) <= 1e-12


def test_kepler_arc_defects_shrink_like_h_to_the_fifth():
    r, span = 7000.0, 1200.0
    largest = []
    for segments in (4, 8, 16, 32):
        times = np.linspace(0.0, span, segments + 1)
        states = [circular_state(r, t) for t in times]
        defects = collocation(states, [[0.0, 0.0, 0.0]] * (segments + 1), 0.0, span, POINT_MASS)
        largest.append(max(abs(d) for d in defects))
    ratios = [a / b for a, b in zip(largest, largest[1:])]
    assert all(28.0 <= q <= 36.0 for q in ratios), ratios


def test_pure_thrust_matches_the_rocket_equation():
    t_max, isp, m0, throttle, th1, th2 = 20.0, 2000.0, 800.0, 1.0, 0.7, -0.4
    u = direction(th1, th2)
    times = np.linspace(0.0, 2000.0, 11)
    states = []
    for t in times:
        distance, speed = rocket(throttle, t, t_max, isp, m0)
        mass = m0 - throttle * t_max / (isp * G0) * t
        states.append(list(float(distance) * u) + list(float(speed) * u) + [mass])
    controls = [[throttle, th1, th2]] * len(times)
    defects = np.array(collocation(states, controls, 0.0, 2000.0, t_max=t_max, isp=isp)).reshape(-1, 7)
    assert np.abs(defects[:, :3]).max() <= 1e-11
    assert np.abs(defects[:, 3:6]).max() <= 1e-14
    assert np.abs(defects[:, 6]).max() <= 1e-12
    # The same arc as 100 % level segments of the discrete functions.
    for d in (discrete(states, controls, [100] * 10, 0.0, 2000.0, t_max=t_max, isp=isp),
              variable_time(states, controls, [100] * 10, list(times), t_max=t_max, isp=isp)):
        assert np.abs(np.array(d).reshape(-1, 7)[:, :3]).max() <= 1e-11


@pytest.fixture
def thrust_arc():
    """Four segments of a thrusting Kepler arc with varied controls (not a solution: defects are large)."""
    states = [circular_state(7000.0 + 3 * k, 150.0 * k, mass=1000.0 - k) for k in range(5)]
    controls = [[0.2, 0.1, 0.05], [0.9, 0.4, -0.2], [0.5, -1.0, 0.3], [0.1, 2.0, 0.0], [0.7, 0.3, 0.3]]
    return states, controls


def test_variable_time_with_uniform_nodes_equals_the_uniform_function(thrust_arc):
    states, controls = thrust_arc[0][:4], thrust_arc[1][:4]
    levels, t0, tf = [60, 100, 0], 0.2, 500.9
    dt = (tf - t0) / 3
    nodes = [i * dt + t0 for i in range(4)]
    assert nodes[-1] != tf  # the uniform nodes' own rounding is part of the result
    args = dict(forces=POINT_MASS, t_max=5.0, isp=2500.0)
    assert variable_time(states, controls, levels, nodes, **args) == discrete(states, controls, levels, t0, tf, **args)


def test_equal_levels_on_dyadic_times_equal_the_continuous_function(thrust_arc):
    states, controls = thrust_arc
    for level in (0, 60, 100):
        with_level = [[level / 100.0] + c[1:] for c in controls]
        args = dict(forces=POINT_MASS, t_max=5.0, isp=2500.0)
        continuous = collocation(states, with_level, 0.0, 64.0, **args)
        assert discrete(states, controls, [level] * 4, 0.0, 64.0, **args) == continuous
        assert variable_time(states, controls, [level] * 4, [0.0, 16.0, 32.0, 48.0, 64.0], **args) == continuous


def test_discrete_functions_ignore_the_throttle_but_follow_the_level(thrust_arc):
    states, controls = thrust_arc
    args = dict(forces=POINT_MASS, t_max=5.0, isp=2500.0)
    base = discrete(states, controls, [60, 100, 0, 60], 0.0, 600.0, **args)
    changed = [[7.5] + c[1:] for c in controls]
    assert discrete(states, changed, [60, 100, 0, 60], 0.0, 600.0, **args) == base
    other_level = discrete(states, controls, [60, 60, 0, 60], 0.0, 600.0, **args)
    assert other_level[:7] == base[:7] and other_level[14:] == base[14:] and other_level[7:14] != base[7:14]


def test_continuous_function_applies_out_of_range_throttles_and_negative_steps():
    t_max, isp, m0 = 10.0, 3000.0, 1000.0
    for throttle in (1.5, -0.2):
        states = [[0.0] * 6 + [m0]] * 2
        defects = collocation(states, [[throttle, 0.0, 0.0]] * 2, 0.0, 10.0, t_max=t_max, isp=isp)
        # Both nodes at rest: the defect is minus the integral of the thrust acceleration and mass flow.
        assert defects[3] == pytest.approx(-10.0 * throttle * t_max / m0 / 1000.0, rel=1e-12)
        assert defects[6] == pytest.approx(10.0 * throttle * t_max / (isp * G0), rel=1e-12)
    backwards = collocation([[0.0] * 6 + [m0]] * 2, [[1.0, 0.0, 0.0]] * 2, 10.0, 0.0, t_max=t_max, isp=isp)
    assert backwards[3] == pytest.approx(10.0 * t_max / m0 / 1000.0, rel=1e-12)


def test_elevation_of_a_quarter_turn_thrusts_along_z():
    rest = [[0.0] * 6 + [100.0]] * 2
    for theta1 in (0.0, 1.0, -2.5):
        d = collocation(rest, [[1.0, theta1, math.pi / 2]] * 2, 0.0, 1.0, t_max=1.0)
        assert abs(d[3]) < 1e-20 and abs(d[4]) < 1e-20 and d[5] == pytest.approx(-1e-5, rel=1e-12)


S7 = [7000.0, 0.0, 0.0, 0.0, 7.5, 0.0, 1000.0]
C3 = [0.5, 0.0, 0.0]


@pytest.mark.parametrize("call, error, text", [
    (lambda: collocation([S7], [C3], 0, 1), ValueError, "states and controls must have the same length of at least 2"),
    (lambda: collocation([S7] * 3, [C3] * 2, 0, 1), ValueError,
     "states and controls must have the same length of at least 2"),
    # the length test wins over a bad force tuple; the parser's error wins over a bad state
    (lambda: collocation([S7], [C3], 0, 1, [("bogus",)]), ValueError,
     "states and controls must have the same length of at least 2"),
    (lambda: collocation([S7, S7[:6]], [C3] * 2, 0, 1, [("bogus",)]), ValueError, "unknown force tag \"bogus\""),
    (lambda: collocation([S7, S7, S7[:6]], [C3] * 3, 0, 1), ValueError, "every state must have length 7"),
    (lambda: collocation([S7] * 3, [C3, C3, [0.5]], 0, 1), ValueError, "every control must have length 3"),
    (lambda: collocation([S7] * 2, [C3] * 2, 0, 1, [42]), TypeError, "force must be a tuple"),
    # a failing force term in segment 0 comes before the bad state of segment 1
    (lambda: collocation([S7[:6] + [0.0], S7, S7[:6]], [C3] * 3, 0, 1, FAILING_AT_ZERO_MASS), RuntimeError,
     "spacecraft mass must be positive, got 0"),
    (lambda: discrete([S7] * 3, [C3] * 3, [0], 0, 1), ValueError, "states/controls/levels lengths must be N+1/N+1/N"),
    (lambda: discrete([S7], [C3], [], 0, 1), ValueError, "states/controls/levels lengths must be N+1/N+1/N"),
    (lambda: discrete([S7] * 2, [C3] * 2, [0], 1, 1), ValueError, "tf must exceed t0"),
    (lambda: discrete([S7] * 3, [C3, [1.0]], [0, 50], 0, 1), ValueError,
     "states/controls/levels lengths must be N+1/N+1/N"),
    # the level scan comes before any segment: a bad control does not win over it
    (lambda: discrete([S7] * 3, [C3, [1.0], C3], [0, 50], 0, 1), ValueError,
     "discrete thrust levels must be 0, 60, or 100"),
    (lambda: discrete([S7, S7[:6], S7], [C3] * 3, [0, 60], 0, 1), RuntimeError, "every state must have length 7"),
    (lambda: discrete([S7] * 3, [C3, C3, [1.0, 2.0]], [0, 60], 0, 1), RuntimeError,
     "every control must have length 3"),
    (lambda: discrete([S7[:6] + [0.0], S7, S7[:6]], [C3] * 3, [60, 60], 0, 1, FAILING_AT_ZERO_MASS), RuntimeError,
     "spacecraft mass must be positive, got 0"),
    (lambda: variable_time([S7] * 3, [C3] * 3, [0, 0], [0, 1]), ValueError,
     "states/controls/levels/t_nodes lengths must be N+1/N+1/N/N+1"),
    (lambda: variable_time([S7] * 3, [C3] * 3, [0, 100], [0, 1, 1]), ValueError, "t_nodes must be strictly increasing"),
    (lambda: variable_time([S7] * 3, [C3] * 3, [0, 50], [0, 1, 1]), ValueError,
     "discrete thrust levels must be 0, 60, or 100"),
    (lambda: variable_time([S7, S7[:6], S7], [C3] * 3, [0, 60], [0, 1, 2]), RuntimeError,
     "every state must have length 7"),
])
def test_collocation_failures(call, error, text):
    with pytest.raises(error) as caught:
        call()
    assert type(caught.value) is error and str(caught.value) == text


def test_collocation_time_tests_do_not_refuse_nan():
    nan = float("nan")
    assert all(math.isnan(d) for d in discrete([S7] * 2, [C3] * 2, [0], nan, 1.0)[:3])
    assert all(math.isnan(d) for d in variable_time([S7] * 2, [C3] * 2, [0], [nan, 1.0])[:3])


def test_forces_must_be_a_list():
    with pytest.raises(TypeError, match="argument 'forces_py'"):
        m.lowthrust_collocation_defects_py([S7] * 2, [C3] * 2, 0.0, 1.0, OBS, (("point_mass", MU),), 1.0, 1.0)
    with pytest.raises(TypeError, match="argument 'states'"):
        m.lowthrust_collocation_defects_py("abc", [C3] * 2, 0.0, 1.0, OBS, [], 1.0, 1.0)


# ---- shooting ----


def test_force_free_segment_matches_the_closed_form():
    t_max, isp, tf = 25.0, 2800.0, 900.0
    throttle, th1, th2 = 0.8, 0.3, 0.2
    x0 = [7000.0, -300.0, 120.0, 0.5, 7.4, -0.2, 950.0]
    out = shoot([[throttle, th1, th2]], 0.0, tf, x0, t_max=t_max, isp=isp, with_jacobian=True)
    assert out["time"] == [0.0, tf] and out["states"][0] == x0

    distance, speed = rocket(mpmath.mpf(throttle), tf, t_max, isp, x0[6])
    with mpmath.workdps(50):
        d_distance = mpmath.diff(lambda tau: rocket(tau, tf, t_max, isp, x0[6])[0], mpmath.mpf(throttle))
        d_speed = mpmath.diff(lambda tau: rocket(tau, tf, t_max, isp, x0[6])[1], mpmath.mpf(throttle))
    u = direction(th1, th2)
    du1 = np.array([-math.cos(th2) * math.sin(th1), math.cos(th2) * math.cos(th1), 0.0])
    du2 = np.array([-math.sin(th2) * math.cos(th1), -math.sin(th2) * math.sin(th1), math.cos(th2)])

    end = np.array(out["states"][1])
    displacement = end[:3] - np.array(x0[:3]) - np.array(x0[3:6]) * tf
    assert np.abs(displacement - float(distance) * u).max() < 1e-9
    assert np.abs(end[3:6] - np.array(x0[3:6]) - float(speed) * u).max() < 1e-12
    assert end[6] == pytest.approx(x0[6] - throttle * t_max / (isp * G0) * tf, rel=1e-14)

    expected = np.zeros((6, 3))
    expected[:3, 0], expected[3:, 0] = float(d_distance) * u, float(d_speed) * u
    expected[:3, 1], expected[3:, 1] = float(distance) * du1, float(speed) * du1
    expected[:3, 2], expected[3:, 2] = float(distance) * du2, float(speed) * du2
    J = np.array(out["terminal_jacobian"])
    assert J.shape == (6, 3)
    assert np.abs(J - expected).max() < 1e-9 * np.abs(expected).max()


CONTROLS = [[0.9, 0.2, 0.1], [0.4, 1.2, -0.3], [1.0, -0.5, 0.6]]
X0 = [7000.0, 0.0, 0.0, 0.0, 6.5, 3.5, 1000.0]
T_MAX, ISP, T0, TF = 200.0, 2000.0, 0.25, 900.5


def test_time_list_and_result_shape():
    out = shoot(CONTROLS, T0, TF, X0, POINT_MASS, T_MAX, ISP)
    dt = (TF - T0) / 3
    # Each boundary once, ending on tf: the times are those the segments were integrated between.
    assert out["time"] == [k * dt + T0 for k in range(3)] + [TF]
    assert list(out) == ["time", "states"] and len(out["states"]) == 4
    assert list(shoot(CONTROLS, T0, TF, X0, POINT_MASS, T_MAX, ISP, True)) == ["time", "states", "terminal_jacobian"]


def test_point_mass_jacobian_against_central_differences():
    out = shoot(CONTROLS, T0, TF, X0, POINT_MASS, T_MAX, ISP, True)
    J = np.array(out["terminal_jacobian"])
    assert J.shape == (6, 9)
    steps = (1e-4, 1e-5, 1e-5)
    for k in range(3):
        for c in range(3):
            plus = [row[:] for row in CONTROLS]
            minus = [row[:] for row in CONTROLS]
            plus[k][c] += steps[c]
            minus[k][c] -= steps[c]
            if c == 0 and plus[k][0] > 1.0:
                plus[k][0], minus[k][0] = 1.0, 1.0 - 2 * steps[0]
            h = plus[k][c] - minus[k][c]
            fd = (np.array(shoot(plus, T0, TF, X0, POINT_MASS, T_MAX, ISP)["states"][-1][:6]) -
                  np.array(shoot(minus, T0, TF, X0, POINT_MASS, T_MAX, ISP)["states"][-1][:6])) / h
            column = J[:, 3 * k + c]
            # The throttle of an earlier segment also changes the later mass, which the Jacobian leaves out.
            rel = 2e-3 if (c == 0 and k < 2) else 1e-6
            assert np.abs(column - fd).max() <= rel * np.abs(column).max(), (k, c)


def test_two_segment_block_is_the_later_stm_times_the_first_sensitivity():
    controls, tf = CONTROLS[:2], 600.5
    dt = (tf - T0) / 2
    whole = np.array(shoot(controls, T0, tf, X0, POINT_MASS, T_MAX, ISP, True)["terminal_jacobian"])
    first = shoot(controls[:1], T0, dt + T0, X0, POINT_MASS, T_MAX, ISP, True)
    S0 = np.array(first["terminal_jacobian"])
    assert np.array_equal(whole[:, 3:], np.array(
        shoot(controls[1:], dt + T0, tf, first["states"][1], POINT_MASS, T_MAX, ISP, True)["terminal_jacobian"]))
    # Φ1 by central differences of one-segment runs of the second segment from the first one's end.
    x1 = first["states"][1]
    phi = np.zeros((6, 6))
    for j in range(6):
        step = 1e-2 if j < 3 else 1e-5
        ends = []
        for sign in (1, -1):
            x = list(x1)
            x[j] += sign * step
            ends.append(np.array(shoot(controls[1:], dt + T0, tf, x, POINT_MASS, T_MAX, ISP)["states"][1][:6]))
        phi[:, j] = (ends[0] - ends[1]) / (2 * step)
    expected = phi @ S0
    assert np.abs(whole[:, :3] - expected).max() <= 1e-5 * np.abs(expected).max()


def test_throttle_bounds():
    for throttle in (0.0, 1.0):
        shoot([[throttle, 0.0, 0.0]], 0.0, 10.0, X0, POINT_MASS, T_MAX, ISP)
    for throttle, shown in ((1.0000001, "1.0000001"), (-0.0001, "-0.0001"), (float("nan"), "NaN")):
        with pytest.raises(ValueError) as caught:
            shoot([[throttle, 0.0, 0.0]], 0.0, 10.0, X0, POINT_MASS, T_MAX, ISP)
        assert str(caught.value) == f"throttle must be in [0, 1], got {shown}"


@pytest.mark.parametrize("call, error, text", [
    (lambda: shoot([], 0, 1, X0[:6]), ValueError, "controls must not be empty"),
    (lambda: shoot([C3], 0, 1, X0[:6]), ValueError, "initial_state must have length 7, got 6"),
    (lambda: shoot([C3], 1, 1, X0), ValueError, "tf must exceed t0; t_max and isp must be positive"),
    (lambda: shoot([C3], 0, 1, X0, t_max=0.0), ValueError, "tf must exceed t0; t_max and isp must be positive"),
    (lambda: shoot([C3], 0, 1, X0, isp=-1.0), ValueError, "tf must exceed t0; t_max and isp must be positive"),
    # a NaN or infinite time is refused rather than propagated
    (lambda: shoot([C3], float("nan"), 1, X0), ValueError, "tf must exceed t0; t_max and isp must be positive"),
    (lambda: shoot([C3], 0, float("nan"), X0), ValueError, "tf must exceed t0; t_max and isp must be positive"),
    (lambda: shoot([C3], 0, float("inf"), X0), ValueError, "tf must exceed t0; t_max and isp must be positive"),
    (lambda: shoot([C3], float("-inf"), 0, X0), ValueError, "tf must exceed t0; t_max and isp must be positive"),
    (lambda: shoot([C3], 0, 1, X0, POINT_MASS, t_max=float("nan")), ValueError,
     "tf must exceed t0; t_max and isp must be positive"),
    (lambda: shoot([C3], 0, 1, X0, POINT_MASS, t_max=float("inf")), ValueError,
     "tf must exceed t0; t_max and isp must be positive"),
    (lambda: shoot([C3], 0, 1, X0, POINT_MASS, isp=float("nan")), ValueError,
     "tf must exceed t0; t_max and isp must be positive"),
    (lambda: shoot([[2.0]], 0, 1, X0, [("bogus",)]), ValueError, "unknown force tag \"bogus\""),
    (lambda: shoot([C3, C3, [0.5, 0.0]], 0, 30, X0, POINT_MASS), ValueError, "control 2 must have length 3, got 2"),
    # a state that could not be propagated is refused before any step, and before a later
    # control's length is looked at
    (lambda: shoot([C3, [0.5]], 0, 1, X0[:6] + [0.0], FAILING_AT_ZERO_MASS), ValueError,
     "initial_state must be finite with a positive mass"),
    (lambda: shoot([C3, [0.5]], 0, 1, X0[:6] + [-1.0], FAILING_AT_ZERO_MASS, with_jacobian=True), ValueError,
     "initial_state must be finite with a positive mass"),
    (lambda: shoot([C3], 0, 1, [float("nan")] + X0[1:]), ValueError, "initial_state must be finite with a positive mass"),
    (lambda: shoot([C3], 0, 1, X0[:6] + [float("inf")]), ValueError, "initial_state must be finite with a positive mass"),
])
def test_shooting_failures(call, error, text):
    with pytest.raises(error) as caught:
        call()
    assert type(caught.value) is error and str(caught.value) == text
