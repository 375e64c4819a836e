"""The ephemeris cache functions, the direct-call counter, and the synodic-frame batch conversions
against an independent numpy construction of the frame."""
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import _integrators as native
from conftest import run_python

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures")
KERNELS = os.path.join(FIXTURES, "kernels")
PCK = os.path.join(KERNELS, "rotation.tpc")
FK = os.path.join(KERNELS, "tilt.tf")
NO_KERNEL = "SPICE(NOLOADEDKERNELS) CSPICE 实例无内核加载——请经 SPICEManager.load_kernel 加载"
TOO_LARGE = "ephem cache grid would exceed 10000000 points: dt is too small for the span"
NOT_FINITE = "ephem cache grid is not finite: dt is too large for the span"
DAY = 86400.0
MU = 0.012150585609624
T_C = 375190.25852  # seconds per nondimensional time unit

sys.path.insert(0, FIXTURES)
import make_spk  # noqa: E402  (analytic motions of the synthetic SPK)


@pytest.fixture(scope="module")
def kernels(tmp_path_factory):
    spk = tmp_path_factory.mktemp("spk") / "synthetic.bsp"
    subprocess.run([sys.executable, os.path.join(FIXTURES, "make_spk.py"), str(spk), "--start", str(-30 * DAY),
                    "--stop", str(400 * DAY)], check=True, timeout=120)
    for path in (PCK, FK, str(spk)):
        native.spice_furnsh(path)
    yield spk
    native.disable_ephem_cache()


def build_error(text):
    """The RuntimeError text of a failed build: the error in the debug form of the direct layer's error."""
    escaped = text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
    return f'ephem cache build: Failed("{escaped}")'


# ---- enable_ephem_cache: arguments ----

class Pairs(list):
    pass


class Names(tuple):
    pass


class Name(str):
    pass


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((("MOON", "EARTH"), [], 0.0, 7200.0), {}, TypeError,
     "argument 'targets': 'tuple' object cannot be converted to 'PyList'"),
    (([], None, 0.0, 7200.0), {}, TypeError,
     "argument 'frame_pairs': 'NoneType' object cannot be converted to 'PyList'"),
    (([], [], "0", 7200.0), {}, TypeError, "argument 'et_start': "),
    (([], [], 0.0, 7200.0, None), {}, TypeError, "argument 'dt': "),
    (([], [], 0.0, 7200.0), {"sxform_pairs": ()}, TypeError,
     "argument 'sxform_pairs': 'tuple' object cannot be converted to 'PyList'"),
    (([], [], 0.0, 7200.0, 60.0, []), {}, TypeError, "enable_ephem_cache() takes from 4 to 5 positional arguments"),
    (([("MOON", 301)], [], 0.0, 7200.0), {}, TypeError, "'int' object cannot be converted to 'PyString'"),
    ((["MOON"], [], 0.0, 7200.0), {}, TypeError, "'str' object cannot be converted to 'PyTuple'"),
    (([("MOON", "EARTH")], [("A", "B", "C")], 0.0, 7200.0), {}, ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    # Items are converted before the span is looked at.
    (([("MOON", "EARTH")], [], 7200.0, 0.0), {"sxform_pairs": [("A",)]}, ValueError,
     "expected tuple of length 2, but got tuple of length 1"),
])
def test_argument_and_item_refusals(kernels, args, kwargs, error, message):
    native.reset_ephem_ffi_call_count()
    with pytest.raises(error) as caught:
        native.enable_ephem_cache(*args, **kwargs)
    assert type(caught.value) is error
    assert caught.value.args[0].startswith(message), caught.value.args[0]
    assert native.ephem_ffi_call_count() == 0


@pytest.mark.parametrize("kwargs, text", [
    ({"et_start": 5.0, "et_end": 5.0}, "et_end must be > et_start"),
    ({"et_start": 5.0, "et_end": 1.0, "dt": 0.0}, "et_end must be > et_start"),
    ({"et_start": 0.0, "et_end": 1.0, "dt": 0.0}, "dt must be positive"),
    ({"et_start": 0.0, "et_end": 1.0, "dt": -3.0}, "dt must be positive"),
    ({"et_start": math.nan, "et_end": 1.0}, "t_grid 至少需要 2 个采样点"),
    ({"et_start": 0.0, "et_end": 1.0, "dt": math.nan}, "t_grid 至少需要 2 个采样点"),
    ({"et_start": 0.0, "et_end": math.inf}, TOO_LARGE),
    ({"et_start": 0.0, "et_end": DAY, "dt": 1e-6}, TOO_LARGE),
    # Padding the span by five steps overflows: the grid is not "too small".
    ({"et_start": 0.0, "et_end": DAY, "dt": 1e308}, NOT_FINITE),
    ({"et_start": -DAY, "et_end": 0.0, "dt": 1e308}, NOT_FINITE),
    ({"et_start": 0.0, "et_end": DAY, "dt": math.inf}, NOT_FINITE),
])
def test_grid_refusals_come_before_any_sampling(kernels, kwargs, text):
    native.reset_ephem_ffi_call_count()
    with pytest.raises(RuntimeError) as caught:
        native.enable_ephem_cache([("MOON", "EARTH")], [("J2000", "IAU_EARTH")], **kwargs)
    assert caught.value.args == (build_error(text),)
    assert native.ephem_ffi_call_count() == 0


