"""The XZ-symmetric continuation operations against finite differences and the halo family, and
the NRHO families against the scipy walk and the published 9:2 NRHO."""
import math
import sys

import numpy as np
import pytest

from _integrators import (_propagation_constants, differential_correction_cr3bp_py, generate_cr3bp_family_py,
                          orbit_family_metric_py, pal_f_df_tangent_py, pal_newton_step_py)
from cr3bp_correction_reference import closure, correct, moon_distance_range, nrho_l2_walk

MU = 0.012150585350562453  # DE421 Earth-Moon
L, R = 384400.0, 1737.4
NAN = float("nan")
TOL = (1e-12, 1e-12, 0.01)  # rtol, atol, max_step
CLAMPS = [0.04, 0.12, 0.12, 0.08]


def nrho(point, north_south, cap_km, n, **kwargs):
    result = generate_cr3bp_family_py("nrho", kwargs.pop("mu", MU), L, R, point, n, north_south=north_south,
                                      perilune_height_max_km=cap_km, **kwargs)
    for m in result["members"]:  # a collapsed-period "orbit" would close trivially
        assert m["period"] > 0.1 and m["closure_error"] <= 1e-9
    return result


def correct_halo(z0, state, half):
    r = differential_correction_cr3bp_py(MU, [state[0], 0.0, z0, 0.0, state[4], 0.0], half, [1, 3, 5], [0.0] * 3,
                                         [0, 4, 6], False, True, 50, 1e-12, 1e-14, 1e10, 1e-12, 1e-12)
    assert r["status"] == "converged"
    return r["solution_state"], r["solution_time"]


@pytest.fixture(scope="module")
def l1_halo():
    """A corrected L1 halo at z0 = 0.02 as (X, sv0), and a neighbour at z0 = 0.02 + 1e-5."""
    member = generate_cr3bp_family_py("halo", MU, L, R, 1, 20, max_amplitude_km=0.02 * L)["members"][-1]
    state, half = correct_halo(0.02, member["states"][0], member["period"] / 2)
    near, near_half = correct_halo(0.02 + 1e-5, state, half)
    x = [state[0], state[2], state[4], half]
    return x, state, [near[0], near[2], near[4], near_half]


def f_of(x, sv0):
    return np.array(pal_f_df_tangent_py(MU, x, sv0, *TOL)["f"])


def test_f_df_tangent_at_a_corrected_halo(l1_halo):
    x, sv0, neighbour = l1_halo
    r = pal_f_df_tangent_py(MU, x, sv0, *TOL)
    assert list(r) == ["f", "df", "tangent", "final_state"]
    f, df, t = np.array(r["f"]), np.array(r["df"]), np.array(r["tangent"])
    assert np.linalg.norm(f) <= 1e-10
    assert r["final_state"][1] == pytest.approx(0.0, abs=1e-10)
    h = 1e-6
    for k in range(4):
        up, down = list(x), list(x)
        up[k] += h
        down[k] -= h
        column = (f_of(up, sv0) - f_of(down, sv0)) / (2 * h)
        np.testing.assert_allclose(df[:, k], column, rtol=1e-6, atol=1e-6 * np.max(np.abs(column)))
    assert np.linalg.norm(t) == pytest.approx(1.0, abs=1e-15)
    assert np.max(np.abs(df @ t)) <= 1e-12 * np.max(np.abs(df))
    secant = np.array(neighbour) - np.array(x)
    assert abs(t @ secant) / np.linalg.norm(secant) >= 1 - 1e-8


def test_newton_step_along_the_tangent(l1_halo):
    x, sv0, _ = l1_halo
    t = pal_f_df_tangent_py(MU, x, sv0, *TOL)["tangent"]
    ds = 2e-3
    start = [a + ds * b for a, b in zip(x, t)]
    r = pal_newton_step_py(MU, start, x, sv0, t, ds, 1e-10, 20, *TOL)
    assert list(r) == ["x_new", "tangent", "iterations", "residual", "converged", "singular"]
    assert r["converged"] and not r["singular"] and 1 < r["iterations"] < 20
    assert r["residual"] < 1e-10
    new = np.array(r["x_new"])
    assert abs((new - np.array(x)) @ np.array(t) - ds) <= 1e-12
    assert np.dot(r["tangent"], t) >= 0
    # The corrected point is a halo orbit: its seed amplitude corrects to itself.
    state, half = correct_halo(new[1], [new[0], 0, new[1], 0, new[2], 0], new[3])
    np.testing.assert_allclose([state[0], state[4], half], new[[0, 2, 3]], rtol=0, atol=1e-9)
    # Oriented against the reference given, whichever sign the cross product has.
    flipped = pal_newton_step_py(MU, start, x, sv0, [-v for v in t], -ds, 1e-10, 20, *TOL)
    assert np.dot(flipped["tangent"], t) <= 0
    assert flipped["x_new"] == pytest.approx(r["x_new"], abs=1e-12)


