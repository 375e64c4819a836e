"""HJB value functions: analytic solutions, a bit-for-bit numpy transcription, the ephemeris model
against its circular reduction, snapshot keeping, and the ordered refusals."""

import math
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import _integrators as native
import hjb_reference as ref
from conftest import run_python

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures")
sys.path.insert(0, FIXTURES)
import make_spk  # noqa: E402  (the synthetic SPK's constants)

DI = "planar_double_integrator"
BOX = ([-1.0, -1.0, -2.0, -1.0], [1.0, 1.0, 2.0, 1.0])


def mesh(minimum, maximum, shape):
    _, axes = ref.grid_axes(minimum, maximum, shape)
    return np.meshgrid(*axes, indexing="ij")


def di(terminal, minimum, maximum, shape, drift=(0.0, 0.0), max_accel=1.0, fuel=0.0, t0=0.0, tf=1.0, cfl=0.5,
       max_step=10.0):
    return native.solve_planar_lowthrust_hjb_py(list(terminal), minimum, maximum, shape, t0, tf, drift, max_accel,
                                                fuel, cfl, max_step)


def first_snapshot(result, shape):
    n = math.prod(shape)
    return np.array(result["values"][:n]).reshape(shape)


# ---- analytic solutions ----

@pytest.mark.parametrize("fuel, shift", [(10.0, 0.3), (0.2, -0.5)])
def test_transport_of_a_linear_cost(fuel, shift):
    # g = vx with drift 0.3: coasting keeps vx + 0.3·T; with cheap fuel, full thrust against the
    # gradient lowers the cost by (max_accel − fuel)·T.
    shape = [3, 3, 11, 3]
    X = mesh(*BOX, shape)
    terminal = X[2].ravel()
    result = di(terminal, *BOX, shape, drift=(0.3, 0.0), fuel=fuel)
    assert result["steps"] == 18
    assert result["times"][0] == 0.0 and result["times"][-1] == 1.0
    assert np.max(np.abs(first_snapshot(result, shape) - (X[2] + shift))) < 1e-12
    n = terminal.size
    assert len(result["values"]) == len(result["times"]) * n
    assert result["values"][-n:] == terminal.tolist()
    assert [len(axis) for axis in result["axes"]] == shape
    assert result["axes"][2] == pytest.approx(np.linspace(-2 + 2 / 11, 2 - 2 / 11, 11).tolist(), abs=1e-15)


@pytest.mark.parametrize("n, bound", [(101, 1.9e-3), (201, 7.7e-4), (401, 3.2e-4)])
def test_hopf_lax_with_free_thrust(n, bound):
    # g = ½vx², |u| ≤ 0.5 free: V = ½ max(|vx| − 0.5, 0)², and never above the terminal cost.
    minimum, maximum, shape = BOX[0], BOX[1], [3, 3, n, 3]
    X = mesh(minimum, maximum, shape)
    g = 0.5 * X[2] ** 2
    result = di(g.ravel(), minimum, maximum, shape, max_accel=0.5)
    V = first_snapshot(result, shape)
    exact = 0.5 * np.maximum(np.abs(X[2]) - 0.5, 0.0) ** 2
    error = np.max(np.abs(V - exact)[np.abs(X[2]) <= 1.5])
    assert error < bound * 1.05
    values = np.array(result["values"]).reshape(-1, *shape)
    assert np.all(values <= g + 1e-12)


def bang_bang_time(x, v):
    """Minimum time to rest at the origin with |u| ≤ 1 (switching curve x = −v|v|/2)."""
    s = x + v * np.abs(v) / 2.0
    above = v + 2.0 * np.sqrt(np.maximum(x + v * v / 2.0, 0.0))
    below = -v + 2.0 * np.sqrt(np.maximum(-x + v * v / 2.0, 0.0))
    return np.where(s > 0, above, np.where(s < 0, below, np.abs(v)))


