"""Collinear centre modes, Lissajous trajectories, family metrics and the family generation frame,
against scipy and the analytic linear flow."""
import math

import numpy as np
import pytest
from scipy.integrate import solve_ivp
from scipy.optimize import brentq

from _integrators import (collinear_center_modes_py, differential_correction_cr3bp_py, generate_cr3bp_family_py,
                          lissajous_bounded_trajectory_py, orbit_family_metric_py)
from cr3bp_correction_reference import cr3bp_field, cr3bp_matrix

MU = 0.012150585609624
NAN, INF = float("nan"), float("inf")


def axis_equilibrium(x, mu=MU):
    return x - (1 - mu) * (x + mu) / abs(x + mu) ** 3 - mu * (x - 1 + mu) / abs(x - 1 + mu) ** 3


def bracket(mu, point):
    return {1: (-mu + 1e-6, 1 - mu - 1e-6), 2: (1 - mu + 1e-6, 2.0), 3: (-2.0, -mu - 1e-6)}[point]


@pytest.mark.parametrize("mu", [MU, 0.001, 0.3])
@pytest.mark.parametrize("point", [1, 2, 3])
def test_center_modes_against_root_and_linearised_eigenvalues(mu, point):
    x_l, omega_xy, omega_z, kappa = collinear_center_modes_py(mu, point)
    a, b = bracket(mu, point)
    assert x_l == pytest.approx(brentq(axis_equilibrium, a, b, args=(mu,), xtol=1e-16, rtol=1e-15), abs=1e-13)
    lin = cr3bp_matrix(mu, np.array([x_l, 0.0, 0.0]))
    planar = lin[np.ix_([0, 1, 3, 4], [0, 1, 3, 4])]
    values, vectors = np.linalg.eig(planar)
    k = int(np.argmax(np.abs(values.imag)))
    assert omega_xy == pytest.approx(abs(values[k].imag), rel=1e-13)
    assert omega_z == pytest.approx(math.sqrt(-lin[5, 2]), rel=1e-13)
    assert kappa == pytest.approx(abs(vectors[1, k] / vectors[0, k]), rel=1e-12)


def test_center_modes_order_along_the_axis():
    xs = [collinear_center_modes_py(MU, p)[0] for p in (3, 1, 2)]
    assert xs[0] < -MU < xs[1] < 1 - MU < xs[2]


@pytest.mark.parametrize("mu,point,message", [
    (0.0, 1, "质量参数 mu 必须在 (0, 0.5) 内，当前 0"),
    (0.5, 1, "质量参数 mu 必须在 (0, 0.5) 内，当前 0.5"),
    (NAN, 1, "质量参数 mu 必须在 (0, 0.5) 内，当前 NaN"),
    (MU, 4, "collinear_point 必须为 1、2 或 3，当前 4"),
    (MU, 0, "collinear_point 必须为 1、2 或 3，当前 0"),
])
def test_center_modes_refusals(mu, point, message):
    with pytest.raises(ValueError) as info:
        collinear_center_modes_py(mu, point)
    assert str(info.value) == message


def test_center_modes_point_is_eight_bit():
    with pytest.raises(OverflowError):
        collinear_center_modes_py(MU, 256)


def lissajous_formula(mu, point, length, amp_in, amp_out, phase_in, phase_out, t):
    x_l, w_xy, w_z, kappa = collinear_center_modes_py(mu, point)
    ax, az = amp_in / length / math.sqrt(kappa**2 + 1), amp_out / length
    th, ph = w_xy * t + 2 * math.pi * phase_in, w_z * t + 2 * math.pi * phase_out
    return [x_l + ax * math.cos(th), -kappa * ax * math.sin(th), az * math.cos(ph), -ax * w_xy * math.sin(th),
            -kappa * ax * w_xy * math.cos(th), -az * w_z * math.sin(ph)]


