"""Force lists from Python tuples, the third-body single evaluations and the 7-D equations of motion."""
import collections
import math
import os

import numpy as np
import pytest

import _integrators as native
from conftest import de440_loaded

KERNELS = os.path.join(os.path.dirname(__file__), "..", "fixtures", "kernels")
GM_EARTH = 398600.4418
GM_MOON = 4902.800066
GM_SUN = 132712440041.93938

GRAVITY = ("gravity", [1.0, 0.0, 0.0, -4.8e-4], [0.0] * 4, GM_EARTH, 6378.1363, 1, 1, "ITRF93", "J2000", "EARTH",
           "EARTH", 2, [0.3] * 25, None)
RELATIVISTIC = ("relativistic", "EARTH", None, GM_EARTH, None, True, False, False, None, None, 1.0)
LOW_THRUST = ("low_thrust", 1000.0, 0.5, None, None, [1, 0, 0], None)


def replaced(force, index, value):
    items = list(force)
    items[index] = value
    return tuple(items)


# One parsed term per kind: (tuple, (kind index, fields ...)) in field order.
ROUND_TRIPS = [
    (("point_mass", 3), (0, 3.0)),
    (GRAVITY, (1, [1.0, 0.0, 0.0, -4.8e-4], [0.0] * 4, GM_EARTH, 6378.1363, 1, 1, "ITRF93", "J2000", "EARTH",
               "EARTH", 2, [0.3] * 25, None)),
    (replaced(GRAVITY, 13, [1, 2, 3, 4, 5]), (1,) + GRAVITY[1:13] + ([1.0, 2.0, 3.0, 4.0, 5.0],)),
    (("third_body", "MOON", GM_MOON), (2, "MOON", GM_MOON)),
    (("indirect", "301", 1), (3, "301", 1.0)),
    (("srp", 20.0, 500, 1.3, ["EARTH", "MOON"]), (4, 20.0, 500.0, 1.3, ["EARTH", "MOON"])),
    (("srp_variable_mass", 20.0, 1.3, []), (5, 20.0, 1.3, [])),
    (("ecom_srp", list(range(9)), ["EARTH"]), (6, [float(i) for i in range(9)], ["EARTH"])),
    (RELATIVISTIC, (7, "EARTH", None, GM_EARTH, None, True, False, False, None, None, 1.0)),
    (("relativistic", "EARTH", "SUN", 1.0, 2.0, False, True, True, [0.0, 0.0, 7.29e-5], 6378.0, 0.5),
     (7, "EARTH", "SUN", 1.0, 2.0, False, True, True, [0.0, 0.0, 7.29e-5], 6378.0, 0.5)),
    # A spin of another length than 3 is taken as absent.
    (replaced(RELATIVISTIC, 8, [0.0, 0.0]), (7, "EARTH", None, GM_EARTH, None, True, False, False, None, None, 1.0)),
    (LOW_THRUST, (8, 1000.0, 0.5, None, None, [1.0, 0.0, 0.0], None)),
    (("low_thrust", 1000.0, 0.5, 10.0, 10.0, [0, 0, 1], "VNB"), (8, 1000.0, 0.5, 10.0, 10.0, [0.0, 0.0, 1.0], "VNB")),
    (("low_thrust", 1000.0, 0.0, None, None, [0, 1, 0], "LVLH"), (8, 1000.0, 0.0, None, None, [0.0, 1.0, 0.0], "LVLH")),
    (("drag", 10.0, 800.0, 2.2, "J2000", 150.0, 15.0), (9, 10.0, 800.0, 2.2, "J2000", 150.0, 15.0)),
    # Items beyond the kind's are ignored.
    (("point_mass", 1.0, "extra", 7), (0, 1.0)),
]


@pytest.mark.parametrize("force, expected", ROUND_TRIPS)
def test_each_kind_parses_to_its_fields(probe, force, expected):
    assert probe.parse_forces([force]) == [expected]


def test_tuple_subclasses_and_order_are_kept(probe):
    Srp = collections.namedtuple("Srp", "tag area mass cr shadow")
    forces = [Srp("srp", 1, 2, 3, []), ("point_mass", 1.0), ("point_mass", 2.0)]
    assert probe.parse_forces(forces) == [(4, 1.0, 2.0, 3.0, []), (0, 1.0), (0, 2.0)]
    assert probe.parse_forces([]) == []


class Float:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