@pytest.mark.parametrize("n, bound", [(41, 7.7e-2), (81, 4.5e-2)])
def test_minimum_time_to_the_origin(n, bound):
    # g = T*²; after 0.5 of free full thrust the cost is max(T* − 0.5, 0)².
    minimum, maximum, shape = [-2.5, -1.0, -2.5, -1.0], [2.5, 1.0, 2.5, 1.0], [n, 3, n, 3]
    X = mesh(minimum, maximum, shape)
    T = bang_bang_time(X[0], X[2])
    result = di((T ** 2).ravel(), minimum, maximum, shape, tf=0.5)
    V = first_snapshot(result, shape)
    inner = (np.abs(X[0]) <= 0.6) & (np.abs(X[2]) <= 0.6)
    assert np.mean(np.abs(V - np.maximum(T - 0.5, 0.0) ** 2)[inner]) < bound * 1.05


def test_cr3bp_first_order_in_time():
    # g = vx: over a short horizon V − vx = tf·(a_x + min(fuel − max_accel, 0)).
    mu, max_accel, fuel, tf = 0.0121505856, 0.05, 0.02, 1e-4
    minimum, maximum, shape = [0.7, -0.2, -0.3, -0.3], [0.9, 0.2, 0.3, 0.3], [9, 7, 7, 7]
    X = mesh(minimum, maximum, shape)
    result = native.solve_hjb_py(X[2].ravel().tolist(), minimum, maximum, shape, 0.0, tf, "cr3bp_synodic",
                                 {"mu": mu, "max_accel": max_accel, "fuel_weight": fuel}, 0.5, 10.0)
    V = first_snapshot(result, shape)
    ax, _ = ref.Cr3bp(mu, max_accel, fuel).drift(X)
    inner = (slice(2, -2),) * 4
    rate = (V - X[2]) / tf
    assert np.max(np.abs(rate - (ax + min(fuel - max_accel, 0.0)))[inner]) < 1e-3


# ---- the numpy transcription, bit for bit ----

SMALL = ([0.5, -0.3, -0.4, -0.3], [1.2, 0.3, 0.4, 0.3], [7, 6, 5, 6])


@pytest.mark.parametrize("dynamics, params, model, tf", [
    (DI, {"drift_x": -0.2, "drift_y": 0.15, "max_accel": 0.7, "fuel_weight": 0.3},
     ref.DoubleIntegrator((-0.2, 0.15), 0.7, 0.3), 0.8),
    ("cr3bp_synodic", {"mu": 0.0121505856, "max_accel": 0.1, "fuel_weight": 0.05},
     ref.Cr3bp(0.0121505856, 0.1, 0.05), 0.3),
    # Nodes on both primaries: the 1e-10 floor keeps them finite.
    ("cr3bp_synodic", {"mu": 0.5, "max_accel": 1.0, "fuel_weight": 0.0}, ref.Cr3bp(0.5, 1.0, 0.0), 0.05),
])
def test_agrees_bit_for_bit_with_the_numpy_transcription(dynamics, params, model, tf):
    minimum, maximum, shape = SMALL
    if params.get("mu") == 0.5:
        minimum, maximum, shape = [-1.0, -0.5, -1.0, -1.0], [1.0, 0.5, 1.0, 1.0], [4, 3, 3, 3]
    X = mesh(minimum, maximum, shape)
    # Signs change across the grid, so the ghost rule meets positive, negative and zero edges.
    g = 0.5 * X[2] ** 2 + X[3] * (X[0] - 0.8) + np.sin(3.0 * X[1]) - 0.05
    result = native.solve_hjb_py(g.ravel().tolist(), minimum, maximum, shape, -0.1, tf - 0.1, dynamics, params,
                                 0.5, 10.0)
    times, values, steps = ref.solve(g.ravel(), minimum, maximum, shape, -0.1, tf - 0.1, model, 0.5, 10.0)
    assert result["steps"] == steps
    assert result["times"] == times
    assert np.array_equal(np.array(result["values"]), values.ravel())