@pytest.mark.parametrize("n_periods,points,expected", [(3, 60, 180), (1, 2, 30), (2, 20, 40)])
def test_lissajous_states_follow_the_linear_flow(n_periods, points, expected):
    args = (MU, 2, 384400.0, 8000.0, 12000.0, 0.25, 0.6)
    states, times, period = lissajous_bounded_trajectory_py(*args, n_periods, points)
    w_xy = collinear_center_modes_py(MU, 2)[1]
    assert period == 2 * math.pi / w_xy
    assert len(states) == len(times) == expected
    assert times[0] == 0.0 and times[-1] == n_periods * period
    for t, s in zip(times, states):
        np.testing.assert_allclose(s, lissajous_formula(*args, t), rtol=0, atol=1e-14)
    # The in-plane amplitude in km is the norm of the two semi-axes.
    x_l = collinear_center_modes_py(MU, 2)[0]
    kappa = collinear_center_modes_py(MU, 2)[3]
    ax = 8000.0 / 384400.0 / math.sqrt(kappa**2 + 1)
    assert math.hypot(ax, kappa * ax) * 384400.0 == pytest.approx(8000.0, rel=1e-14)
    assert max(abs(s[0] - x_l) for s in states) <= ax * (1 + 1e-15)


def test_lissajous_first_state_and_full_phase():
    args = (MU, 1, 384400.0, 5000.0, 3000.0)
    x_l, w_xy, _, kappa = collinear_center_modes_py(MU, 1)
    ax, az = 5000.0 / 384400.0 / math.sqrt(kappa**2 + 1), 3000.0 / 384400.0
    states, _, _ = lissajous_bounded_trajectory_py(*args, 0.0, 0.0)
    assert states[0] == [x_l + ax, -0.0, az, -0.0, -kappa * ax * w_xy, -0.0]
    turned, _, _ = lissajous_bounded_trajectory_py(*args, 1.0, 1.0)
    np.testing.assert_allclose(turned, states, rtol=0, atol=1e-14)


LISSAJOUS = dict(mu=MU, collinear_point=1, char_length_km=384400.0, amplitude_in_km=5000.0, amplitude_out_km=3000.0,
                 phase_in=0.0, phase_out=0.5)


@pytest.mark.parametrize("change,message", [
    (dict(char_length_km=0.0), "char_length_km 必须为正数"),
    (dict(char_length_km=INF), "char_length_km 必须为正数"),
    (dict(amplitude_in_km=-1.0), "Lissajous 振幅必须为正数"),
    (dict(amplitude_out_km=NAN), "Lissajous 振幅必须为正数"),
    (dict(phase_in=NAN), "Lissajous 相位必须在 [0, 1] 内"),
    (dict(phase_out=1.0000001), "Lissajous 相位必须在 [0, 1] 内"),
    (dict(phase_in=-1e-300), "Lissajous 相位必须在 [0, 1] 内"),
    (dict(n_periods=0), "n_periods 必须大于 0，points_per_period 必须至少为 2"),
    (dict(points_per_period=1), "n_periods 必须大于 0，points_per_period 必须至少为 2"),
    (dict(n_periods=1001, points_per_period=1000), "采样点数不能超过 1000000"),
    (dict(n_periods=2**32, points_per_period=2**32), "采样点数不能超过 1000000"),  # wraps to 0 in 64 bits
    (dict(n_periods=2**63, points_per_period=4), "采样点数不能超过 1000000"),
    (dict(collinear_point=4), "collinear_point 必须为 1、2 或 3，当前 4"),
    (dict(mu=0.5, n_periods=0), "n_periods 必须大于 0，points_per_period 必须至少为 2"),
    (dict(mu=0.5), "质量参数 mu 必须在 (0, 0.5) 内，当前 0.5"),
])
def test_lissajous_refusals(change, message):
    with pytest.raises(ValueError) as info:
        lissajous_bounded_trajectory_py(**{**LISSAJOUS, **change})
    assert str(info.value) == message


def test_lissajous_sample_limit_itself_is_accepted():
    states, _, _ = lissajous_bounded_trajectory_py(**LISSAJOUS, n_periods=1000, points_per_period=1000)
    assert len(states) == 1_000_000


