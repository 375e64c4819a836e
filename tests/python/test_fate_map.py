"""One geocentric fate-map cell: two-body motion and event times against Kepler's analytic solution,
the grid-recording rules, the Earth-Moon-Sun model against scipy with an independent model, and the
refusals."""
import math
import sys

import numpy as np
import pytest
from scipy.integrate import solve_ivp
from scipy.optimize import brentq

from _integrators import propagate_geocentric_fate_map_py
from orvik.exceptions import PropagationFailure
from conftest import run_python

GE = 398600.4418
GM_MOON = 4902.800066
GM_SUN = 1.32712440018e11
R_EARTH, R_MOON, HILL_EARTH, HILL_MOON = 6378.137, 1737.4, 1.5e6, 61500.0
A_MOON = 384400.0
MOON = [A_MOON, 0.0549, math.radians(5.145), 0.4, 1.1, 2.0]
CIRCLE = [A_MOON, 0.0, 0.0, 0.0, 0.0, 0.0]  # the Moon at (A, 0, 0) at t = 0, turning about +z
KEYS = ["states", "times", "y", "ybar", "reentry", "t_reentry_s", "impact", "t_impact_s", "escaped", "t_escape_s",
        "min_r_geo_km", "min_r_sel_km", "moon_hill_entries", "terminal", "n_steps", "n_rejected"]


def cell(x0, span_s, *, moon_gm=0.0, moon=CIRCLE, sun_gm=0.0, sun=None, radii=(R_EARTH, R_MOON, HILL_EARTH, HILL_MOON),
         stop=True, n_out=2, rtol=1e-6, max_step=None, max_steps=None):
    return propagate_geocentric_fate_map_py(GE, moon_gm, moon, sun_gm, sun, *radii, span_s, stop, n_out, x0, rtol,
                                            max_step, max_steps)


# ---- Kepler's analytic solution (planar, periapsis on +x, counter-clockwise) ------------------------

def ellipse_state(a, e, t, t_peri=0.0, mu=GE):
    n = math.sqrt(mu / a**3)
    M = n * (t - t_peri)
    E = brentq(lambda E: E - e * math.sin(E) - M, M - 1.0, M + 1.0, xtol=1e-15)
    b, edot = a * math.sqrt(1 - e * e), n / (1 - e * math.cos(E))
    return np.array([a * (math.cos(E) - e), b * math.sin(E), 0, -a * math.sin(E) * edot, b * math.cos(E) * edot, 0])


def hyperbola_state(a, e, F, mu=GE):
    """State at hyperbolic anomaly F (a > 0), and the time since periapsis."""
    n = math.sqrt(mu / a**3)
    fdot, b = n / (e * math.cosh(F) - 1), a * math.sqrt(e * e - 1)
    state = np.array([a * (e - math.cosh(F)), b * math.sinh(F), 0, -a * math.sinh(F) * fdot, b * math.cosh(F) * fdot, 0])
    return state, (e * math.sinh(F) - F) / n


def hyperbola_time_at(a, e, r, sign, mu=GE):
    F = sign * math.acosh((1 + r / a) / e)
    return hyperbola_state(a, e, F, mu)[1]


def circle_state(r, angle, t, sense=1.0):
    w = sense * math.sqrt(GE / r**3)
    th = angle + w * t
    return np.array([r * math.cos(th), r * math.sin(th), 0, -r * w * math.sin(th), r * w * math.cos(th), 0])


# ---- Two-body motion: with a massless Moon the cell is Kepler's problem ------------------------------

def test_two_body_cell_follows_kepler():
    # A geostationary-size circle with steps that all land on the grid: every recorded state is the
    # analytic state at its label.
    r_geo = 42164.0
    run = cell(list(circle_state(r_geo, 0.3, 0.0)), 86400.0, n_out=25, max_step=600.0, rtol=1e-6)
    assert run["n_rejected"] == 0 and run["n_steps"] == 144
    assert run["times"] == [3600.0 * k for k in range(25)]
    for t, s in zip(run["times"], run["states"]):
        np.testing.assert_allclose(s, circle_state(r_geo, 0.3, t), rtol=0, atol=1e-6)

    # An e = 0.3 ellipse over five periods with free steps: the last state (the step is cut to end
    # at span_s) is the analytic one, and the tangent's shear drives Ȳ to 2.
    a, e = 20000.0, 0.3
    period = 2 * math.pi * math.sqrt(a**3 / GE)
    run = cell(list(ellipse_state(a, e, 0.0)), 5 * period, n_out=11, rtol=1e-9)
    assert run["times"][-1] == 5 * period and not (run["reentry"] or run["escaped"] or run["impact"])
    np.testing.assert_allclose(run["states"][-1], ellipse_state(a, e, 5 * period), rtol=0, atol=1e-5)
    assert run["min_r_geo_km"] == pytest.approx(a * (1 - e), rel=1e-6)
    long_run = cell(list(ellipse_state(a, e, 0.0)), 200 * period, rtol=1e-9)
    assert abs(long_run["ybar"] - 2.0) < 0.05