def test_sampling_failures_pass_their_texts_through(kernels):
    with pytest.raises(RuntimeError) as caught:
        native.enable_ephem_cache([("MOON", "EARTH"), ("NOT_A_BODY", "EARTH")], [], 0.0, 7200.0)
    text = caught.value.args[0]
    assert text.startswith('ephem cache build: Failed("cspice read: Error { short_message: \\"SPICE(')
    assert text.endswith('\\" }")')

    native.reset_ephem_ffi_call_count()
    with pytest.raises(RuntimeError) as caught:
        native.enable_ephem_cache([], [("J2000", "IAU_EARTH"), ("NO_SUCH_FRAME", "J2000")], 0.0, 7200.0)
    text = caught.value.args[0]
    assert text.startswith('ephem cache build: Failed("SPICE(UNKNOWNFRAME)\\n\\n')
    # The 13 samples of the good pair and the first, failing one of the bad pair stay counted.
    assert native.ephem_ffi_call_count() == 14


def test_counter_counts_exactly_the_frame_samples(kernels):
    et = (0.0, 7200.0)  # a 13-point grid at the default step of 3600 s
    cases = [
        (([("MOON", "EARTH"), ("SUN", "EARTH")], [("J2000", "IAU_EARTH")], *et), {}, 13),
        (([("MOON", "EARTH")], [], *et), {}, 0),
        (([], [("J2000", "IAU_EARTH")], *et, 3600.0), {"sxform_pairs": None}, 13),
        (([], [("J2000", "IAU_EARTH")], *et), {"sxform_pairs": []}, 13),
        (([], [], *et), {"sxform_pairs": [("J2000", "IAU_EARTH"), ("J2000", "TEST_TILT30")]}, 26),
        (([], [("J2000", "IAU_EARTH")], 0.0, 7200.0, 1800.0), {}, 15),  # -9000 .. 16200
        ((Pairs([Names((Name("MOON"), Name("EARTH")))]), Pairs([("J2000", "IAU_MOON")]), *et), {}, 13),
    ]
    for args, kwargs, count in cases:
        native.reset_ephem_ffi_call_count()
        assert native.enable_ephem_cache(*args, **kwargs) is None
        assert native.ephem_ffi_call_count() == count, (args, kwargs)
    native.reset_ephem_ffi_call_count()
    assert native.ephem_ffi_call_count() == 0
    assert native.disable_ephem_cache() is None
    assert native.disable_ephem_cache() is None


def test_fresh_interpreter_without_kernels():
    done = run_python("""
import _integrators as m
print(m.ephem_ffi_call_count(), m.disable_ephem_cache())
for call in (lambda: m.enable_ephem_cache([], [("J2000", "IAU_EARTH")], 0.0, 7200.0),
             lambda: m.enable_ephem_cache([("MOON", "EARTH")], [], 0.0, 7200.0),
             lambda: m.batch_synodic_to_j2000_py([0.5, 0, 0, 0, 0, 0], [0.0], 0.0, 0.01, 1.0)):
    try:
        call()
    except RuntimeError as e:
        print(e)
print(m.ephem_ffi_call_count())
print(m.batch_synodic_to_j2000_py([], [], 0.0, 0.01, 1.0), m.batch_j2000_to_synodic_py([], [], 0.0, 0.01, 1.0))
print(m.enable_ephem_cache([], [], 0.0, 7200.0))
""")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "0 None"
    assert lines[1] == build_error(NO_KERNEL)
    assert lines[2].startswith('ephem cache build: Failed("cspice read: Error { short_message: \\"')
    assert lines[3] == "CSPICE failure: " + NO_KERNEL
    assert lines[4:] == ["0", "[] []", "None"]


def test_docstrings_follow_the_signatures():
    for name in ("enable_ephem_cache", "disable_ephem_cache", "ephem_ffi_call_count", "reset_ephem_ffi_call_count",
                 "batch_synodic_to_j2000_py", "batch_j2000_to_synodic_py"):
        assert getattr(native, name).__doc__.strip(), name
    assert native.ephem_ffi_call_count.__doc__ == "返回 cspice FFI 调用计数（验证零 cspice 场景用）。"
    assert native.reset_ephem_ffi_call_count.__doc__ == "清零 cspice FFI 调用计数。"
    assert "**参数**" in native.enable_ephem_cache.__doc__
    assert native.enable_ephem_cache.__text_signature__ == (
        "(targets, frame_pairs, et_start, et_end, dt=3600.0, *, sxform_pairs=None)")


# ---- the synodic frame ----

def frame(moon_at):
    """rot, rot_dot and l_c at an epoch, from a function giving the Moon's geocentric state at et - 1, et, et + 1."""
    def axes(state):
        r, v = np.asarray(state[:3]), np.asarray(state[3:])
        x = r / np.linalg.norm(r)
        z = np.cross(r, v)
        z /= np.linalg.norm(z)
        return np.column_stack([x, np.cross(z, x), z])
    before, now, after = moon_at
    return axes(now), (axes(after) - axes(before)) * 0.5, np.linalg.norm(now[:3])