@pytest.fixture(scope="module")
def halo():
    r = differential_correction_cr3bp_py(MU, [1.16, 0.0, 0.1, 0.0, -0.15, 0.0], 1.6, [1, 3, 5], [0.0] * 3, [0, 4, 6],
                                         False, True, 30, 1e-11, 0.0, 1e3, 1e-12, 1e-12)
    assert r["status"] == "converged"
    return r["solution_state"], 2 * r["solution_time"]


def scipy_metric(metric, point, state, period, n):
    h = period / (n - 1)
    grid = [i * h for i in range(n - 1)] + [period]
    ys = solve_ivp(lambda t, s: cr3bp_field(MU, s), (0.0, period), state, method="DOP853", t_eval=grid, rtol=1e-13,
                   atol=1e-13).y.T
    if metric == "moon-distance":
        values = np.sqrt((ys[:, 0] - (1 - MU)) ** 2 + ys[:, 1] ** 2 + ys[:, 2] ** 2)
    elif metric == "z-amplitude":
        values = np.abs(ys[:, 2])
    else:
        y_l = math.sqrt(3) / 2 * (1 if point == 4 else -1)
        values = np.hypot(ys[:, 0] - (0.5 - MU), ys[:, 1] - y_l)
    return values.min(), values.max()


@pytest.mark.parametrize("metric,point,n,fraction", [
    ("moon-distance", 2, 1000, 1.0), ("z-amplitude", 2, 37, 1.0), ("l45-distance", 4, 200, 0.5),
    ("l45-distance", 5, 200, 0.5), ("l45-distance", 5, 2, 1.0)])
def test_metric_against_scipy_on_the_same_grid(halo, metric, point, n, fraction):
    # Over half a period y keeps one sign, so L4 and L5 give different distances.
    state, period = halo[0], halo[1] * fraction
    got = orbit_family_metric_py(MU, metric, point, state, period, sample_count=n)
    assert got == pytest.approx(scipy_metric(metric, point, state, period, n), rel=0, abs=1e-10)


def test_metric_l4_and_l5_over_half_a_period_differ(halo):
    state, period = halo[0], halo[1] / 2
    l4 = orbit_family_metric_py(MU, "l45-distance", 4, state, period, sample_count=100)
    l5 = orbit_family_metric_py(MU, "l45-distance", 5, state, period, sample_count=100)
    assert abs(l4[0] - l5[0]) > 1e-3


METRIC = dict(mu=MU, metric="z-amplitude", point=1, initial_state=[1.16, 0.0, 0.1, 0.0, -0.19, 0.0], period=3.3)


@pytest.mark.parametrize("change,message", [
    (dict(period=0.0), "period 必须为正数"),
    (dict(period=NAN), "period 必须为正数"),
    (dict(period=INF, rtol=0.0), "period 必须为正数"),
    (dict(rtol=0.0), "rtol/atol 必须为正数"),
    (dict(atol=INF), "rtol/atol 必须为正数"),
    (dict(sample_count=1), "sample_count 必须至少为 2"),
    (dict(sample_count=0, rtol=NAN), "rtol/atol 必须为正数"),
    (dict(sample_count=1_000_001), "sample_count 不能超过 1000000"),
    (dict(sample_count=2**64 - 1), "sample_count 不能超过 1000000"),
    (dict(metric="Z-amplitude"), "未知族度量 Z-amplitude"),
    (dict(metric="l45-distance", point=3), "l45-distance 的 point 必须为 4 或 5"),
    (dict(max_step=-1.0), "max_step must not be negative, got -1"),
    (dict(max_step=1e-20, metric="nonsense"), "step size collapsed below minimum after 1 steps"),
    (dict(initial_state=[1.16, 0.0, 0.1, 0.0, -0.19]), "expected a sequence of length 6 (got 5)"),
])
def test_metric_refusals(change, message):
    with pytest.raises(ValueError) as info:
        orbit_family_metric_py(**{**METRIC, **change})
    assert str(info.value) == message