def test_newton_step_edges(l1_halo):
    x, sv0, _ = l1_halo
    t = pal_f_df_tangent_py(MU, x, sv0, *TOL)["tangent"]
    off = [x[0] + 1e-3, x[1], x[2], x[3]]
    # No iteration: nothing is propagated, so even a NaN start comes back as it is.
    r = pal_newton_step_py(MU, [NAN] * 4, x, sv0, t, 0.1, 1e-6, 0, *TOL)
    assert math.isnan(r["residual"]) and r["x_new"][0] != r["x_new"][0]
    assert (r["tangent"], r["iterations"], r["converged"], r["singular"]) == (t, 0, False, False)
    # Already on the curve: one propagation, x_new = x_start although the arclength is not met.
    r = pal_newton_step_py(MU, x, x, sv0, t, 0.5, 1e-6, 10, *TOL)
    assert (r["x_new"], r["iterations"], r["converged"]) == (x, 1, True)
    # One iteration without convergence: a clamped move, the residual of the start.
    r = pal_newton_step_py(MU, off, x, sv0, t, 0.0, 1e-12, 1, *TOL)
    assert (r["iterations"], r["converged"], r["singular"]) == (1, False, False)
    assert r["residual"] == np.linalg.norm(f_of(off, sv0))
    assert all(abs(a - b) <= c for a, b, c in zip(r["x_new"], off, CLAMPS)) and r["x_new"] != off
    # A far arclength target asks for a large correction: each component is cut to its own clamp.
    r = pal_newton_step_py(MU, off, x, sv0, t, 5.0, 1e-12, 1, *TOL)
    moves = [a - b for a, b in zip(r["x_new"], off)]
    assert all(abs(m) <= c * (1 + 1e-12) for m, c in zip(moves, CLAMPS)), moves
    assert any(r["x_new"][k] in (off[k] - CLAMPS[k], off[k] + CLAMPS[k]) for k in range(4))
    # A zero reference tangent leaves the last row zero: singular, X not updated.
    r = pal_newton_step_py(MU, off, x, sv0, [0.0] * 4, 0.0, 1e-12, 5, *TOL)
    assert (r["x_new"], r["iterations"], r["converged"], r["singular"]) == (off, 1, False, True)


def test_zero_span_gives_a_rank_one_df_and_a_zero_tangent(l1_halo):
    x, sv0, _ = l1_halo
    r = pal_f_df_tangent_py(MU, x[:3] + [0.0], sv0, *TOL)
    assert r["tangent"] == [0.0, 0.0, 0.0, 0.0]
    assert [row[:3] for row in r["df"]] == [[0.0] * 3] * 3


@pytest.mark.parametrize("call,context", [
    (lambda x, sv0: pal_f_df_tangent_py(MU, x[:3] + [NAN], sv0, *TOL), "PAL F/dF computation failed"),
    (lambda x, sv0: pal_newton_step_py(MU, x[:3] + [NAN], x, sv0, [0.0, 1.0, 0.0, 0.0], 0.1, 1e-6, 3, *TOL),
     "PAL Newton step failed"),
])
def test_propagation_failures(l1_halo, monkeypatch, call, context):
    from orvik.exceptions import PropagationFailure
    x, sv0, _ = l1_halo
    with pytest.raises(PropagationFailure) as caught:
        call(x, sv0)
    assert caught.value.args[0].startswith(context + ": ")
    message = caught.value.args[0]
    monkeypatch.setitem(sys.modules, "orvik.exceptions", None)
    with pytest.raises(RuntimeError) as caught:
        call(x, sv0)
    assert type(caught.value) is RuntimeError and caught.value.args[0] == message


X4, SV6 = [0.8, 0.01, 0.1, 1.0], [0.8, 0.0, 0.01, 0.0, 0.1, 0.0]