@pytest.mark.parametrize("steps", [65, 127, 173, 1000])
def test_the_state_at_t0_is_always_returned(steps):
    # The stride of the thinning would skip the last step for these counts; the final state is
    # kept all the same, within the budget of 64 snapshots.
    minimum, maximum, shape = [-1.0] * 4, [1.0] * 4, [3, 3, 3, 3]
    X = mesh(minimum, maximum, shape)
    g = (X[2] ** 2 + X[0]).ravel()
    result = di(g, minimum, maximum, shape, max_accel=0.5, max_step=1.0 / steps, t0=0.25, tf=1.25)
    assert result["steps"] == steps
    times = result["times"]
    assert len(times) <= 64 and times == sorted(times)
    assert times[0] == pytest.approx(0.25, abs=1e-12) and times[-1] == 1.25
    assert len(result["values"]) == len(times) * g.size
    ref_times, ref_values, _ = ref.solve(g, minimum, maximum, shape, 0.25, 1.25,
                                         ref.DoubleIntegrator((0.0, 0.0), 0.5, 0.0), 0.5, 1.0 / steps)
    assert times == ref_times
    assert np.array_equal(np.array(result["values"]), ref_values.ravel())


# ---- the ephemeris model reduces to the CR3BP on a circular Moon ----

GM_EARTH, GM_MOON = make_spk.GM_EARTH, make_spk.GM_MOON
MOON_A = 384400.0
OMEGA = math.sqrt((GM_EARTH + GM_MOON) / MOON_A ** 3)
MU = GM_MOON / (GM_EARTH + GM_MOON)
DAY = 86400.0
ET0 = 2.0 * DAY


@pytest.fixture(scope="module")
def circular_moon(tmp_path_factory):
    spk = str(tmp_path_factory.mktemp("hjb_spk") / "circular.bsp")
    subprocess.run([sys.executable, os.path.join(FIXTURES, "make_spk.py"), spk, "--start", "0", "--stop",
                    str(6 * DAY)], check=True, timeout=120)
    native.spice_furnsh(spk)
    native.enable_ephem_cache([("MOON", "EARTH"), ("SUN", "EARTH")], [], ET0 - DAY, ET0 + 2 * DAY, 600.0)
    yield
    native.disable_ephem_cache()
    native.spice_unload(spk)


def ephemeris_params(max_accel, fuel, mass=1000.0):
    return {"mu_earth": GM_EARTH, "mu_moon": GM_MOON, "mu_sun": 0.0, "et0": ET0,
            "thrust": max_accel * OMEGA ** 2 * 1000.0 * mass * MOON_A, "isp": 3000.0, "g0": 9.80665,
            "fuel_weight": fuel * OMEGA, "mass_mode": 0.0, "fixed_mass": mass}


def test_circular_ephemeris_equals_cr3bp(circular_moon):
    minimum, maximum, shape = [0.75, -0.1, -0.1, -0.1], [0.9, 0.1, 0.1, 0.1], [7, 5, 5, 5]
    X = mesh(minimum, maximum, shape)
    g = ((X[0] - 0.82) ** 2 + X[1] ** 2 + 4.0 * X[2] ** 2 + 2.0 * X[3] ** 2).ravel()
    max_accel, fuel, tf = 0.05, 0.02, 0.2
    cr3bp = native.solve_hjb_py(g.tolist(), minimum, maximum, shape, 0.0, tf, "cr3bp_synodic",
                                {"mu": MU, "max_accel": max_accel, "fuel_weight": fuel}, 0.5, 0.05)
    scale = np.array([1.0, 1.0, OMEGA, OMEGA])
    shift = np.array([MU, 0.0, 0.0, 0.0])
    eph = native.solve_hjb_py(g.tolist(), (np.array(minimum) * scale + shift).tolist(),
                              (np.array(maximum) * scale + shift).tolist(), shape, 0.0, tf / OMEGA,
                              "ephemeris_planar", ephemeris_params(max_accel, fuel), 0.5, 0.05 / OMEGA)
    assert eph["steps"] == cr3bp["steps"]
    assert np.array(eph["times"]) * OMEGA == pytest.approx(cr3bp["times"], rel=1e-5)
    assert np.array(eph["values"]) == pytest.approx(np.array(cr3bp["values"]), rel=1e-5)