def test_metric_step_default_is_bounded():
    # Absent max_step is 0.01, not unbounded: a looser explicit bound takes other steps.
    default = orbit_family_metric_py(**METRIC, sample_count=2)
    assert default == orbit_family_metric_py(**METRIC, sample_count=2, max_step=0.01)
    assert default != orbit_family_metric_py(**METRIC, sample_count=2, max_step=1.0)


FAMILY = dict(family_type="halo", mu=MU, characteristic_length_km=384400.0, secondary_radius_km=1737.4, point=1,
              n_orbits=3, max_amplitude_km=10000.0)
CONTEXT = "CR3BP 族生成上下文无效"


@pytest.mark.parametrize("change", [
    dict(mu=0.5), dict(mu=-0.01), dict(mu=NAN), dict(mu=INF), dict(max_step=0.0), dict(max_step=-1.0),
    dict(max_step=NAN), dict(characteristic_length_km=0.0), dict(characteristic_length_km=NAN),
    dict(characteristic_length_km=INF), dict(secondary_radius_km=-1.0), dict(secondary_radius_km=NAN),
    dict(rtol=0.0), dict(rtol=NAN), dict(atol=INF), dict(atol=-1e-12),
    dict(mu=NAN, family_type="nonsense"),
])
def test_family_context_refusals(change):
    with pytest.raises(ValueError) as info:
        generate_cr3bp_family_py(**{**FAMILY, **change})
    assert str(info.value) == CONTEXT


@pytest.mark.parametrize("change", [dict(mu=0.0), dict(max_step=INF), dict(max_step=None), dict()])
def test_family_context_accepted(change):
    # mu = 0 passes the context check; the halo seed's centre modes then refuse it, softly.
    result = generate_cr3bp_family_py(**{**FAMILY, "n_orbits": 1, **change})
    assert result["status"] == ("failed" if change.get("mu") == 0.0 else "converged")


BASE = {k: FAMILY[k] for k in ("mu", "characteristic_length_km", "secondary_radius_km", "point", "n_orbits")}
PARSER = [
    ("halo", dict(), "halo 缺少必需字段 max_amplitude_km"),
    ("axial", dict(min_amplitude_km=1.0), "axial 缺少必需字段 max_amplitude_km"),
    ("nrho", dict(perilune_height_max_km=5000.0), "nrho 缺少必需字段 north_south"),
    ("nrho", dict(north_south=1), "nrho 缺少必需字段 perilune_height_max_km"),
    ("lissajous", dict(amplitude_out_km=1.0, phase_in=0.0, phase_out=0.0), "lissajous 缺少必需字段 amplitude_in_km"),
    ("lissajous", dict(amplitude_in_km=1.0, phase_in=0.0, phase_out=0.0), "lissajous 缺少必需字段 amplitude_out_km"),
    ("lissajous", dict(amplitude_in_km=1.0, amplitude_out_km=1.0, phase_out=0.0), "lissajous 缺少必需字段 phase_in"),
    ("lissajous", dict(amplitude_in_km=1.0, amplitude_out_km=1.0, phase_in=0.0), "lissajous 缺少必需字段 phase_out"),
    ("spo", dict(continuation_direction="increase"), "未知 continuation_direction increase"),
    ("lpo", dict(max_amplitude_km=1.0, match_tolerance_km=1.0), "lpo 缺少必需字段 min_amplitude_km"),
    ("horseshoe", dict(min_amplitude_km=1.0, match_tolerance_km=1.0), "horseshoe 缺少必需字段 max_amplitude_km"),
    ("spo", dict(min_amplitude_km=1.0, max_amplitude_km=2.0, continuation_direction="increase-x0"),
     "spo 缺少必需字段 match_tolerance_km"),
    ("dro", dict(), "dro 缺少必需字段 min_amplitude_km"),
    ("dro", dict(min_amplitude_km=1.0), "dro 缺少必需字段 max_amplitude_km"),
    ("Halo", dict(max_amplitude_km=1.0), "未知 orbit family Halo"),
    ("", dict(), "未知 orbit family "),
]