@pytest.mark.parametrize("call,message", [
    (lambda: pal_f_df_tangent_py(MU, X4[:3], SV6[:5], *TOL), "x must have length 4, got 3"),
    (lambda: pal_f_df_tangent_py(MU, X4, SV6 + [0.0], *TOL), "sv0 must have length 6, got 7"),
    (lambda: pal_newton_step_py(MU, X4 * 2, [], [], [], 0.1, 1e-6, 1, *TOL), "x_start must have length 4, got 8"),
    (lambda: pal_newton_step_py(MU, X4, [], [], [], 0.1, 1e-6, 1, *TOL), "x_ref must have length 4, got 0"),
    (lambda: pal_newton_step_py(MU, X4, X4, [], [1.0], 0.1, 1e-6, 1, *TOL), "tangent_ref must have length 4, got 1"),
    (lambda: pal_newton_step_py(MU, X4, X4, SV6[:4], X4, 0.1, 1e-6, 1, *TOL), "sv0 must have length 6, got 4"),
])
def test_length_refusals(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


def test_iter_max_is_a_non_negative_int():
    with pytest.raises(OverflowError):
        pal_newton_step_py(MU, X4, X4, SV6, X4, 0.1, 1e-6, -1, *TOL)


# ---- NRHO ----

def assert_genuine(members):
    for m in members:
        assert m["period"] > 0.1 and m["closure_error"] <= 1e-9
        assert closure(MU, m["states"][0], m["period"]) <= 1e-9


@pytest.fixture(scope="module")
def l2_south():
    return nrho(2, 2, 30000.0, 5)


def test_l2_walk_against_scipy(l2_south):
    assert (l2_south["status"], l2_south["generated_members"], l2_south["family_type"]) == ("converged", 5, "nrho")
    theirs = nrho_l2_walk(MU, L, R, -1.0, 30000.0, 5)
    x0 = 1.128103754424342
    for m, (state, period, height) in zip(l2_south["members"], theirs):
        assert m["states"][0][0] == x0  # x0 is walked by accumulated decrements
        x0 -= 0.005
        np.testing.assert_allclose(m["states"][0], state, rtol=0, atol=1e-10)
        assert m["period"] == pytest.approx(period, abs=1e-10)
        assert m["perilune_height_km"] == pytest.approx(height, abs=1e-5)
        assert m["perilune_height_km"] <= 30000.0 and m["amplitude_km"] is None
    assert l2_south["members"][0]["states"][0][2] == -0.17883236940616654
    assert_genuine(l2_south["members"])


def test_l2_north_is_the_bitwise_mirror(l2_south):
    north = nrho(2, 1, 30000.0, 5)
    for n, s in zip(north["members"], l2_south["members"]):
        x, y, z, vx, vy, vz = s["states"][0]
        assert n["states"][0] == [x, y, -z, vx, vy, -vz]
        assert (n["period"], n["perilune_height_km"]) == (s["period"], s["perilune_height_km"])


def test_published_nine_to_two_nrho():
    period_92 = 6.5624 * 86400.0 / _propagation_constants.constant_value_py("datum.DE421.char_time_s")
    members = nrho(2, 1, 30000.0, 23)["members"]
    assert len(members) == 23
    k = next(i for i in range(22) if (members[i]["period"] - period_92) * (members[i + 1]["period"] - period_92) < 0)
    a, b = members[k]["states"][0], members[k + 1]["states"][0]
    ta, tb = members[k]["period"], members[k + 1]["period"]

    def corrected(x):
        f = (x - a[0]) / (b[0] - a[0])
        seed = [x, 0.0, a[2] + f * (b[2] - a[2]), 0.0, a[4] + f * (b[4] - a[4]), 0.0]
        r = differential_correction_cr3bp_py(MU, seed, (ta + f * (tb - ta)) / 2, [1, 3, 5], [0.0] * 3, [2, 4, 6],
                                             False, True, 50, 1e-12, 1e-14, 1e10, 1e-12, 1e-12)
        assert r["status"] == "converged"
        return r["solution_state"], 2 * r["solution_time"]
    xa, xb = a[0], b[0]
    while abs(xa - xb) > 1e-12:
        mid = (xa + xb) / 2
        if (corrected(mid)[1] > period_92) == (ta > period_92):
            xa = mid
        else:
            xb = mid
    state, period = corrected((xa + xb) / 2)
    assert period == pytest.approx(period_92, abs=1e-9)
    perilune, apolune = (v * L for v in orbit_family_metric_py(MU, "moon-distance", 2, state, period,
                                                               sample_count=100000))
    assert perilune == pytest.approx(3250.0, abs=25.0)
    assert apolune == pytest.approx(71200.0, abs=100.0)
    x0, half, _ = correct(MU, state, period / 2, [1, 3, 5], [0.0] * 3, [2, 4, 6], recover_halo_time=True)
    np.testing.assert_allclose(x0, state, rtol=0, atol=1e-10)
    scipy_range = moon_distance_range(MU, x0, 2 * half, 100000)
    assert (perilune, apolune) == pytest.approx(tuple(v * L for v in scipy_range), abs=1e-4)


def test_l2_walk_ends_past_the_stop_height():
    # Past the family's end (~950 km perilune) the walk meets only far false solutions: no stop.
    result = nrho(2, 1, 30000.0, 100)
    assert result["status"] == "converged"
    heights = [m["perilune_height_km"] for m in result["members"]]
    assert heights == sorted(heights, reverse=True) and heights[-1] > 500.0
    assert_genuine(result["members"][::6] + result["members"][-1:])


def test_l2_cap_below_every_orbit_is_infeasible():
    result = nrho(2, 2, 100.0, 3)
    assert (result["status"], result["cause"], result["generated_members"], result["message"]) == (
        "infeasible", "constraint_violation", 0, "NRHO(L2) 未到达 100 km 近月点高度上限内的成员")


def test_l1_cap_below_every_orbit_stagnates():
    result = nrho(1, 1, 1.0, 1)
    assert (result["status"], result["cause"], result["generated_members"], result["message"]) == (
        "stagnated", "stagnation_detected", 0, "L1 NRHO 伪弧长延拓未在步数或步长预算内生成全部请求成员")


def test_l2_single_member_is_the_seed():
    result = nrho(2, 1, 30000.0, 1)
    assert (result["status"], result["generated_members"]) == ("converged", 1)
    assert result["members"][0]["states"][0] == [1.128103754424342, 0.0, 0.17883236940616654, 0.0,
                                                 -0.22553424464298827, 0.0]
    assert result["members"][0]["period"] == 2.9899387540796956


@pytest.fixture(scope="module")
def l1_north():
    return nrho(1, 1, 49400.0, 3)


def test_l1_members_are_halo_orbits(l1_north):
    assert (l1_north["status"], l1_north["generated_members"]) == ("converged", 3)
    for m in l1_north["members"]:
        s = m["states"][0]
        assert [s[1], s[3], s[5]] == [0.0, 0.0, 0.0] and s[2] > 0.001
        assert 0.75 < s[0] < 1.05 and m["perilune_height_km"] <= 49400.0
        assert m["perilune_height_km"] == pytest.approx(moon_distance_range(MU, s, m["period"])[0] * L - R,
                                                        abs=1e-5)
    assert_genuine(l1_north["members"])


def test_l1_south_negates_z0_and_vz0(l1_north):
    south = nrho(1, 2, 49400.0, 3)
    for n, s in zip(l1_north["members"], south["members"]):
        x, y, z, vx, vy, vz = n["states"][0]
        assert s["states"][0] == [x, y, -z, vx, vy, -vz]
        assert math.copysign(1.0, s["states"][0][5]) == -1.0  # vz0 = -0.0
        assert (s["period"], s["perilune_height_km"]) == (n["period"], n["perilune_height_km"])


@pytest.mark.parametrize("kwargs,message", [
    (dict(point=3, north_south=9, cap_km=-1.0, n=0, mu=0.3), "NRHO 平动点必须为 L1 或 L2"),
    (dict(point=1, north_south=9, cap_km=-1.0, n=0, mu=0.0121506), "NRHO 族当前只支持 DE421 地月 CR3BP 标定上下文"),
    (dict(point=2, north_south=0, cap_km=-1.0, n=0), "NRHO north_south 必须为 1 或 2"),
    (dict(point=2, north_south=3, cap_km=1.0, n=1), "NRHO north_south 必须为 1 或 2"),
    (dict(point=2, north_south=1, cap_km=0.0, n=1), "NRHO 高度必须为正数且 n_orbits 必须大于 0"),
    (dict(point=1, north_south=2, cap_km=5000.0, n=0), "NRHO 高度必须为正数且 n_orbits 必须大于 0"),
])
def test_nrho_refusals(kwargs, message):
    with pytest.raises(ValueError) as info:
        nrho(kwargs.pop("point"), kwargs.pop("north_south"), kwargs.pop("cap_km"), kwargs.pop("n"), **kwargs)
    assert str(info.value) == message


def test_north_south_is_eight_bit():
    with pytest.raises(OverflowError):
        nrho(2, 256, 1000.0, 1)