def test_mass_axis_follows_the_fixed_mass_solves(circular_moon):
    # With a negligible mass flow the mass axis only labels the craft: each mass layer is the
    # four-axis solve with that fixed mass, and the lighter craft, with more acceleration, does better on the whole.
    # max_step sets every step, so that the lightest mass's larger bound changes none of them.
    minimum, maximum, shape = [0.8, -0.05, -0.05 * OMEGA, -0.05 * OMEGA], [0.9, 0.05, 0.05 * OMEGA, 0.05 * OMEGA], \
        [3, 3, 5, 3]
    X = mesh(minimum, maximum, shape)
    g = ((X[2] / OMEGA) ** 2 + (X[3] / OMEGA) ** 2).ravel()
    tf = 0.05 / OMEGA
    step = tf / 32
    masses = [750.0, 1000.0, 1250.0]
    params = dict(ephemeris_params(0.05, 0.0), isp=1e15, mass_mode=1.0)
    del params["fixed_mass"]
    five = native.solve_hjb_py(np.repeat(g, 3).tolist(), minimum + [625.0], maximum + [1375.0], shape + [3], 0.0,
                               tf, "ephemeris_planar", params, 0.5, step)
    V5 = first_snapshot(five, shape + [3])
    for k, mass in enumerate(masses):
        four = native.solve_hjb_py(g.tolist(), minimum, maximum, shape, 0.0, tf, "ephemeris_planar",
                                   dict(ephemeris_params(0.05, 0.0), isp=1e15, fixed_mass=mass), 0.5, step)
        assert V5[..., k] == pytest.approx(first_snapshot(four, shape), rel=1e-9, abs=1e-15)
    assert np.mean(V5[..., 0]) < np.mean(V5[..., 1]) < np.mean(V5[..., 2])


def test_ephemeris_without_a_cache_is_refused():
    # In a fresh interpreter: this module keeps a cache enabled for the tests above.
    code = (
        "import _integrators as m\n"
        "try:\n"
        "    m.solve_hjb_py([0.0]*81, [0,0,0,0], [1,1,1,1], [3,3,3,3], 0.0, 1.0, 'ephemeris_planar', "
        "{'mu_earth': 1.0, 'mu_moon': 1.0, 'mu_sun': 0.0, 'et0': 0.0, 'thrust': 1.0, 'isp': 1.0, 'g0': 1.0, "
        "'fuel_weight': 0.0, 'mass_mode': 0.0, 'fixed_mass': 1.0}, 0.5, 1.0)\n"
        "except ValueError as e:\n"
        "    print(e)\n")
    done = run_python(code)
    assert done.stdout.strip() == "ephemeris_planar 需要先 enable_ephem_cache 且覆盖 [et0+t0, et0+tf]"


# ---- hangs become errors ----

@pytest.mark.parametrize("drift, max_accel", [(1.7e308, 1.7e308), (0.0, 1.7e308)])
def test_zero_stable_step_stops_with_runtime_error(drift, max_accel):
    # |drift| + max_accel overflows (or max_accel/dx does): the stable step is zero.
    code = (
        "import _integrators as m\n"
        "try:\n"
        f"    m.solve_planar_lowthrust_hjb_py([0.0]*81, [0,0,0,0], [1,1,1e-300,1], [3,3,3,3], 0.0, 1.0, "
        f"({drift!r}, 0.0), {max_accel!r}, 0.0, 0.5, 1.0)\n"
        "except RuntimeError as e:\n"
        "    print(e)\n")
    done = run_python(code)
    assert done.stdout.strip() == "HJB 时间推进停滞：τ = 0，dt = 0（稳定步长为零或步长低于舍入精度）"


@pytest.mark.parametrize("change, error", [
    ("max_step=1e-300", "ValueError: max_step 相对时间跨度 tf − t0 过小"),
    ("max_step=0.999e-9", "ValueError: max_step 相对时间跨度 tf − t0 过小"),  # just over the limit
    ("tf=1e308", "ValueError: max_step 相对时间跨度 tf − t0 过小"),
    ("cfl=1e-300", "RuntimeError: cfl 与稳定步长之积相对时间跨度 tf − t0 过小"),
])
def test_a_march_too_long_to_finish_is_refused_before_it_starts(change, error):
    # Each would march for about 2^52 steps with the interpreter lock released.
    code = (
        "import _integrators as m\n"
        "args = dict(terminal=[0.0]*81, minimum=[0,0,0,0], maximum=[1,1,1,1], shape=[3,3,3,3], t0=0.0, tf=1.0, "
        "drift_accel=(0.0, 0.0), max_accel=1.0, fuel_weight=0.0, cfl=0.5, max_step=1.0)\n"
        f"args.update({change})\n"
        "try:\n"
        "    m.solve_planar_lowthrust_hjb_py(**args)\n"
        "except (ValueError, RuntimeError) as e:\n"
        "    print(type(e).__name__ + ': ' + str(e))\n")
    kind, cause = error.split(": ")
    assert run_python(code, timeout=60).stdout.strip() == f"{kind}: {TOO_MANY_STEPS}{cause}"


