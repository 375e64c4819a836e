"""srp_acceleration on DE440 against a numpy model of the shadowed cannonball, and the drag term of a
force list on the fixture Earth frame against numpy."""
import math
import os

import numpy as np
import pytest

import _integrators as native
from conftest import de440_loaded

KERNELS = os.path.join(os.path.dirname(__file__), "..", "fixtures", "kernels")
AU = 149597870.7
P_1AU = 4.559821181358738e-6
R_SUN = 696000.0
RADII = {"EARTH": 6378.1363, "MOON": 1737.4}


def test_argument_refusals():
    with pytest.raises(ValueError) as caught:
        native.srp_acceleration(0.0, [1.0, 2.0], 10.0, 1000.0, 1.3, [], "EARTH")
    assert str(caught.value) == "sc_pos must have length 3, got 2"
    with pytest.raises(TypeError) as caught:
        native.srp_acceleration(0.0, [1.0, 2.0, 3.0], 10.0, 1000.0, 1.3, "EARTH", "EARTH")
    assert str(caught.value).startswith("argument 'shadow_bodies': ")


# ---- DE440 ----

@pytest.fixture(scope="module")
def de440():
    with de440_loaded() as (_, spiceypy):
        yield spiceypy


def position(spiceypy, target, et):
    return np.array(spiceypy.spkezr(target, et, "J2000", "NONE", "EARTH")[0][:3])


def visible(alpha_s, alpha_b, theta):
    """Visible part of the solar disk: the circle-circle intersection area in its symmetric form."""
    if theta >= alpha_s + alpha_b:
        return 1.0
    if theta <= abs(alpha_s - alpha_b):
        return 1.0 - (alpha_b / alpha_s) ** 2 if alpha_b < alpha_s else 0.0
    d, r1, r2 = theta, alpha_s, alpha_b
    lens = (r1 ** 2 * math.acos((d * d + r1 * r1 - r2 * r2) / (2 * d * r1))
            + r2 ** 2 * math.acos((d * d + r2 * r2 - r1 * r1) / (2 * d * r2))
            - 0.5 * math.sqrt((-d + r1 + r2) * (d + r1 - r2) * (d - r1 + r2) * (d + r1 + r2)))
    return 1.0 - lens / (math.pi * r1 * r1)


def numpy_srp(spiceypy, et, r, area, mass, cr, shadow):
    sun = position(spiceypy, "SUN", et)
    to_sun = sun - r
    factors = []
    for name in shadow:
        b = np.zeros(3) if name == "EARTH" else position(spiceypy, name, et)
        to_body = b - r
        alpha_s = math.asin(R_SUN / np.linalg.norm(to_sun))
        alpha_b = math.asin(RADII[name] / np.linalg.norm(to_body))
        theta = math.atan2(np.linalg.norm(np.cross(to_sun, to_body)), to_sun @ to_body)
        factors.append((visible(alpha_s, alpha_b, theta), alpha_b, to_body / np.linalg.norm(to_body)))
    nu = 1.0
    if len(factors) == 1:
        nu = factors[0][0]
    elif len(factors) == 2:
        (n1, a1, u1), (n2, a2, u2) = factors
        if n1 == 0.0 or n2 == 0.0:
            nu = 0.0
        elif math.acos(min(1.0, u1 @ u2)) <= a1 + a2:
            nu = min(n1, n2)
        else:
            nu = n1 + n2 - 1.0
    d = r - sun
    return area * cr * P_1AU * nu * (AU / np.linalg.norm(d)) ** 2 / mass / 1000.0 * d / np.linalg.norm(d), nu


def behind(spiceypy, et, body, distance, angle):
    """A point `distance` km beyond `body` on the far side from the Sun, `angle` rad off the Sun line."""
    b = np.zeros(3) if body == "EARTH" else position(spiceypy, body, et)
    away = b - position(spiceypy, "SUN", et)
    away /= np.linalg.norm(away)
    side = np.cross(away, [0.0, 0.0, 1.0])
    side /= np.linalg.norm(side)
    return b + distance * (math.cos(angle) * away + math.sin(angle) * side)


EPOCHS = [0.0, 7.5e8, -3.2e8]


@pytest.mark.parametrize("et", EPOCHS)
def test_srp_acceleration_with_earth_and_moon_against_numpy(de440, et):
    seen = set()
    cases = [
        (np.array([7000.0, -3000.0, 2000.0]), []),
        (behind(de440, et, "EARTH", 1.0e6, 0.004), ["EARTH", "MOON"]),  # the Earth's penumbra
        (behind(de440, et, "MOON", 3.7e5, 0.003), ["EARTH", "MOON"]),   # the Moon's penumbra
        (behind(de440, et, "MOON", 5.0e5, 0.0005), ["MOON", "EARTH"]),  # an annular Moon
        (behind(de440, et, "EARTH", 2.0e4, 0.0), ["MOON", "EARTH"]),     # the Earth's umbra
    ]
    for r, shadow in cases:
        expected, nu = numpy_srp(de440, et, r, 10.0, 1000.0, 1.3, shadow)
        mine = np.array(native.srp_acceleration(et, list(r), 10.0, 1000.0, 1.3, shadow, "EARTH"))
        np.testing.assert_allclose(mine, expected, rtol=1e-9, atol=1e-12 * np.linalg.norm(expected) + 1e-30)
        seen.add("lit" if nu == 1.0 else "dark" if nu == 0.0 else "partial")
    assert seen == {"lit", "dark", "partial"}