FAILURES = [
    (["srp", 1, 2, 3, []], TypeError, "force must be a tuple"),
    (None, TypeError, "force must be a tuple"),
    ((), IndexError, "tuple index out of range"),
    ((42, 1.0), TypeError, "force tag must be a string"),
    (("SRP", 1.0, 500.0, 1.3, []), ValueError, 'unknown force tag "SRP"'),
    (('tab\t"q"\\', 1.0), ValueError, 'unknown force tag "tab\\t\\"q\\"\\\\"'),
    (("point_mass", "x"), TypeError, "point_mass mu must be float"),
    (("point_mass",), IndexError, "tuple index out of range"),
    (("point_mass", Float("not a float")), TypeError, "point_mass mu must be float"),
    (("third_body", 5, 1.0), TypeError, "'int' object cannot be converted to 'PyString'"),
    (("third_body", "MOON"), IndexError, "tuple index out of range"),
    (("indirect", "MOON", None), TypeError, "must be real number, not NoneType"),
    (("srp", 1.0, 2.0, 3.0, "SUN"), TypeError, "a str cannot be converted to a list"),
    (("srp", 1.0, 2.0, 3.0, [1]), TypeError, "'int' object cannot be converted to 'PyString'"),
    (("ecom_srp", [0.0] * 8, []), ValueError, "ecom_srp dyb must have 9 elements, got 8"),
    (("ecom_srp", [0.0] * 8), ValueError, "ecom_srp dyb must have 9 elements, got 8"),  # item 2 not read
    (("ecom_srp", "abc", []), TypeError, "ecom_srp dyb must be a list of floats"),
    (("ecom_srp", [0.0] * 8 + ["x"], []), TypeError, "ecom_srp dyb must be a list of floats"),
    (replaced(GRAVITY, 11, 3), ValueError, "tide_mode must be 0/1/2, got 3"),
    # The tide mode is checked only after every item converted.
    (replaced(replaced(GRAVITY, 11, 3), 12, "bad"), TypeError, "a str cannot be converted to a list"),
    (replaced(GRAVITY, 5, -1), OverflowError, "can't convert negative int to unsigned"),
    (replaced(GRAVITY, 5, 1.5), TypeError, "'float' object cannot be interpreted as an integer"),
    (GRAVITY[:13], IndexError, "tuple index out of range"),
    (replaced(RELATIVISTIC, 5, 1), TypeError, "'int' object cannot be converted to 'PyBool'"),
    (replaced(RELATIVISTIC, 8, [0.0, "x"]), TypeError, "must be real number, not str"),
    (("low_thrust", 0.0, -1.0, None, None, [1, 0, 0], None), ValueError, "low_thrust mass must be positive"),
    (("low_thrust", 1.0, -1.0, None, None, [1, 0, 0], None), ValueError, "low_thrust thrust must be non-negative"),
    (("low_thrust", 1000.0, 0.5, 10.0, None, [1, 0, 0], None), ValueError,
     "low_thrust pulse requires both t_start and t_end"),
    (("low_thrust", 1000.0, 0.5, None, 10.0, [1, 0, 0], None), ValueError,
     "low_thrust pulse requires both t_start and t_end"),
    (("low_thrust", 1000.0, 0.5, 20.0, 10.0, [1, 0, 0], None), ValueError,
     "low_thrust t_end must be greater than or equal to t_start"),
    (("low_thrust", 1000.0, 0.5, None, None, [1, 0], None), ValueError, "low_thrust direction must have 3 elements"),
    (("low_thrust", 1000.0, 0.5, None, None, [1, 0, 0], "vnb"), ValueError,
     "low_thrust direction_frame must be None, 'VNB', or 'LVLH'"),
    (("low_thrust", 1000.0, 0.5, None, None, [1, 0], "bad"), ValueError, "low_thrust direction must have 3 elements"),
    (("drag", 1.0, 2.0, 3.0, None, 150.0, 15.0), TypeError, "'NoneType' object cannot be converted to 'PyString'"),
]


@pytest.mark.parametrize("force, error, message", FAILURES)
def test_parse_failures(probe, force, error, message):
    with pytest.raises(error) as caught:
        probe.parse_forces([("point_mass", 1.0), force])
    assert type(caught.value) is error
    assert str(caught.value) == message


def test_a_nan_mass_or_thrust_passes_the_low_thrust_checks(probe):
    parsed = probe.parse_forces([("low_thrust", math.nan, math.nan, None, None, [1, 0, 0], None)])
    assert math.isnan(parsed[0][1]) and math.isnan(parsed[0][2])


