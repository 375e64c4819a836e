"""Halo, axial and Lissajous families against the scipy walks, the planar family's bifurcation,
the monodromy of the members and the analytic linear flow."""
import math
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from scipy.integrate import solve_ivp
from scipy.optimize import brentq

from _integrators import collinear_center_modes_py, generate_cr3bp_family_py, propagate_cr3bp_stm_py
from cr3bp_correction_reference import axial_walk, closure, correct, cr3bp_field, cr3bp_matrix, halo_walk

MU = 0.012150585350562453  # DE421 Earth-Moon
DE440_MU = 0.012150584394709708
L, R = 384400.0, 1737.4
NAN, INF = float("nan"), float("inf")


def family(family_type, **kwargs):
    result = generate_cr3bp_family_py(family_type, kwargs.pop("mu", MU), L, R, **kwargs)
    if family_type != "lissajous":
        assert_genuine(result["members"], scipy_closure=False)
    return result


def jacobi(state, mu=MU):
    x, y, z, vx, vy, vz = state
    r1 = math.sqrt((x + mu) ** 2 + y * y + z * z)
    r2 = math.sqrt((x - 1 + mu) ** 2 + y * y + z * z)
    return x * x + y * y + 2 * (1 - mu) / r1 + 2 * mu / r2 - (vx * vx + vy * vy + vz * vz)


def assert_genuine(members, scipy_closure=True):
    """A collapsed-period "orbit" closes trivially; a real member has a real period and closes."""
    for m in members:
        assert m["period"] > 0.1
        assert m["closure_error"] <= 1e-9
        if scipy_closure:
            assert closure(MU, m["states"][0], m["period"]) <= 1e-9


HALO_WALKS = [(2, 3844.0), (1, 3844.0)]


@pytest.fixture(scope="module", params=HALO_WALKS, ids=["L2", "L1"])
def halo_pair(request):
    point, amplitude = request.param
    ours = family("halo", point=point, n_orbits=10, max_amplitude_km=amplitude)
    return point, ours, halo_walk(MU, L, point, amplitude, 10)


def test_halo_walk_against_scipy(halo_pair):
    point, ours, theirs = halo_pair
    assert (ours["status"], ours["cause"], ours["generated_members"]) == ("converged", "none", 10)
    assert ours["family_type"] == "halo" and ours["periodicity"] == "periodic"
    for k, (m, (x0, period)) in enumerate(zip(ours["members"], theirs)):
        s = m["states"][0]
        assert s[2] == pytest.approx(0.001 * (k + 1), abs=1e-15)
        assert [s[1], s[3], s[5]] == [0.0, 0.0, 0.0]
        assert s[0] == pytest.approx(x0[0], abs=1e-10)
        assert s[4] == pytest.approx(x0[4], abs=1e-10)
        assert m["period"] == pytest.approx(period, abs=1e-10)
        assert jacobi(s) == pytest.approx(jacobi(x0), abs=1e-10)
        assert m["times"] == [0.0] and m["amplitude_km"] is None and m["perilune_height_km"] is None
    assert_genuine(ours["members"])


def test_halo_amplitude_is_an_accumulated_sum(halo_pair):
    point, ours, _ = halo_pair
    z0, expected = 0.001, []
    for _ in range(10):
        expected.append(z0)
        z0 += min(3844.0 / L - z0, 0.001)
    assert [m["states"][0][2] for m in ours["members"]] == expected


@pytest.mark.parametrize("point", [1, 2])
def test_southern_halo_is_the_bitwise_mirror(point):
    north = family("halo", point=point, n_orbits=10, max_amplitude_km=3844.0)
    south = family("halo", point=point, n_orbits=10, max_amplitude_km=-3844.0)
    assert south["status"] == "converged" and south["generated_members"] == 10
    for n, s in zip(north["members"], south["members"]):
        x, y, z, vx, vy, vz = n["states"][0]
        assert s["states"][0] == [x, y, -z, vx, vy, -vz]
        assert (s["period"], s["closure_error"]) == (n["period"], n["closure_error"])


def out_of_plane_trace(mu, state, period):
    """Trace of the (z, vz) block of the monodromy of a planar orbit, which decouples."""
    def rhs(t, s):
        a = cr3bp_matrix(mu, s[:6])
        block = np.array([[0.0, 1.0], [a[5, 2], 0.0]]) @ s[6:].reshape(2, 2)
        return np.concatenate([cr3bp_field(mu, s[:6]), block.ravel()])
    s = solve_ivp(rhs, (0, period), np.concatenate([state, np.eye(2).ravel()]), method="DOP853", rtol=1e-13,
                  atol=1e-13).y[6:, -1]
    return s[0] + s[3]