def test_reentry_time_and_the_terminal_record():
    # From apogee of an ellipse whose perigee lies below the surface.
    a, e = 20000.0, 0.7
    period = 2 * math.pi * math.sqrt(a**3 / GE)
    E_c = 2 * math.pi - math.acos((1 - R_EARTH / a) / e)
    t_c = (E_c - e * math.sin(E_c)) / (2 * math.pi) * period - period / 2
    run = cell(list(ellipse_state(a, e, period / 2)), period, n_out=5, max_step=5.0, rtol=1e-9)
    assert run["reentry"] and run["terminal"] == 0 and not run["escaped"] and run["t_escape_s"] is None
    assert run["t_reentry_s"] == pytest.approx(t_c, abs=0.05)  # linear in the distance over a ≤ 5 s step
    end = run["times"][-1]
    assert end - 5.0 <= run["t_reentry_s"] < end
    np.testing.assert_allclose(run["states"][-1], ellipse_state(a, e, period / 2 + end), rtol=0, atol=1e-4)
    assert math.hypot(*run["states"][-1][:3]) <= R_EARTH < math.hypot(*run["states"][-2][:3])


def test_impact_time_against_the_analytic_moon():
    # An ellipse whose apogee lies 1000 km beyond the Moon's circle, timed so the Moon is there.
    r_p, r_a = 6700.0, A_MOON + 1000.0
    a, e = (r_p + r_a) / 2, (r_a - r_p) / (r_a + r_p)
    half = math.pi * math.sqrt(a**3 / GE)
    n_moon = math.sqrt(GE / A_MOON**3)  # (GE + moon_gm) with a massless Moon
    moon = [A_MOON, 0.0, 0.0, 0.0, 0.0, math.pi - n_moon * half]

    def separation(t):
        th = moon[5] + n_moon * t
        return np.linalg.norm(ellipse_state(a, e, t)[:3] - A_MOON * np.array([math.cos(th), math.sin(th), 0]))

    grid = np.linspace(half - 20000.0, half, 2001)
    first = next(k for k, t in enumerate(grid) if separation(t) <= R_MOON)
    t_c = brentq(lambda t: separation(t) - R_MOON, grid[first - 1], grid[first], xtol=1e-9)
    run = cell(list(ellipse_state(a, e, 0.0)), 2 * half, moon=moon, max_step=10.0, rtol=1e-9)
    assert run["impact"] and run["terminal"] == 1 and not run["reentry"]
    assert run["t_impact_s"] == pytest.approx(t_c, abs=0.05)
    assert run["min_r_sel_km"] <= R_MOON and run["min_r_geo_km"] == pytest.approx(r_p, rel=1e-9)


def test_escape_time_on_a_hyperbola():
    a, e = 35000.0, 1.2
    t_c = hyperbola_time_at(a, e, HILL_EARTH, +1)
    run = cell(list(hyperbola_state(a, e, 0.0)[0]), 2 * t_c, max_step=600.0, rtol=1e-9)
    assert run["escaped"] and run["terminal"] == 2
    assert run["t_escape_s"] == pytest.approx(t_c, abs=0.05)


def test_the_run_goes_on_after_an_event_unless_told_to_stop():
    # A hyperbola with its periapsis inside the Earth: it re-enters, passes, and escapes.
    a, e = 30000.0, 1.1
    F0 = -math.acosh((1 + 20000.0 / a) / e)
    x0, t0 = hyperbola_state(a, e, F0)
    t_in = hyperbola_time_at(a, e, R_EARTH, -1) - t0
    t_out = hyperbola_time_at(a, e, HILL_EARTH, +1) - t0
    run = cell(list(x0), 1.2 * t_out, stop=False, max_step=5.0, rtol=1e-9, max_steps=10**6)
    assert run["reentry"] and run["escaped"] and run["terminal"] == 2
    assert run["t_reentry_s"] == pytest.approx(t_in, abs=0.05)
    assert run["t_escape_s"] == pytest.approx(t_out, abs=0.05)
    assert run["times"][-1] == 1.2 * t_out
    stopped = cell(list(x0), 1.2 * t_out, stop=True, max_step=5.0, rtol=1e-9)
    assert stopped["terminal"] == 0 and not stopped["escaped"] and stopped["t_reentry_s"] == run["t_reentry_s"]