def test_a_conversion_that_mutates_the_list_never_crashes(probe):
    forces = []

    class Clearing:
        def __float__(self):
            forces.clear()
            return 1.0

    forces.extend([("point_mass", Clearing()), ("point_mass", 2.0)])
    with pytest.raises(IndexError):
        probe.parse_forces(forces)

    class Growing:
        def __float__(self):
            forces.append(("point_mass", 9.0))
            return 1.0

    forces[:] = [("point_mass", Growing()), ("point_mass", 2.0)]
    assert probe.parse_forces(forces) == [(0, 1.0), (0, 2.0)]  # items added meanwhile are not visited


SENS_CASES = [
    (None, 2, []),
    ([], 2, []),
    ([(0, "cr"), (1, "cd"), (0, "cr")], 2, [(0, "Cr"), (1, "Cd"), (0, "Cr")]),
    ([(1, "cd"), (0, "cr")], 2, [(1, "Cd"), (0, "Cr")]),
]


@pytest.mark.parametrize("requests, n_forces, expected", SENS_CASES)
def test_parse_sens_params(probe, requests, n_forces, expected):
    assert probe.parse_sens_params(requests, n_forces) == expected


@pytest.mark.parametrize("requests, n_forces, message", [
    ([(2, "cr")], 2, "sens_params force index 2 out of range (2 forces)"),
    ([(0, "cr")], 0, "sens_params force index 0 out of range (0 forces)"),
    ([(0, "CR")], 2, 'unknown sensitivity parameter "CR" (valid: "cr", "cd")'),
    ([(0, "cr"), (0, 'c"d')], 2, 'unknown sensitivity parameter "c\\"d" (valid: "cr", "cd")'),
    ([(5, "xx")], 2, "sens_params force index 5 out of range (2 forces)"),  # the index is checked first
])
def test_parse_sens_params_failures(probe, requests, n_forces, message):
    with pytest.raises(ValueError) as caught:
        probe.parse_sens_params(requests, n_forces)
    assert str(caught.value) == message


def test_low_thrust_jacobian_against_numpy_central_differences(probe):
    # VNB thrust turns with the orbit, so it depends on both r and v.
    forces = [("low_thrust", 800.0, 2.0, None, None, [0.3, 0.5, -0.2], "VNB"),
              ("low_thrust", 800.0, 1.0, None, None, [0.1, 0.7, 0.4], "LVLH")]
    state = np.array([6800.0, 1200.0, -400.0, -1.1, 7.2, 0.9])
    accel, jacobian = probe.evaluate_forces(forces, 0.0, list(state), "EARTH")
    jacobian = np.array(jacobian)
    assert accel == list(jacobian[:3])
    steps = [1e-2] * 3 + [1e-4] * 3
    numeric = np.zeros((3, 6))
    for k, h in enumerate(steps):
        plus, minus = state.copy(), state.copy()
        plus[k] += h
        minus[k] -= h
        a_plus = np.array(probe.evaluate_forces(forces, 0.0, list(plus), "EARTH")[0])
        a_minus = np.array(probe.evaluate_forces(forces, 0.0, list(minus), "EARTH")[0])
        numeric[:, k] = (a_plus - a_minus) / (2 * h)
    analytic = np.hstack([jacobian[3:12].reshape(3, 3), jacobian[12:].reshape(3, 3)])
    np.testing.assert_allclose(analytic, numeric, rtol=1e-6, atol=1e-6 * np.abs(numeric).max())


def test_empty_and_failing_lists(probe):
    assert probe.evaluate_forces([], 0.0, [7000.0, 0, 0, 0, 7.5, 0], "EARTH") == ([0.0] * 3, [0.0] * 21)
    phobos = ("relativistic", "PHOBOS", None, 1.0, None, False, True, False, None, None, 1.0)
    with pytest.raises(RuntimeError) as caught:
        probe.evaluate_forces([("point_mass", 1.0), phobos], 0.0, [7000.0, 0, 0, 0, 7.5, 0], "EARTH")
    assert str(caught.value) == 'Failed("no default body radius for PHOBOS; provide override")'


# ---- augmented_eom_7d_py ----

STATE7 = [7000.0, 0.0, 0.0, 0.1, 7.5, -0.2, 1000.0]


def test_augmented_eom_7d_thrust_and_mass_flow():
    d = native.augmented_eom_7d_py([], "EARTH", 0.0, STATE7, (1.0, 1000.0, 1.0, 0.0, 0.0))
    assert d == [0.1, 7.5, -0.2, 1e-6, 0.0, 0.0, -1 / 9810]
    idle = native.augmented_eom_7d_py([], "EARTH", 0.0, STATE7, (1.0, 1000.0, 0.0, 0.3, 0.2))
    assert idle[3:6] == [0.0, 0.0, 0.0] and idle[6] == 0.0 and math.copysign(1.0, idle[6]) == -1.0
    # Elevation 90 degrees thrusts along +z; the point mass adds its pull.
    d = native.augmented_eom_7d_py([("point_mass", GM_EARTH)], "EARTH", 0.0, STATE7,
                                   (2.0, 3000.0, 0.5, 0.0, math.pi / 2))
    assert d[3] == -GM_EARTH * 7000.0 / 7000.0 ** 3 + 1e-6 * math.cos(math.pi / 2)
    assert d[5] == pytest.approx(1e-6, rel=1e-15)
    assert d[6] == (2.0 * 0.5) / (3000.0 * -9.81)