@pytest.mark.parametrize("terminal", [
    [1e308] * 625,                                       # the Heun sum overflows
    [(-1.0) ** k * 1e308 for k in range(625)],           # so do the difference quotients
    [-1.7e308] * 624 + [1.7e308],
])
def test_values_the_march_cannot_carry_fail_instead_of_returning_nan(terminal):
    with pytest.raises(RuntimeError) as raised:
        native.solve_planar_lowthrust_hjb_py(terminal, [-1.0] * 4, [1.0] * 4, [5] * 4, 0.0, 1.0, (0.0, 0.0), 0.1,
                                             1.0, 0.5, 0.1)
    assert str(raised.value) == ("HJB 时间推进在 τ = 0.1 得到非有限值：终端值或其差商超出双精度范围"
                                 "（Heun 平均要求 |V| < 8.99e307）")


def test_large_values_within_the_bound_are_carried():
    out = native.solve_planar_lowthrust_hjb_py([4e307] * 625, [-1.0] * 4, [1.0] * 4, [5] * 4, 0.0, 1.0, (0.0, 0.0),
                                               0.1, 1.0, 0.5, 0.1)
    assert np.allclose(np.ravel(out["values"]), 4e307, rtol=1e-12, atol=0.0)


# ---- refusals, in their order ----

def solve_args(**change):
    args = dict(terminal=[0.0] * 81, minimum=[0.0] * 4, maximum=[1.0] * 4, shape=[3] * 4, t0=0.0, tf=1.0,
                dynamics=DI, params={"drift_x": 0.0, "drift_y": 0.0, "max_accel": 1.0, "fuel_weight": 0.0},
                cfl=0.5, max_step=1.0)
    args.update(change)
    return args


EPH = {"mu_earth": 1.0, "mu_moon": 1.0, "mu_sun": 0.0, "et0": 0.0, "thrust": 1.0, "isp": 1.0, "g0": 1.0,
       "fuel_weight": 0.0, "mass_mode": 0.0, "fixed_mass": 1.0}
EPH_NAMES = '["mu_earth", "mu_moon", "mu_sun", "et0", "thrust", "isp", "g0", "fuel_weight", "mass_mode"]'
CR3 = {"mu": 0.01, "max_accel": 1.0, "fuel_weight": 0.0}
GRID_BOUNDS = "网格上下界必须为有限值且上界大于下界"
TOO_MANY_STEPS = "HJB 时间推进需要超过 1000000000 步："


def spacing(axis):
    return f"第 {axis} 维网格间距 (maximum − minimum) / shape 必须为正的有限值"


def eph(**change):
    params = dict(EPH, **change)
    return {k: v for k, v in params.items() if v is not None}