def test_moon_hill_sphere_entries():
    # Counter-rotating on a circle 30000 km outside the Moon's: two conjunctions in 25 days, the
    # first after ~6.8 days, each one pass through the 61500 km sphere.
    r = A_MOON + 30000.0
    run = cell(list(circle_state(r, math.pi, 0.0, sense=-1.0)), 25 * 86400.0, max_step=600.0, rtol=1e-6)
    assert run["moon_hill_entries"] == 2 and not run["impact"]
    assert 30000.0 <= run["min_r_sel_km"] < 30100.0
    # Starting inside the sphere and leaving it is no entry.
    run = cell(list(circle_state(r, 0.0, 0.0, sense=-1.0)), 10 * 86400.0, max_step=600.0, rtol=1e-6)
    assert run["moon_hill_entries"] == 0 and run["min_r_sel_km"] == pytest.approx(30000.0)


# ---- Grid recording ----------------------------------------------------------------------------------

FAR = 1.0e6  # far from the Earth: 25 s steps are always accepted


def test_grid_records_hold_the_state_at_the_end_of_the_passing_step():
    x0 = list(circle_state(FAR, 0.0, 0.0))
    run = cell(x0, 100.0, n_out=11, max_step=25.0, rtol=1e-6)
    assert run["n_steps"] == 4 and run["n_rejected"] == 0
    assert run["times"] == [10.0 * k for k in range(11)]  # no closing entry
    states = run["states"]
    for labels, t in (((1, 2), 25.0), ((3, 4, 5), 50.0), ((6, 7), 75.0), ((8, 9, 10), 100.0)):
        for k in labels:
            assert states[k] == states[labels[0]]
        np.testing.assert_allclose(states[labels[0]], circle_state(FAR, 0.0, t), rtol=0, atol=1e-9)

    for n_out in (0, 1, 2):
        run = cell(x0, 100.0, n_out=n_out, max_step=25.0)
        assert run["times"] == [0.0, 100.0] and len(run["states"]) == 2


def test_an_event_record_comes_before_the_grid_records_of_its_step():
    # Moving radially outwards at 1 km/s from 1e6 km; the escape radius is crossed 60.5 s in (gravity
    # delays it by 0.8 ms), inside the step from 50 to 75 s, which also passes the grid times 60 and 70.
    x0 = [FAR, 0, 0, 1.0, 0, 0]
    radii = (R_EARTH, R_MOON, FAR + 60.5, HILL_MOON)
    run = cell(x0, 100.0, radii=radii, stop=False, n_out=11, max_step=25.0)
    assert run["times"] == [0.0, 10.0, 20.0, 30.0, 40.0, 50.0, 75.0, 60.0, 70.0, 80.0, 90.0, 100.0]
    assert run["states"][6] == run["states"][7] == run["states"][8]
    assert run["t_escape_s"] == pytest.approx(60.5, abs=2e-3) and run["terminal"] == 2
    stopped = cell(x0, 100.0, radii=radii, stop=True, n_out=11, max_step=25.0)
    assert stopped["times"] == [0.0, 10.0, 20.0, 30.0, 40.0, 50.0, 75.0]
    assert stopped["ybar"] == pytest.approx(run["ybar"], abs=1.0) and stopped["ybar"] != run["ybar"]


def test_a_spent_step_budget_ends_normally_with_a_closing_record():
    x0 = list(circle_state(FAR, 0.0, 0.0))
    run = cell(x0, 40 * 21600.0, max_steps=1, rtol=1e-3)
    assert run["times"] == [0.0, 21600.0] and run["n_steps"] == 1
    np.testing.assert_allclose(run["states"][1], circle_state(FAR, 0.0, 21600.0), rtol=0, atol=1e-3)
    assert run["y"] != 0.0