@pytest.mark.parametrize("args, error, message", [
    # The state is checked before the forces are parsed.
    (([("point_mass",)], "EARTH", 0.0, STATE7[:6], (1.0, 1.0, 1.0, 0.0, 0.0)), ValueError,
     "state7 must have length 7, got 6"),
    (([("point_mass",)], "EARTH", 0.0, STATE7, (1.0, 1.0, 1.0, 0.0, 0.0)), IndexError, "tuple index out of range"),
    (([("srp_variable_mass", 1.0, 1.3, [])], "EARTH", 0.0, STATE7[:6] + [0.0], (1.0, 1.0, 1.0, 0.0, 0.0)),
     RuntimeError, "spacecraft mass must be positive, got 0"),
    (([], "EARTH", 0.0, STATE7, (1.0, 1.0, 1.0, 0.0)), ValueError,
     "expected tuple of length 5, but got tuple of length 4"),
    (([], "EARTH", 0.0, STATE7, [1.0, 1.0, 1.0, 0.0, 0.0]), TypeError,
     "argument 'thrust_spec': 'list' object cannot be converted to 'PyTuple'"),
    (([], "EARTH", 0.0, STATE7, (1.0, 1.0, "x", 0.0, 0.0)), TypeError,
     "argument 'thrust_spec': must be real number, not str"),
    ((((("point_mass", 1.0),)), "EARTH", 0.0, STATE7, (1.0, 1.0, 1.0, 0.0, 0.0)), TypeError,
     "argument 'forces_py': 'tuple' object cannot be converted to 'PyList'"),
    (([], "EARTH", 0.0, "1234567", (1.0, 1.0, 1.0, 0.0, 0.0)), TypeError,
     "argument 'state7': a str cannot be converted to a list"),
])
def test_augmented_eom_7d_failures(args, error, message):
    with pytest.raises(error) as caught:
        native.augmented_eom_7d_py(*args)
    assert type(caught.value) is error
    assert str(caught.value) == message


# ---- third-body functions on DE440 ----

@pytest.fixture(scope="module")
def de440():
    with de440_loaded() as (_, spiceypy):
        yield spiceypy


EPOCHS = [0.0, 7.5e8, -3.2e8]


def body_position(spiceypy, target, observer, et):
    return np.array(spiceypy.spkezr(target, et, "J2000", "NONE", observer)[0][:3])


@pytest.mark.parametrize("target, mu, sc_pos", [
    ("MOON", GM_MOON, [-240000.0, 280000.0, 31000.0]),
    ("SUN", GM_SUN, [7000.0, -300.0, 20.0]),
    ("301", GM_MOON, [42164.0, 0.0, 0.0]),
])
def test_third_body_functions_against_spiceypy(de440, target, mu, sc_pos):
    name = {"301": "MOON"}.get(target, target)
    for et in EPOCHS:
        b = body_position(de440, name, "EARTH", et)
        d = np.array(sc_pos) - b
        indirect = -mu * b / np.linalg.norm(b) ** 3
        direct = -mu * d / np.linalg.norm(d) ** 3
        full = direct + indirect
        mine = np.array(native.third_body_acceleration(et, target, "EARTH", sc_pos, mu))
        # Relative to the two terms: near the Earth the Sun's pulls on the two cancel to 1e-7.
        assert np.linalg.norm(mine - full) <= 1e-14 * (np.linalg.norm(direct) + np.linalg.norm(indirect))
        mine = np.array(native.indirect_term_acceleration(et, target, "EARTH", mu))
        assert np.linalg.norm(mine - indirect) <= 1e-14 * np.linalg.norm(indirect)