@pytest.mark.parametrize("change, message", [
    ({"dynamics": "Cr3bp_Synodic", "shape": [2]}, "未知动力学标识 Cr3bp_Synodic（支持：planar_double_integrator、"
                                                  "cr3bp_synodic、ephemeris_planar）"),
    ({"dynamics": "ephemeris_planar", "params": eph(mass_mode=2.0), "shape": [2]},
     "动力学 ephemeris_planar 缺少或非法参数 mass_mode（0 = 4 维，1 = 5 维含质量）"),
    ({"dynamics": "ephemeris_planar", "params": {}}, "动力学 ephemeris_planar 缺少或非法参数 mass_mode（0 = 4 维，1 = 5 维含质量）"),
    ({"dynamics": "ephemeris_planar", "params": eph(mass_mode=float("nan"))},
     "动力学 ephemeris_planar 缺少或非法参数 mass_mode（0 = 4 维，1 = 5 维含质量）"),
    ({"dynamics": "ephemeris_planar", "params": eph(mass_mode=1.0, fixed_mass=None)},
     "网格维数必须为 5（minimum/maximum/shape 长度一致）"),
    ({"shape": [3, 3, 3]}, "网格维数必须为 4（minimum/maximum/shape 长度一致）"),
    ({"shape": [3, 2, 3, 3], "terminal": [0.0]}, "每维节点数至少为 3"),
    ({"minimum": [0.0, 1.0, 0.0, 0.0]}, GRID_BOUNDS),
    ({"maximum": [1.0, 1.0, float("inf"), 1.0]}, GRID_BOUNDS),
    ({"minimum": [0.0, float("nan"), 0.0, 0.0]}, GRID_BOUNDS),
    # A spacing that overflows or underflows to zero would make every difference quotient inf or NaN.
    ({"minimum": [-1.7e308, 0.0, 0.0, 0.0], "maximum": [1.7e308, 1.0, 1.0, 1.0]}, spacing(0)),
    ({"maximum": [5e-324] * 4, "shape": [6] * 4, "terminal": [0.0] * 1296}, spacing(0)),
    ({"maximum": [1.0, 1.0, 5e-324, 1.0]}, spacing(2)),
    ({"shape": [3, 3, 3, 4], "terminal": [0.0] * 107}, "terminal 长度 107 与网格节点数 108 不一致"),
    ({"shape": [2 ** 32, 2 ** 32, 3, 3], "terminal": []},
     "terminal 形状不匹配：形状 [4294967296, 4294967296, 3, 3] 的节点数超出 64 位整数范围"),
    ({"terminal": [0.0] * 80 + [float("inf")]}, "terminal 含非有限值"),
    ({"tf": 0.0}, "需要 t0 < tf 且均为有限值"),
    ({"t0": float("nan")}, "需要 t0 < tf 且均为有限值"),
    ({"t0": -1.7e308, "tf": 1.7e308}, "时间跨度 tf − t0 必须为有限值"),
    ({"cfl": 0.0}, "cfl 必须在 (0, 1] 内"),
    ({"cfl": 1.0000001}, "cfl 必须在 (0, 1] 内"),
    ({"max_step": float("inf")}, "max_step 必须为正的有限值"),
    ({"max_step": -0.0}, "max_step 必须为正的有限值"),
    # The grid and time checks come before any parameter check.
    ({"terminal": [0.0] * 3, "params": {}}, "terminal 长度 3 与网格节点数 81 不一致"),
    ({"params": {}}, '动力学 planar_double_integrator 缺少参数 drift_x（需要：["drift_x", "drift_y", "max_accel", '
                     '"fuel_weight"]）'),
    ({"params": {"drift_x": 0.0, "drift_y": float("inf"), "max_accel": 1.0, "fuel_weight": 0.0}},
     "drift_accel 必须为有限值"),
    ({"params": {"drift_x": 0.0, "drift_y": 0.0, "max_accel": 0.0, "fuel_weight": -1.0}},
     "max_accel 必须为正的有限值"),
    ({"params": {"drift_x": 0.0, "drift_y": 0.0, "max_accel": 1.0, "fuel_weight": -1.0}},
     "fuel_weight 必须为非负有限值"),
    ({"dynamics": "cr3bp_synodic", "params": dict(CR3, extra=1.0)},
     '动力学 cr3bp_synodic 不接受参数 extra（需要：["mu", "max_accel", "fuel_weight"]）'),
    ({"dynamics": "cr3bp_synodic", "params": {"extra": 1.0, "max_accel": 1.0, "fuel_weight": 0.0}},
     '动力学 cr3bp_synodic 缺少参数 mu（需要：["mu", "max_accel", "fuel_weight"]）'),
    ({"dynamics": "cr3bp_synodic", "params": dict(CR3, mu=1.0, max_accel=0.0)}, "max_accel 必须为正的有限值"),
    ({"dynamics": "cr3bp_synodic", "params": dict(CR3, mu=1.0)}, "mu 必须在 (0, 1) 内"),
    ({"dynamics": "ephemeris_planar", "params": eph(g0=None)},
     f"动力学 ephemeris_planar 缺少参数 g0（需要：{EPH_NAMES}）"),
    ({"dynamics": "ephemeris_planar", "params": eph(mass_mode=1.0), "minimum": [0.0] * 5, "maximum": [1.0] * 5,
      "shape": [3] * 5, "terminal": [0.0] * 243}, "动力学 ephemeris_planar 不接受参数 fixed_mass"),
    ({"dynamics": "ephemeris_planar", "params": eph(fixed_mass=None)}, "mass_mode = 0 需要 fixed_mass（kg）"),
    ({"dynamics": "ephemeris_planar", "params": eph(mu_moon=0.0)}, "mu_moon 必须为正的有限值"),
    ({"dynamics": "ephemeris_planar", "params": eph(et0=-1.0)}, "et0 必须为非负有限值"),
    ({"dynamics": "ephemeris_planar", "params": eph(thrust=-1.0)}, "thrust 必须为非负有限值"),
    ({"dynamics": "ephemeris_planar", "params": eph(isp=0.0)}, "thrust/isp/g0 必须为正"),
    ({"dynamics": "ephemeris_planar", "params": eph(fuel_weight=float("nan"))}, "fuel_weight 必须为非负有限值"),
    ({"dynamics": "ephemeris_planar", "params": eph(fixed_mass=0.0)}, "fixed_mass 必须为正的有限值"),
    # A mass axis below zero is refused before the parameters are looked at.
    ({"dynamics": "ephemeris_planar", "params": eph(mass_mode=1.0, mu_earth=-1.0), "minimum": [0.0] * 4 + [-1.0],
      "maximum": [1.0] * 5, "shape": [3] * 5, "terminal": [0.0] * 243}, "mass_mode = 1 需要质量轴 minimum[4] ≥ 0（kg）"),
])
def test_refusals(change, message):
    with pytest.raises(ValueError) as caught:
        native.solve_hjb_py(**solve_args(**change))
    assert str(caught.value) == message