@pytest.mark.parametrize("family,extra,message", PARSER)
def test_family_request_parser(family, extra, message):
    with pytest.raises(ValueError) as info:
        generate_cr3bp_family_py(family, **BASE, **extra)
    assert str(info.value) == message


COMPLETE = {
    "halo": dict(max_amplitude_km=1.0),
    "axial": dict(max_amplitude_km=1.0),
    "nrho": dict(north_south=0, perilune_height_max_km=1.0),
    "lissajous": dict(amplitude_in_km=1.0, amplitude_out_km=1.0, phase_in=0.0, phase_out=0.0),
    "spo": dict(min_amplitude_km=1.0, max_amplitude_km=2.0, match_tolerance_km=1.0),
    "lpo": dict(min_amplitude_km=1.0, max_amplitude_km=2.0, match_tolerance_km=1.0,
                continuation_direction="increase-x0"),
    "horseshoe": dict(min_amplitude_km=1.0, max_amplitude_km=2.0, match_tolerance_km=1.0),
    "dro": dict(min_amplitude_km=1.0, max_amplitude_km=2.0),
}


@pytest.mark.parametrize("family,message", [
    ("halo", "n_orbits 必须大于 0"), ("axial", "Axial 族当前只支持 DE421 地月 CR3BP 标定上下文"),
    ("nrho", "NRHO 族当前只支持 DE421 地月 CR3BP 标定上下文"), ("lissajous", "n_orbits 必须大于 0"),
    ("spo", "SPO/LPO/Horseshoe 平动点必须为 L4 或 L5"), ("lpo", "SPO/LPO/Horseshoe 平动点必须为 L4 或 L5"),
    ("horseshoe", "SPO/LPO/Horseshoe 平动点必须为 L4 或 L5"), ("dro", "n_orbits 必须大于 0")])
def test_built_families_check_their_ranges(family, message):
    # Range checks belong to the generators: a complete request with n_orbits 0 reaches the dispatch.
    with pytest.raises(ValueError) as info:
        generate_cr3bp_family_py(family, **{**BASE, "n_orbits": 0}, **COMPLETE[family])
    assert str(info.value) == message


@pytest.mark.parametrize("change,error", [
    (dict(point=256), OverflowError), (dict(north_south=300), OverflowError), (dict(n_orbits=-1), OverflowError),
    (dict(family_type=1), TypeError), (dict(continuation_direction=3), TypeError), (dict(n_periods=None), TypeError),
])
def test_family_conversion_errors(change, error):
    with pytest.raises(error):
        generate_cr3bp_family_py(**{**FAMILY, **change})


def test_family_result_dict(probe):
    d = probe.family_result_dict()
    assert list(d) == ["family_type", "periodicity", "status", "cause", "message", "requested_members",
                       "generated_members", "members"]
    assert [d[k] for k in list(d)[:7]] == ["halo", "periodic", "diverged", "divergence_detected",
                                           "Halo 修正跳到长周期伪解", 5, 2]
    keys = ["states", "times", "period", "closure_error", "amplitude_km", "perilune_height_km", "sampling_fraction",
            "jacobi_drift", "newton_iterations", "tangent_system_rank", "tangent_system_condition",
            "augmented_system_rank", "augmented_system_condition", "step_size"]
    plain, full = d["members"]
    assert list(plain) == list(full) == keys
    assert plain == dict(zip(keys, [[[0.8, 0.0, 0.1, 0.0, 0.2, 0.0]], [0.0], 2.5, 3e-13] + [None] * 10))
    assert [full[k] for k in keys] == [[[1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [7.0, 8.0, 9.0, 10.0, 11.0, 12.0]],
                                       [0.0, 1.75], 3.5, 1e-12, 1000.0, 1500.0, 0.5, 0.25, 4, 5, 10.0, 6, 20.0, 0.01]
    assert type(full["newton_iterations"]) is int and type(full["period"]) is float