def numpy_to_j2000(s, rot, rot_dot, l_c):
    rho = np.array([s[0] + MU, s[1], s[2]]) * l_c
    nu = np.asarray(s[3:]) * l_c / T_C
    return np.concatenate([rot @ rho, rot @ nu + rot_dot @ rho])


def moon_states(ets):
    flat = native.batch_body_states_py("MOON", "EARTH", list(ets))
    return [flat[6 * i:6 * i + 6] for i in range(len(ets))]


def test_synodic_to_j2000_against_numpy(kernels):
    et0 = 3.0 * DAY
    t_syn = [0.0, 0.37, 2.5, -1.1]
    states = [[0.8369, 0.0, 0.0, 0.0, 0.0, 0.0], [1.1, 0.2, -0.05, 0.01, -0.3, 0.02],
              [-MU, 0.0, 0.0, 0.0, 0.0, 0.0], [1.0 - MU, 0.0, 0.0, 0.0, 0.0, 0.0]]
    native.reset_ephem_ffi_call_count()
    flat = native.batch_synodic_to_j2000_py(sum(states, []), t_syn, et0, MU, T_C)
    assert native.ephem_ffi_call_count() == 3 * len(t_syn)
    assert len(flat) == 24 and all(type(v) is float for v in flat)
    for i, (s, t) in enumerate(zip(states, t_syn)):
        et = t * T_C + et0
        rot, rot_dot, l_c = frame(moon_states([et - 1.0, et, et + 1.0]))
        expected = numpy_to_j2000(s, rot, rot_dot, l_c)
        assert np.allclose(flat[6 * i:6 * i + 6], expected, rtol=1e-13, atol=1e-9), i
    assert flat[12:18] == [0.0] * 6  # the Earth's centre
    # The Moon's place at rest in the frame: its position exactly, and only the turning part of its
    # velocity (no radial part), from the analytic motion of the synthetic kernel.
    et = t_syn[3] * T_C + et0
    moon = make_spk.state(301, et, 399)
    assert flat[18:21] == pytest.approx(list(moon[:3]), abs=1e-6)
    radial = np.dot(moon[3:], moon[:3]) / np.linalg.norm(moon[:3])
    transverse = moon[3:] - radial * moon[:3] / np.linalg.norm(moon[:3])
    assert flat[21:24] == pytest.approx(list(transverse), abs=1e-7)


def test_round_trip_and_inverse(kernels):
    rng = np.random.default_rng(3)
    n = 25
    t_syn = list(np.sort(rng.uniform(-2.0, 20.0, n)))
    states = np.column_stack([rng.uniform(-5e5, 5e5, (n, 3)), rng.uniform(-2.0, 2.0, (n, 3))])
    et0 = 10.0 * DAY
    synodic = native.batch_j2000_to_synodic_py(list(states.ravel()), t_syn, et0, MU, T_C)
    back = np.array(native.batch_synodic_to_j2000_py(synodic, t_syn, et0, MU, T_C)).reshape(n, 6)
    assert np.allclose(back[:, :3], states[:, :3], rtol=0, atol=1e-9)
    assert np.allclose(back[:, 3:], states[:, 3:], rtol=0, atol=1e-14)
    # The forward map of the numpy frame takes the synodic states back to the inputs too.
    for i in range(n):
        et = t_syn[i] * T_C + et0
        rot, rot_dot, l_c = frame(moon_states([et - 1.0, et, et + 1.0]))
        assert np.allclose(numpy_to_j2000(synodic[6 * i:6 * i + 6], rot, rot_dot, l_c), states[i], rtol=0, atol=1e-8)


@pytest.mark.parametrize("function, name", [
    (native.batch_synodic_to_j2000_py, "states_syn"), (native.batch_j2000_to_synodic_py, "states_j2000")])
def test_batch_refusals(kernels, function, name):
    native.reset_ephem_ffi_call_count()
    for states, times in (([0.0] * 12, [0.0, 1.0, 2.0]), ([0.0] * 6, []), ([0.0] * 7, [0.0])):
        with pytest.raises(ValueError) as caught:
            function(states, times, 0.0, MU, T_C)
        assert caught.value.args == (f"{name} 长度 {len(states)} 与时间点数 {len(times)} 不匹配（应为 6×n）",)
    with pytest.raises(TypeError, match=f"^argument '{name}': a str cannot be converted to a list$"):
        function("0", [0.0], 0.0, MU, T_C)
    assert native.ephem_ffi_call_count() == 0
    # The second sample lies half a second before the end of the kernel, so its et + 1 is not covered.
    last = 400 * DAY
    with pytest.raises(RuntimeError, match="^CSPICE failure: SPICE\\("):
        function([0.5, 0, 0, 0, 0, 0] * 2, [0.0, 1.0], last - 0.5 - T_C, MU, T_C)
    assert native.ephem_ffi_call_count() == 6