def test_coverage_refusal(circular_moon):
    with pytest.raises(ValueError) as caught:
        native.solve_hjb_py(**solve_args(dynamics="ephemeris_planar", params=eph(et0=ET0), t0=2 * DAY, tf=2.5 * DAY))
    # The cache's own coverage reaches a little beyond the span asked for.
    assert re.fullmatch(r"EphemCache 覆盖 \[\d+, \d+\] 不含求解窗 \[345600, 388800\]", str(caught.value))


@pytest.mark.parametrize("drift, message", [
    ([0.0, 0.0], "argument 'drift_accel': 'list' object cannot be converted to 'PyTuple'"),
    ((0.0, 0.0, 0.0), "argument 'drift_accel': expected tuple of length 2, but got tuple of length 3"),
    ((0.0, "x"), "argument 'drift_accel': must be real number, not str"),
])
def test_drift_accel_is_a_strict_pair(drift, message):
    with pytest.raises(TypeError) as caught:
        native.solve_planar_lowthrust_hjb_py([0.0] * 81, [0.0] * 4, [1.0] * 4, [3] * 4, 0.0, 1.0, drift, 1.0, 0.0,
                                             0.5, 1.0)
    assert str(caught.value) == message


def test_wrapper_shares_the_messages_of_the_general_entry():
    with pytest.raises(ValueError, match="^drift_accel 必须为有限值$"):
        native.solve_planar_lowthrust_hjb_py([0.0] * 81, [0.0] * 4, [1.0] * 4, [3] * 4, 0.0, 1.0,
                                             (float("nan"), 0.0), 1.0, 0.0, 0.5, 1.0)


def test_argument_conversion_names_the_argument():
    with pytest.raises(TypeError, match="^argument 'shape': "):
        native.solve_hjb_py(**solve_args(shape=[3, 3, 3, 3.0]))
    with pytest.raises(OverflowError):
        native.solve_hjb_py(**solve_args(shape=[3, 3, 3, -3]))
    with pytest.raises(TypeError, match="^argument 'params': 'list' object cannot be converted to 'PyDict'$"):
        native.solve_hjb_py(**solve_args(params=[]))
    with pytest.raises(TypeError, match="^argument 'terminal': "):
        native.solve_hjb_py(**solve_args(terminal="abc"))