def planar_lyapunov(mu, x0, vy_guess, half_guess):
    state, half, _ = correct(mu, [x0, 0, 0, 0, vy_guess, 0], half_guess, [1, 3], [0.0, 0.0], [4, 6], tolerance=1e-11)
    return state, 2 * half


@pytest.mark.parametrize("point", [1, 2])
def test_first_halo_member_sits_at_the_planar_bifurcation(point):
    first = family("halo", point=point, n_orbits=1, max_amplitude_km=10000.0)["members"][0]
    s = first["states"][0]
    guess = [s[4], first["period"] / 2]

    def trace_minus_two(x0):
        state, period = planar_lyapunov(MU, x0, *guess)
        return out_of_plane_trace(MU, state, period) - 2.0
    x_b = brentq(trace_minus_two, s[0] - 5e-4, s[0] + 5e-4, xtol=1e-12)
    state, period = planar_lyapunov(MU, x_b, *guess)
    assert jacobi(s) == pytest.approx(jacobi(state), abs=2e-5)
    assert first["period"] == pytest.approx(period, abs=2e-5)


@pytest.mark.parametrize("point,indices", [(2, [0, 40, 99]), (1, [0, 40, 84])])
def test_member_monodromy_has_reciprocal_pairs_and_a_double_one(long_halo, point, indices):
    for k in indices:
        m = long_halo[point]["members"][k]
        phi = np.array(propagate_cr3bp_stm_py(MU, (0.0, m["period"]), [m["period"]], m["states"][0], 1e-13,
                                              1e-13)["stm"][-1]).reshape(6, 6)
        values = np.linalg.eigvals(phi)
        assert np.prod(values).real == pytest.approx(1.0, abs=1e-6)
        order = np.argsort(np.abs(values - 1.0))
        assert np.all(np.abs(values[order[:2]] - 1.0) < 1e-3)  # the double +1 (a Jordan block splits)
        rest = values[order[2:]]
        for v in rest:  # each eigenvalue's reciprocal is among the others
            assert np.min(np.abs(rest - 1.0 / v)) <= 1e-6 * max(1.0, abs(1.0 / v))


@pytest.fixture(scope="module")
def long_halo():
    return {point: family("halo", point=point, n_orbits=100, max_amplitude_km=38440.0) for point in (1, 2)}


def test_long_halo_walks(long_halo):
    l2, l1 = long_halo[2], long_halo[1]
    assert (l2["status"], l2["generated_members"]) == ("converged", 100)
    assert l2["members"][-1]["states"][0][2] == pytest.approx(0.1, abs=1e-14)
    # The L1 family folds in z0 near 0.085: the walk stops there as a soft failure with its members.
    assert l1["generated_members"] == 85 and l1["status"] != "converged"
    assert l1["members"][-1]["states"][0][2] == pytest.approx(0.085, abs=1e-14)
    for walk in (l1, l2):
        assert_genuine(walk["members"][::7] + walk["members"][-1:])
        assert_genuine(walk["members"], scipy_closure=False)


@pytest.mark.parametrize("amplitude,n,count,z_last", [
    (L * 0.001, 5, 1, 0.001),        # the target is the first amplitude
    (3844.0, 20, 10, 0.01),          # the target is reached before n_orbits
    (200.0, 5, 2, 200.0 / L),        # below the first amplitude: the walk goes down
    (1000.0, 5, 3, 1000.0 / L),      # the last step is short
])
def test_halo_walk_ends(amplitude, n, count, z_last):
    result = family("halo", point=2, n_orbits=n, max_amplitude_km=amplitude)
    assert (result["status"], result["generated_members"], result["requested_members"]) == ("converged", count, n)
    assert result["members"][-1]["states"][0][2] == pytest.approx(z_last, abs=1e-15)


def test_halo_family_at_another_mass_ratio():
    # A generic mass ratio works too: only the axial and NRHO families are tied to DE421.
    result = family("halo", mu=0.0121506, point=1, n_orbits=2, max_amplitude_km=800.0)
    assert result["status"] == "converged" and result["generated_members"] == 2