def test_srp_acceleration_failures_and_the_cache(de440):
    native.enable_ephem_cache([("MOON", "EARTH")], [], 0.0, 86400.0)
    try:
        with pytest.raises(RuntimeError) as caught:
            native.srp_acceleration(100.0, [7000.0, 0.0, 0.0], 10.0, 1000.0, 1.3, ["MOON"], "EARTH")
        assert str(caught.value) == ('srp_acceleration failed: Failed("ephem cache key not registered: '
                                     '(SUN, EARTH)")')
    finally:
        native.disable_ephem_cache()
    r = list(behind(de440, 4000.0, "MOON", 3.7e5, 0.003))
    direct = native.srp_acceleration(4000.0, r, 10.0, 1000.0, 1.3, ["EARTH", "MOON", "PHOBOS"], "EARTH")
    native.enable_ephem_cache([("MOON", "EARTH"), ("SUN", "EARTH")], [], 0.0, 86400.0, dt=600.0)
    try:
        native.reset_ephem_ffi_call_count()
        cached = native.srp_acceleration(4000.0, r, 10.0, 1000.0, 1.3, ["EARTH", "MOON", "PHOBOS"], "EARTH")
        assert native.ephem_ffi_call_count() == 0
        np.testing.assert_allclose(cached, direct, rtol=1e-6)
    finally:
        native.disable_ephem_cache()
    with pytest.raises(RuntimeError) as caught:
        native.srp_acceleration(0.0, [7000.0, 0.0, 0.0], 10.0, 1000.0, 1.3, [], "NO_SUCH_BODY")
    assert str(caught.value).startswith('srp_acceleration failed: Failed("')


# ---- drag on the fixture Earth frame ----

ROWS = [(0.0, 1.225), (25.0, 0.04048), (50.0, 0.001057), (75.0, 3.313e-05), (100.0, 5.604e-07),
        (150.0, 2.384e-09), (200.0, 2.541e-10), (300.0, 1.916e-11), (400.0, 2.803e-12), (500.0, 5.215e-13),
        (600.0, 1.189e-13), (700.0, 3.381e-14), (800.0, 1.137e-14), (900.0, 4.39e-15)]


def numpy_density(h, f107, ap):
    h = max(h, 0.0)
    if h >= 1000.0:
        return 0.0
    i = max(k for k, (h0, _) in enumerate(ROWS) if h0 <= h)
    h0, rho0 = ROWS[i]
    scale = (ROWS[i + 1][0] - h0) / math.log(rho0 / ROWS[i + 1][1]) if i + 1 < len(ROWS) else 117.8426073097403
    return rho0 * math.exp((h0 - h) / scale) * (1 + 0.5 * (f107 - 150) / 150) * (1 + 0.1 * (ap - 15) / 15)


def numpy_drag(state, area, mass, cd, f107, ap):
    r, v = np.array(state[:3]), np.array(state[3:])
    rho = numpy_density(np.linalg.norm(r) - 6378.1363, f107, ap)
    return -0.5 * rho * cd * area / mass * 1000.0 * np.linalg.norm(v) * v


@pytest.fixture(scope="module")
def earth_frame():
    path = os.path.join(KERNELS, "itrf93.tpc")
    native.disable_ephem_cache()
    native.spice_furnsh(path)
    yield
    native.spice_unload(path)


@pytest.mark.parametrize("state", [
    [6790.0, 0.0, 0.0, 0.0, 7.6, 0.0],  # off the 400 km row boundary, where the slope jumps
    [-3000.0, 5500.0, 2400.0, -5.1, -3.2, 4.0],
    [4000.0, 4000.0, -3500.0, 1.0, -6.0, -4.5],
])
def test_drag_in_a_rotated_frame_against_numpy(probe, earth_frame, state):
    drag = ("drag", 10.0, 900.0, 2.2, "J2000", 200.0, 10.0)
    native.reset_ephem_ffi_call_count()
    accel, jacobian = probe.evaluate_forces([drag], 1234.5, state, "EARTH")
    assert native.ephem_ffi_call_count() == 1 + 13
    expected = numpy_drag(state, 10.0, 900.0, 2.2, 200.0, 10.0)
    np.testing.assert_allclose(accel, expected, rtol=1e-13, atol=1e-14 * np.linalg.norm(expected))
    numeric = np.zeros((3, 6))
    for k, h in enumerate([1e-2] * 3 + [1e-5] * 3):
        plus, minus = list(state), list(state)
        plus[k] += h
        minus[k] -= h
        numeric[:, k] = (numpy_drag(plus, 10.0, 900.0, 2.2, 200.0, 10.0)
                         - numpy_drag(minus, 10.0, 900.0, 2.2, 200.0, 10.0)) / (2 * h)
    analytic = np.hstack([np.reshape(jacobian[3:12], (3, 3)), np.reshape(jacobian[12:], (3, 3))])
    np.testing.assert_allclose(analytic, numeric, rtol=1e-6, atol=1e-7 * np.abs(numeric).max())