def test_empty_span_takes_no_step():
    x0 = [7000.0, 0, 0, 0, 7.5, 0]
    for span in (0.0, 1e-10, float("nan")):
        run = cell(x0, span)
        assert list(run) == KEYS
        assert run["states"] == [x0] and run["times"] == [0.0] and run["n_steps"] == 0
        assert (run["y"], run["ybar"], run["reentry"], run["impact"], run["escaped"]) == (0.0, 0.0, False, False, False)
        assert run["t_reentry_s"] is run["t_impact_s"] is run["t_escape_s"] is run["terminal"] is None
        assert run["min_r_geo_km"] == 7000.0 and run["min_r_sel_km"] == A_MOON - 7000.0


# ---- The Earth-Moon-Sun model against scipy with an independent model --------------------------------

SUN_DEFAULT = [149597870.7, 0.0167086342, 0.0, 0.0, 0.0, 0.0]


def kepler_position(elements, gm, t):
    a, e, i, raan, argp, m0 = elements
    M = math.sqrt((GE + gm) / a**3) * t + m0  # the relative two-body orbit about the Earth
    E = brentq(lambda E: E - e * math.sin(E) - M, M - 1.0, M + 1.0, xtol=1e-15)
    perifocal = np.array([a * (math.cos(E) - e), a * math.sqrt(1 - e * e) * math.sin(E), 0.0])

    def rot(axis, angle):
        c, s = math.cos(angle), math.sin(angle)
        return {"z": np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]]), "x": np.array([[1, 0, 0], [0, c, -s], [0, s, c]])}[axis]

    return rot("z", raan) @ rot("x", i) @ rot("z", argp) @ perifocal


def reference_cell(x0, span, bodies):
    """State, tangent vector and MEGNO accumulators with numpy, under DOP853."""
    def rhs(t, s):
        r, v, d, dv = s[0:3], s[3:6], s[6:9], s[9:12]
        acc = -GE * r / np.linalg.norm(r) ** 3
        grad = -GE * (np.eye(3) / np.linalg.norm(r) ** 3 - 3 * np.outer(r, r) / np.linalg.norm(r) ** 5)
        for gm, elements in bodies:
            rb = kepler_position(elements, gm, t)
            rel = r - rb
            acc += gm * (-rel / np.linalg.norm(rel) ** 3 - rb / np.linalg.norm(rb) ** 3)
            grad -= gm * (np.eye(3) / np.linalg.norm(rel) ** 3 - 3 * np.outer(rel, rel) / np.linalg.norm(rel) ** 5)
        delta, ddelta = s[6:12], np.concatenate([dv, grad @ d])
        rates = [t * (delta @ ddelta) / (delta @ delta), 2 * s[12] / t if t > 0 else 0.0]
        return np.concatenate([v, acc, ddelta, rates])

    s0 = np.concatenate([x0, [1, 0, 0, 0, 0, 0, 0, 0]])
    sol = solve_ivp(rhs, (0, span), s0, method="DOP853", rtol=1e-12, atol=1e-9)
    end = sol.y[:, -1]
    return end[:6], 2 * end[12] / span, end[13] / span


@pytest.mark.parametrize("sun_gm, sun", [(0.0, [1.0, 2.0]), (GM_SUN, None), (GM_SUN, [1.496e8, 0.2, 0.3, 0.5, 1.0, 2.5])])
def test_earth_moon_sun_against_an_independent_model(sun_gm, sun):
    # A high orbit that the Moon and the Sun both bend noticeably over 12 days.
    x0 = np.array([250000.0, 40000.0, 10000.0, -0.25, 1.05, 0.1])
    span = 12 * 86400.0
    run = cell(list(x0), span, moon_gm=GM_MOON, moon=MOON, sun_gm=sun_gm, sun=sun, rtol=1e-8, max_step=3600.0)
    bodies = [(GM_MOON, MOON)] + ([(sun_gm, sun or SUN_DEFAULT)] if sun_gm > 0 else [])
    state, y, ybar = reference_cell(x0, span, bodies)
    assert run["times"][-1] == span and not (run["reentry"] or run["impact"] or run["escaped"])
    np.testing.assert_allclose(run["states"][-1][:3], state[:3], rtol=0, atol=1e-3)
    np.testing.assert_allclose(run["states"][-1][3:], state[3:], rtol=0, atol=1e-9)
    assert run["y"] == pytest.approx(y, rel=1e-6) and run["ybar"] == pytest.approx(ybar, rel=1e-6)