@pytest.mark.parametrize("family_type,kwargs,message", [
    ("halo", dict(point=3, n_orbits=0, max_amplitude_km=NAN), "Halo 平动点必须为 L1 或 L2"),
    ("halo", dict(point=0, n_orbits=1, max_amplitude_km=1.0), "Halo 平动点必须为 L1 或 L2"),
    ("halo", dict(point=1, n_orbits=0, max_amplitude_km=NAN), "n_orbits 必须大于 0"),
    ("halo", dict(point=1, n_orbits=1, max_amplitude_km=0.0), "max_amplitude_km 必须为有限非零数"),
    ("halo", dict(point=1, n_orbits=1, max_amplitude_km=-INF), "max_amplitude_km 必须为有限非零数"),
    ("halo", dict(point=1, n_orbits=1, max_amplitude_km=NAN), "max_amplitude_km 必须为有限非零数"),
    ("axial", dict(point=3, n_orbits=0, max_amplitude_km=NAN, mu=DE440_MU), "Axial 平动点必须为 L1 或 L2"),
    ("axial", dict(point=1, n_orbits=0, max_amplitude_km=NAN, mu=DE440_MU),
     "Axial 族当前只支持 DE421 地月 CR3BP 标定上下文"),
    ("axial", dict(point=1, n_orbits=0, max_amplitude_km=NAN), "n_orbits 必须大于 0"),
    ("axial", dict(point=2, n_orbits=1, max_amplitude_km=INF), "max_amplitude_km 必须为有限非零数"),
    ("axial", dict(point=2, n_orbits=1, max_amplitude_km=-0.0), "max_amplitude_km 必须为有限非零数"),
])
def test_halo_and_axial_refusals(family_type, kwargs, message):
    with pytest.raises(ValueError) as info:
        family(family_type, **kwargs)
    assert str(info.value) == message


def test_axial_walk_against_scipy():
    ours = family("axial", point=1, n_orbits=4, max_amplitude_km=5000.0)
    assert (ours["status"], ours["generated_members"]) == ("converged", 4)
    theirs = axial_walk(MU, L, 1, 5000.0, 4)
    for m, (state, period, amplitude) in zip(ours["members"], theirs):
        np.testing.assert_allclose(m["states"][0], state, rtol=0, atol=1e-10)
        assert m["period"] == pytest.approx(period, abs=1e-10)
        assert m["amplitude_km"] == pytest.approx(amplitude, abs=1e-5)
        assert m["perilune_height_km"] is None
    assert [m["states"][0][5] for m in ours["members"][:1]] == [0.001]
    assert_genuine(ours["members"])


def test_axial_amplitude_limit():
    # The first member is some 250 km tall: nothing fits under 100 km.
    result = family("axial", point=1, n_orbits=4, max_amplitude_km=100.0)
    assert (result["status"], result["cause"], result["message"], result["generated_members"]) == (
        "infeasible", "constraint_violation", "Axial(L1) 未生成振幅不超过 100 km 的成员", 0)
    result = family("axial", point=2, n_orbits=4, max_amplitude_km=-49.6)
    assert result["message"] == "Axial(L2) 未生成振幅不超过 50 km 的成员"
    # With members, the limit ends the family as converged, short of n_orbits.
    result = family("axial", point=1, n_orbits=10, max_amplitude_km=2000.0)
    assert (result["status"], result["generated_members"]) == ("converged", 2)
    assert all(m["amplitude_km"] <= 2000.0 for m in result["members"])


def test_long_axial_walk():
    result = family("axial", point=2, n_orbits=100, max_amplitude_km=1e9)
    assert (result["status"], result["generated_members"]) == ("converged", 100)
    assert_genuine(result["members"], scipy_closure=False)
    assert_genuine(result["members"][::20])


# ---- Lissajous ----

def linear_flow(point, amp_in, amp_out, phase_in, phase_out, t, mu=MU):
    x_l, w_xy, w_z, kappa = collinear_center_modes_py(mu, point)
    ax, az = amp_in / L / math.sqrt(kappa**2 + 1), amp_out / L
    th, ph = w_xy * t + 2 * math.pi * phase_in, w_z * t + 2 * math.pi * phase_out
    return np.array([x_l + ax * math.cos(th), -kappa * ax * math.sin(th), az * math.cos(ph),
                     -ax * w_xy * math.sin(th), -kappa * ax * w_xy * math.cos(th), -az * w_z * math.sin(ph)])


LISSAJOUS = dict(point=1, n_orbits=3, amplitude_in_km=1.0, amplitude_out_km=1.0, phase_in=0.2, phase_out=0.7)