def test_third_body_function_failures(de440):
    with pytest.raises(ValueError, match=r"^sc_pos must have length 3, got 2$"):
        native.third_body_acceleration(0.0, "MOON", "EARTH", [1.0, 2.0], GM_MOON)
    for call, prefix in [(lambda t: native.third_body_acceleration(0.0, t, "EARTH", [7000.0, 0, 0], 1.0),
                          "third_body_acceleration cspice failed: "),
                         (lambda t: native.indirect_term_acceleration(0.0, t, "EARTH", 1.0),
                          "indirect_term_acceleration cspice failed: ")]:
        with pytest.raises(RuntimeError) as caught:
            call("NO_SUCH_BODY")
        assert str(caught.value).startswith(prefix + 'Error { short_message: "SPICE(IDCODENOTFOUND)", ')
        native.enable_ephem_cache([("MOON", "EARTH")], [], 0.0, 86400.0)
        try:
            with pytest.raises(RuntimeError) as caught:
                call("VENUS")
            assert str(caught.value) == prefix + (
                'Error { short_message: "EPHEM_CACHE_MISS", explanation: "ephem cache key not registered: '
                '(VENUS, EARTH)", long_message: "", traceback: "" }')
        finally:
            native.disable_ephem_cache()


def test_equations_of_motion_with_a_cached_third_body(de440):
    native.enable_ephem_cache([("MOON", "EARTH")], [], 0.0, 86400.0)
    try:
        native.reset_ephem_ffi_call_count()
        state = [-240000.0, 280000.0, 31000.0, 0.5, -0.2, 0.1, 1200.0]
        d = native.augmented_eom_7d_py([("third_body", "MOON", GM_MOON), ("point_mass", GM_EARTH)], "EARTH",
                                       4000.0, state, (0.0, 3000.0, 0.0, 0.0, 0.0))
        moon = np.array(native.third_body_acceleration(4000.0, "MOON", "EARTH", state[:3], GM_MOON))
        r = np.array(state[:3])
        np.testing.assert_array_equal(d[3:6], moon + -GM_EARTH * r / np.linalg.norm(r) ** 3)
        assert native.ephem_ffi_call_count() == 0
    finally:
        native.disable_ephem_cache()


# ---- fixture kernels for the gravity-field models ----

def z_turn(angle):
    c, s = math.cos(angle), math.sin(angle)
    return np.array([[c, s, 0.0], [-s, c, 0.0], [0.0, 0.0, 1.0]])


def axis_turn(axis, degrees):
    c, s = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
    m = np.eye(3)
    i, j = [(1, 2), (2, 0), (0, 1)][axis]
    m[i, i] = m[j, j] = c
    m[i, j], m[j, i] = s, -s
    return m


def test_itrf93_and_moon_pa_fixture_frames():
    spiceypy = pytest.importorskip("spiceypy")
    files = [os.path.join(KERNELS, name) for name in ("rotation.tpc", "itrf93.tpc", "moon_pa.tf")]
    for path in files:
        native.spice_furnsh(path)
        spiceypy.furnsh(path)
    try:
        et = 5000.0
        itrf = z_turn(math.radians(45.0 + 360.0 * et / 86400.0 + 90.0))
        iau_earth = z_turn(math.radians(-90.0 + 360.0 * et / 86400.0 + 90.0))
        np.testing.assert_allclose(native.spice_pxform("J2000", "ITRF93", et), itrf, atol=1e-14)
        assert np.abs(itrf - iau_earth).max() > 0.5  # a mix-up of the two frames shows
        principal = axis_turn(2, 0.3) @ axis_turn(1, 0.2) @ axis_turn(0, 0.1)
        np.testing.assert_allclose(native.spice_pxform("IAU_MOON", "MOON_PA", et), principal, atol=1e-15)
        # State transformations: the rotation on the diagonal, its rate below it.
        w, rate = math.radians(45.0 + 360.0 * et / 86400.0 + 90.0), math.radians(360.0 / 86400.0)
        turning = rate * np.array([[-math.sin(w), math.cos(w), 0.0], [-math.cos(w), -math.sin(w), 0.0], [0, 0, 0]])
        sx = np.array(spiceypy.sxform("J2000", "ITRF93", et))
        np.testing.assert_allclose(sx[:3, :3], itrf, atol=1e-14)
        np.testing.assert_allclose(sx[3:, :3], turning, atol=1e-18)
        moon = np.array(spiceypy.sxform("IAU_MOON", "MOON_PA", et))
        np.testing.assert_allclose(moon[:3, :3], principal, atol=1e-15)
        assert np.abs(moon[3:, :3]).max() == 0.0
        # The module's own toolkit serves both frames to the cache's rotation and state samples.
        pairs = [("J2000", "ITRF93"), ("J2000", "MOON_PA")]
        native.enable_ephem_cache([], pairs, 0.0, 7200.0, sxform_pairs=pairs)
        native.disable_ephem_cache()
    finally:
        for path in files:
            spiceypy.unload(path)
            native.spice_unload(path)