# ---- Refusals and failures --------------------------------------------------------------------------

NAN, INF, BIG = float("nan"), float("inf"), sys.float_info.max
X0 = [7000.0, 0, 0, 0, 7.5, 0]


def call(**changes):
    args = dict(earth_gm=GE, moon_gm=GM_MOON, moon_elements=MOON, sun_gm=0.0, sun_elements=None,
                earth_radius_km=R_EARTH, moon_radius_km=R_MOON, hill_earth_km=HILL_EARTH, hill_moon_km=HILL_MOON,
                span_s=3600.0, stop_on_terminal=True, n_out=2, initial_state=X0, rtol=1e-9, max_step=None,
                max_steps=None)
    args.update(changes)
    return propagate_geocentric_fate_map_py(**args)


@pytest.mark.parametrize("changes, text", [
    (dict(moon_elements=[A_MOON, 0.05]), "moon_elements must have length 6 [a, e, i, raan, argp, m0]"),
    (dict(moon_elements=[A_MOON, 0.05], initial_state=[1.0]), "moon_elements must have length 6 [a, e, i, raan, argp, m0]"),
    (dict(initial_state=[1.0] * 7), "initial_state must have length 6, got 7"),
    (dict(sun_gm=1.0, sun_elements=[1.0, 2.0]), "sun_elements must have length 6"),
    # Inputs that used to spend the whole step budget on rejected steps and return as if all was well.
    (dict(rtol=NAN), "rtol must be positive, got NaN"),
    (dict(rtol=-1e-9), "rtol must be positive, got -0.000000001"),
    (dict(initial_state=[7000.0, NAN, 0, 0, 7.5, 0]), "initial_state must be finite"),
    (dict(initial_state=[7000.0, 0, 0, 0, INF, 0]), "initial_state must be finite"),
    (dict(moon_elements=[A_MOON, 0.05, NAN, 0, 0, 0]), "moon_elements must be finite"),
    (dict(moon_elements=[0.0, 0.05, 0, 0, 0, 0]), "moon_elements: a_km must be positive, got 0"),
    (dict(moon_elements=[-A_MOON, 0.05, 0, 0, 0, 0]), "moon_elements: a_km must be positive, got -384400"),
    (dict(moon_elements=[A_MOON, 1.0, 0, 0, 0, 0]), "moon_elements: ecc must be in [0, 1), got 1"),
    (dict(moon_elements=[A_MOON, -0.1, 0, 0, 0, 0]), "moon_elements: ecc must be in [0, 1), got -0.1"),
    (dict(sun_gm=GM_SUN, sun_elements=[1.5e8, 1.2, 0, 0, 0, 0]), "sun_elements: ecc must be in [0, 1), got 1.2"),
    (dict(sun_gm=INF), "sun_gm must be finite and not negative, got inf"),
    (dict(earth_gm=NAN), "earth_gm must be finite and not negative, got NaN"),
    (dict(earth_gm=-GE), "earth_gm must be finite and not negative, got -398600.4418"),
    (dict(moon_gm=INF), "moon_gm must be finite and not negative, got inf"),
    # Finite inputs whose mean motion or apoapsis distance overflows.
    (dict(earth_gm=BIG, moon_gm=BIG), f"moon_gm must be finite and not negative, got {int(BIG)}"),
    (dict(moon_elements=[1e-110, 0.05, 0, 0, 0, 0]), "moon_elements must be finite"),
    (dict(moon_elements=[BIG, 0.05, 0, 0, 0, 0]), "moon_elements must be finite"),
    (dict(sun_gm=GM_SUN, sun_elements=[1e-110, 0.0, 0, 0, 0, 0]), "sun_elements must be finite"),
    (dict(earth_radius_km=NAN), "earth_radius_km must be finite, got NaN"),
    (dict(moon_radius_km=-INF), "moon_radius_km must be finite, got -inf"),
    (dict(hill_earth_km=INF), "hill_earth_km must be finite, got inf"),
    (dict(hill_moon_km=NAN), "hill_moon_km must be finite, got NaN"),
    (dict(max_step=-60.0), "max_step must not be negative, got -60"),
    (dict(n_out=1_000_001), "n_out must not exceed 1000000, got 1000001"),
    (dict(n_out=2**64 - 1), "n_out must not exceed 1000000, got 18446744073709551615"),
])
def test_refusals_name_the_parameter(changes, text):
    with pytest.raises(ValueError) as info:
        call(**changes)
    assert str(info.value) == text