@pytest.mark.parametrize("point,n_periods", [(1, 1), (2, 3), (3, 2)])
def test_lissajous_follows_the_linear_flow(point, n_periods):
    result = family("lissajous", **{**LISSAJOUS, "point": point}, n_periods=n_periods)
    assert (result["status"], result["periodicity"], result["generated_members"]) == ("converged",
                                                                                       "quasi-periodic", 3)
    x_l, w_xy, _, kappa = collinear_center_modes_py(MU, point)
    period = 2 * math.pi / w_xy
    for i, m in enumerate(result["members"], start=1):
        f = i / 3
        assert (m["period"], m["sampling_fraction"], m["closure_error"]) == (period, f, None)
        assert len(m["states"]) == len(m["times"]) == 60 * n_periods
        assert m["times"][0] == 0.0 and m["times"][-1] == n_periods * period
        assert np.all(np.diff(m["times"]) > 0)
        scale = f / L
        for t, s in zip(m["times"], m["states"]):
            expected = linear_flow(point, f, f, 0.2, 0.7, t)
            assert np.max(np.abs(np.array(s) - expected)[:3]) <= 2e-3 * scale
            assert np.max(np.abs(np.array(s) - expected)[3:]) <= 2e-3 * scale * w_xy
            # y and vy are slaved to the in-plane pair, never integrated.
            assert s[1] == (kappa / w_xy) * s[3]
            # (x − x_l recovers ξ only to the rounding of x.)
            assert abs(s[4] + kappa * w_xy * (s[0] - x_l)) <= kappa * w_xy * abs(x_l) * 2.3e-16


def test_lissajous_bounds_and_l3():
    result = family("lissajous", **{**LISSAJOUS, "phase_in": 1.0, "phase_out": 0.0, "point": 3}, n_periods=1)
    assert result["status"] == "converged"


@pytest.mark.parametrize("kwargs,message", [
    (dict(point=4, n_orbits=0), "Lissajous 平动点必须为 L1、L2 或 L3"),
    (dict(n_orbits=0, n_periods=0), "n_orbits 必须大于 0"),
    (dict(n_periods=0, amplitude_in_km=-1.0), "n_periods 必须大于 0"),
    (dict(amplitude_in_km=0.0, phase_in=2.0), "Lissajous 振幅必须为正数"),
    (dict(amplitude_out_km=-1.0), "Lissajous 振幅必须为正数"),
    (dict(amplitude_in_km=NAN), "Lissajous 振幅必须为正数"),
    (dict(amplitude_out_km=INF), "Lissajous 振幅必须为正数"),
    (dict(phase_in=1.0000001, n_orbits=2**40), "Lissajous 相位必须在 [0, 1] 内"),
    (dict(phase_out=NAN), "Lissajous 相位必须在 [0, 1] 内"),
    (dict(phase_out=-1e-300), "Lissajous 相位必须在 [0, 1] 内"),
    (dict(n_orbits=16667, n_periods=1), "Lissajous 采样点总数不能超过 1000000"),
    (dict(n_orbits=2**58, n_periods=2**6), "Lissajous 采样点总数不能超过 1000000"),  # 60·2^64 wraps
    (dict(n_orbits=1, n_periods=2**64 - 1), "Lissajous 采样点总数不能超过 1000000"),
    (dict(n_orbits=2**64 - 1, n_periods=2**64 - 1), "Lissajous 采样点总数不能超过 1000000"),
])
def test_lissajous_refusals(kwargs, message):
    with pytest.raises(ValueError) as info:
        family("lissajous", **{**LISSAJOUS, **kwargs})
    assert str(info.value) == message


def test_lissajous_sample_limit_itself_is_accepted():
    result = family("lissajous", **{**LISSAJOUS, "n_orbits": 16666}, n_periods=1)
    assert result["generated_members"] == 16666 and len(result["members"][-1]["states"]) == 60


def test_lissajous_centre_modes_failure_is_soft():
    result = family("lissajous", **LISSAJOUS, mu=0.0)
    assert (result["status"], result["cause"], result["generated_members"]) == ("failed", "backend_failure", 0)
    assert result["message"] == "质量参数 mu 必须在 (0, 0.5) 内，当前 0"


# ---- threads ----

REQUESTS = [
    ("halo", dict(point=2, n_orbits=6, max_amplitude_km=2000.0)),
    ("halo", dict(point=1, n_orbits=6, max_amplitude_km=-2000.0)),
    ("axial", dict(point=2, n_orbits=3, max_amplitude_km=5000.0)),
    ("lissajous", dict(LISSAJOUS, n_periods=2)),
    ("nrho", dict(point=2, north_south=1, n_orbits=3, perilune_height_max_km=30000.0)),
    ("nrho", dict(point=1, north_south=2, n_orbits=2, perilune_height_max_km=49400.0)),
]


def test_eight_threads_equal_the_serial_results():
    serial = [family(t, **kw) for t, kw in REQUESTS]
    jobs = [REQUESTS[i % len(REQUESTS)] for i in range(16)]
    with ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(lambda job: family(job[0], **job[1]), jobs))
    for i, result in enumerate(results):
        assert result == serial[i % len(REQUESTS)]