def test_accepted_edge_inputs():
    # Without a Sun its elements are not looked at; with one, None means the default elements.
    assert call(sun_gm=0.0, sun_elements=[1.0, 2.0])["n_steps"] > 0
    assert call(sun_gm=NAN, sun_elements=[1.0, 2.0])["n_steps"] > 0
    assert call(sun_gm=GM_SUN, sun_elements=None) == call(sun_gm=GM_SUN, sun_elements=SUN_DEFAULT)
    assert len(call(n_out=1_000_000, span_s=0.0)["states"]) == 1
    assert call(max_step=NAN)["times"][-1] == 3600.0  # a NaN bound bounds nothing


def test_failures_and_argument_errors():
    with pytest.raises(PropagationFailure) as info:
        call(max_step=1e-7)
    assert str(info.value) == "geocentric fate map propagation failed: step size collapsed below minimum at t=0 s"
    with pytest.raises(TypeError, match=r"^argument 'sun_elements': a str cannot be converted to a list$"):
        call(sun_elements="abcdef")
    with pytest.raises(TypeError, match="missing required argument 'max_steps'|max_steps"):
        propagate_geocentric_fate_map_py(GE, GM_MOON, MOON, 0.0, None, R_EARTH, R_MOON, HILL_EARTH, HILL_MOON,
                                         3600.0, True, 2, X0, 1e-9, None)


def test_steps_that_overflow_fail_instead_of_spending_the_budget():
    # An Earth GM this large overflows the first full step to NaN. The NaN trial step used to be
    # brought back to the same full step for the whole budget, returning the initial state as a
    # normal result after 2,000,000 attempts, and never ending under a budget near 2^64.
    done = run_python(f"""
import sys
import _integrators as m
from orvik.exceptions import PropagationFailure
try:
    m.propagate_geocentric_fate_map_py(sys.float_info.max, {GM_MOON}, {MOON}, 0.0, None, {R_EARTH}, {R_MOON},
                                       {HILL_EARTH}, {HILL_MOON}, 864000.0, True, 2, {X0}, 1e-9, None, 2**64 - 1)
except PropagationFailure as e:
    print(e)
""")
    assert done.returncode == 0, done.stderr
    assert done.stdout == "geocentric fate map propagation failed: step size collapsed below minimum at t=0 s\n"


def test_signature_and_docstring():
    assert propagate_geocentric_fate_map_py.__text_signature__ == (
        "(earth_gm, moon_gm, moon_elements, sun_gm, sun_elements, earth_radius_km, moon_radius_km, hill_earth_km, "
        "hill_moon_km, span_s, stop_on_terminal, n_out, initial_state, rtol, max_step, max_steps)")
    assert propagate_geocentric_fate_map_py.__doc__.splitlines() == [
        "Python 接口：地心 EM/EMS 六域制图单格传播（命运 + MEGNO，式 142）。",
        "",
        "模型：地心点质量 + 摄动天体固定开普勒椭圆（月，EMS 另加日）；",
        "命运事件在积分循环内检测（终端早停可关）。",
        "",
        "# 参数",
        "- `earth_gm` / `moon_gm` / `sun_gm`：GM，km³/s²；`sun_gm = 0` 表示 EM 模型。",
        "- `moon_elements` / `sun_elements`：`[a_km, ecc, inc_rad, raan_rad, argp_rad, m0_rad]`；",
        "  EM 模型下 `sun_elements` 忽略（可传 None）。",
        "- `earth_radius_km` / `moon_radius_km`：几何半径（再入/撞月判据）。",
        "- `hill_earth_km` / `hill_moon_km`：Hill 界（逃逸/进入计数）。",
        "- `span_s`：积分窗，s；`stop_on_terminal`：终端事件早停；`n_out`：输出状态数。",
        "- `initial_state`：6 维地心情性系初态（km / km/s）。",
        "- `rtol` / `max_step` / `max_steps`：积分器配置（max_step 缺省 6 小时）。",
        "",
        "# 返回",
        "Python dict：`{states, times, y, ybar, reentry, t_reentry_s, impact,",
        "t_impact_s, escaped, t_escape_s, min_r_geo_km, min_r_sel_km,",
        "moon_hill_entries, terminal, n_steps, n_rejected}`；未触发的时刻字段为 None。",
    ]
