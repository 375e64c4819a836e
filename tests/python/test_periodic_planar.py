"""The planar full-period continuation, the L4/L5 and DRO families and the Jacobi windows, against
numpy's linearised L4 flow and scipy propagations and corrections."""
import math
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from _integrators import generate_cr3bp_family_py, generate_cr3bp_family_windows_py, planar_full_period_pal_py
from cr3bp_correction_reference import (DRO_SEED_X0, closure, correct, cr3bp_matrix, jacobi_constant,
                                        l45_distance_range, propagate)

MU = 0.012150585350562453  # DE421 Earth-Moon
L, R = 384400.0, 1737.4
NAN, INF = float("nan"), float("inf")
CONTEXT = dict(mu=MU, characteristic_length_km=L, secondary_radius_km=R)
PAL_FIELDS = ["states", "periods", "closure_errors", "newton_iterations", "tangent_system_ranks",
              "tangent_system_conditions", "augmented_system_ranks", "augmented_system_conditions", "step_sizes",
              "jacobi_drifts", "status", "cause", "message", "steps", "step_size"]


def bits(value):
    """Floats as their hex text, recursively, so NaNs compare and every bit counts."""
    if isinstance(value, float):
        return value.hex()
    if isinstance(value, (list, tuple)):
        return [bits(v) for v in value]
    if isinstance(value, dict):
        return {k: bits(v) for k, v in value.items()}
    return value


def pal_record(result):
    return bits({name: getattr(result, name) for name in PAL_FIELDS})


def l4_modes(mu=MU, point=4):
    """(ω, eigenvector) of the short- and long-period modes of the linearised planar flow at the point."""
    y_l = math.sqrt(3) / 2 * (1 if point == 4 else -1)
    planar = cr3bp_matrix(mu, np.array([0.5 - mu, y_l, 0.0]))[np.ix_([0, 1, 3, 4], [0, 1, 3, 4])]
    values, vectors = np.linalg.eig(planar)
    up = [k for k in range(4) if values[k].imag > 0]
    short, long_ = sorted(up, key=lambda k: -values[k].imag)
    return planar, {True: values[short].imag, False: values[long_].imag}


@pytest.fixture(scope="module")
def probe_seed(probe):
    def seed(point=4, short=True, amplitude_km=1000.0, mu=MU):
        state, period = probe.triangular_linear_seed(mu, L, point, short, amplitude_km)
        return list(state), period
    return seed


# ---- planar full-period continuation ----

@pytest.fixture(scope="module")
def l4_short_run(probe_seed):
    state, period = probe_seed()
    return state, period, planar_full_period_pal_py(MU, state, period, 5, 0.01, "increase-x0")


def test_continuation_from_the_l4_linear_seed(l4_short_run):
    _, period, run = l4_short_run
    assert (run.status, run.cause, run.message) == ("converged", "none", "平面全周期 PAL 完成")
    assert run.steps == 5 and run.step_size == 0.01 and len(run.states) == 6
    assert run.tangent_system_ranks == [4] * 6 and run.augmented_system_ranks == [5] * 6
    assert run.newton_iterations[0] == 0 and all(n >= 1 for n in run.newton_iterations[1:])
    assert run.step_sizes == [0.01] * 6
    assert abs(run.periods[0] - period) < 1e-3
    for state, T, drift in zip(run.states, run.periods, run.jacobi_drifts):
        assert state[2] == 0.0 and state[5] == 0.0
        end = propagate(MU, state, T)
        assert np.max(np.abs(end - state)) <= 1e-8
        assert abs(jacobi_constant(MU, end) - jacobi_constant(MU, state)) <= 1e-12
        assert drift <= 1e-12
    # Consecutive orbits lie one step apart in the scaled unknowns (x, y, vx, vy, T/10).
    scaled = [np.array([s[0], s[1], s[3], s[4], T / 10]) for s, T in zip(run.states, run.periods)]
    for a, b in zip(scaled, scaled[1:]):
        assert np.linalg.norm(b - a) == pytest.approx(0.01, rel=0.01)
    assert run.states[1][0] > run.states[0][0]


def test_decrease_x0_starts_the_other_way(l4_short_run):
    state, period, increasing = l4_short_run
    decreasing = planar_full_period_pal_py(MU, state, period, 1, 0.01, "decrease-x0")
    assert decreasing.status == "converged"
    assert bits(decreasing.states[0]) == bits(increasing.states[0])
    assert decreasing.states[1][0] < decreasing.states[0][0]


def test_continuation_edges(l4_short_run):
    state, period, full = l4_short_run
    # n_orbits 0: the corrected seed alone, with its diagnostics; z and vz of the seed are ignored.
    lifted = [state[0], state[1], 1e-3, state[3], state[4], 2e-3]
    seed_only = planar_full_period_pal_py(MU, lifted, period, 0, 0.01, "increase-x0")
    assert (seed_only.status, seed_only.steps, seed_only.step_size) == ("converged", 0, 0.01)
    assert pal_record(seed_only)["states"] == [bits(full.states[0])]
    assert seed_only.newton_iterations == [0] and seed_only.step_sizes == [0.01]
    assert seed_only.tangent_system_ranks == [4] and seed_only.augmented_system_ranks == [5]
    assert math.isfinite(seed_only.tangent_system_conditions[0])
    # max_iterations 0: the placeholder entry, the seed exactly as passed.
    none = planar_full_period_pal_py(MU, lifted, period, 5, 0.01, "increase-x0", max_iterations=0)
    assert (none.status, none.cause, none.steps, none.step_size) == ("max_iterations", "max_iterations_reached", 0,
                                                                     0.01)
    assert none.states == [lifted] and none.periods == [period] and none.closure_errors == [INF]
    assert none.newton_iterations == [0] and none.tangent_system_ranks == [0] and none.augmented_system_ranks == [0]
    assert all(math.isnan(v[0]) for v in (none.tangent_system_conditions, none.augmented_system_conditions,
                                          none.jacobi_drifts))
    # max_iterations 1 from the corrected seed: no prediction is accepted as it stands, so the step
    # is halved ten times.
    halved = planar_full_period_pal_py(MU, full.states[0], full.periods[0], 5, 0.01, "increase-x0",
                                       max_iterations=1)
    assert (halved.status, halved.cause, halved.message) == ("stagnated", "stagnation_detected",
                                                             "平面全周期 PAL 步长耗尽或线搜索停滞")
    assert halved.steps == 0 and halved.step_size == 9.765625e-06 and len(halved.states) == 1


@pytest.mark.parametrize("args,message", [
    (dict(seed_state=[0.5] * 5), "seed_state 必须含 6 个分量"),
    (dict(seed_state=[0.5] * 7, seed_period=-1.0), "seed_state 必须含 6 个分量"),
    (dict(seed_period=0.0), "seed_period、step_size、tolerance 必须为正数"),
    (dict(step_size=-0.01, initial_direction="up"), "seed_period、step_size、tolerance 必须为正数"),
    (dict(tolerance=0.0), "seed_period、step_size、tolerance 必须为正数"),
    (dict(initial_direction="increase"), "initial_direction 必须为 increase-x0 或 decrease-x0"),
])
def test_continuation_refusals(args, message):
    call = dict(mu=MU, seed_state=[0.5, 0.8, 0, 0, 0, 0], seed_period=6.5, n_orbits=1, step_size=0.01,
                initial_direction="increase-x0") | args
    with pytest.raises(ValueError) as info:
        planar_full_period_pal_py(**call)
    assert str(info.value) == message


def test_nan_settings_pass_the_checks_and_end_as_data():
    run = planar_full_period_pal_py(MU, [0.5, 0.8, 0, 0, 0, 0], 6.5, 1, NAN, "increase-x0", tolerance=NAN,
                                    max_iterations=3)
    assert run.status == "max_iterations" and run.steps == 0  # a NaN tolerance never converges
    with pytest.raises(TypeError):
        planar_full_period_pal_py(MU, "abcdef", 6.5, 1, 0.01, "increase-x0")


# ---- L4/L5 families ----

@pytest.mark.parametrize("point", [4, 5])
@pytest.mark.parametrize("short", [True, False])
def test_linear_seeds_lie_in_the_linearised_modes(probe_seed, point, short):
    planar, omegas = l4_modes(point=point)
    state, period = probe_seed(point, short, 1000.0)
    y_l = math.sqrt(3) / 2 * (1 if point == 4 else -1)
    offset = np.array([state[0] - (0.5 - MU), state[1] - y_l, state[3], state[4]])
    omega = omegas[short]
    assert period == pytest.approx(2 * math.pi / omega, rel=1e-12)
    # In the real invariant plane of the ±iω pair the flow matrix squares to −ω².
    assert np.linalg.norm(planar @ planar @ offset + omega**2 * offset) <= 1e-10 * np.linalg.norm(offset)
    # Scaled so that the position offset and the velocity over ω share the amplitude.
    assert math.hypot(offset[0], offset[1], offset[3] / omega) == pytest.approx(1000.0 / L, rel=1e-12)


def test_corrected_seed_periods(probe_seed):
    for kind, expected in (("spo", 6.58269), ("lpo", 21.06980)):
        r = generate_cr3bp_family_py(kind, **CONTEXT, point=4, n_orbits=1, min_amplitude_km=1.0,
                                     max_amplitude_km=50000.0, match_tolerance_km=50.0)
        assert r["generated_members"] == 1
        _, guess = probe_seed(4, kind == "spo")
        assert abs(r["members"][0]["period"] - expected) <= 2e-5
        assert abs(r["members"][0]["period"] - guess) <= 2e-5


def test_spo_members_against_scipy():
    r = generate_cr3bp_family_py("spo", **CONTEXT, point=4, n_orbits=5, min_amplitude_km=500.0,
                                 max_amplitude_km=20000.0, match_tolerance_km=50.0)
    assert (r["family_type"], r["periodicity"], r["status"], r["cause"], r["message"]) == (
        "spo", "periodic", "converged", "none", "轨道族生成完成")
    assert r["generated_members"] == 5 and r["requested_members"] == 5
    amplitudes = [m["amplitude_km"] for m in r["members"]]
    assert amplitudes == sorted(amplitudes) and 500.0 <= amplitudes[0] and amplitudes[-1] <= 20000.0
    for m in r["members"]:
        state, period = m["states"][0], m["period"]
        assert closure(MU, state, period) <= 1e-8
        lo, hi = l45_distance_range(MU, state, period, 4)
        assert m["amplitude_km"] == pytest.approx((lo + hi) / 2 * L, abs=1e-4)
        assert (m["tangent_system_rank"], m["augmented_system_rank"], m["step_size"]) == (4, 5, 0.01)
        assert m["jacobi_drift"] <= 1e-12 and m["perilune_height_km"] is None


def test_lpo_reaches_the_top_with_fewer_members():
    r = generate_cr3bp_family_py("lpo", **CONTEXT, point=4, n_orbits=5, min_amplitude_km=1000.0,
                                 max_amplitude_km=20000.0, match_tolerance_km=50.0)
    assert r["status"] == "converged" and 0 < r["generated_members"] < 5
    # "horseshoe" is the same family under another name.
    h = generate_cr3bp_family_py("horseshoe", **CONTEXT, point=4, n_orbits=5, min_amplitude_km=1000.0,
                                 max_amplitude_km=20000.0, match_tolerance_km=50.0)
    assert bits(h["members"]) == bits(r["members"]) and h["family_type"] == "horseshoe"


def test_mass_ratio_beyond_linear_stability():
    r = generate_cr3bp_family_py("spo", 0.04, L, R, 4, 5, min_amplitude_km=500.0, max_amplitude_km=20000.0,
                                 match_tolerance_km=50.0)
    assert (r["status"], r["cause"], r["message"], r["members"]) == (
        "failed", "invalid_input", "质量参数超过 L4/L5 线性稳定范围", [])


RANGE = "振幅范围必须满足 0 < min_amplitude_km < max_amplitude_km"


@pytest.mark.parametrize("family,args,message", [
    ("spo", dict(point=3), "SPO/LPO/Horseshoe 平动点必须为 L4 或 L5"),
    ("lpo", dict(n_orbits=0), "n_orbits 必须大于 0"),
    ("spo", dict(min_amplitude_km=2000.0, max_amplitude_km=2000.0), RANGE),
    ("spo", dict(min_amplitude_km=0.0), RANGE),
    ("spo", dict(max_amplitude_km=INF), RANGE),
    ("spo", dict(min_amplitude_km=NAN), RANGE),
    ("horseshoe", dict(max_amplitude_km=NAN, match_tolerance_km=0.0), RANGE),
    ("spo", dict(match_tolerance_km=0.0), "match_tolerance_km 必须为正数"),
    ("lpo", dict(match_tolerance_km=INF), "match_tolerance_km 必须为正数"),
    ("lpo", dict(match_tolerance_km=NAN), "match_tolerance_km 必须为正数"),
    ("spo", dict(continuation_direction="up"), "未知 continuation_direction up"),
    ("dro", dict(n_orbits=0, max_amplitude_km=INF), "n_orbits 必须大于 0"),
    ("dro", dict(max_amplitude_km=INF), RANGE),
    ("dro", dict(min_amplitude_km=NAN), RANGE),
    ("dro", dict(min_amplitude_km=3000.0), RANGE),
])
def test_amplitude_family_refusals(family, args, message):
    call = dict(point=4, n_orbits=3, min_amplitude_km=1000.0, max_amplitude_km=2000.0, match_tolerance_km=50.0)
    with pytest.raises(ValueError) as info:
        generate_cr3bp_family_py(family, **CONTEXT, **(call | args))
    assert str(info.value) == message


# ---- DRO ----

def test_dro_members_against_scipy_corrections():
    r = generate_cr3bp_family_py("dro", **CONTEXT, point=0, n_orbits=10, min_amplitude_km=50000.0,
                                 max_amplitude_km=100000.0)
    assert (r["status"], r["message"], r["generated_members"]) == ("converged", "轨道族生成完成", 10)
    amplitudes = [m["amplitude_km"] for m in r["members"]]
    assert amplitudes == sorted(amplitudes)
    # The seed lies inside the window: the walk towards the Moon comes first, so the seed is largest.
    assert r["members"][-1]["states"][0][0] == DRO_SEED_X0
    for m in r["members"]:
        x0, vy0, period = m["states"][0][0], m["states"][0][4], m["period"]
        ref, half, _ = correct(MU, [x0, 0.0, 0.0, 0.0, vy0 + 1e-7, 0.0], period / 2, [1, 3], [0.0, 0.0], [4, 6])
        assert abs(ref[4] - vy0) <= 1e-10 and abs(2 * half - period) <= 1e-10
        assert period > 0.1 and closure(MU, m["states"][0], period) <= 1e-9
        assert m["jacobi_drift"] is None and m["times"] == [0.0]


def test_dro_window_above_the_seed_walks_away_from_the_moon():
    r = generate_cr3bp_family_py("dro", **CONTEXT, point=0, n_orbits=10, min_amplitude_km=95000.0,
                                 max_amplitude_km=120000.0)
    assert r["status"] == "converged" and r["generated_members"] > 0
    assert all(m["states"][0][0] < DRO_SEED_X0 for m in r["members"])
    assert all(95000.0 <= m["amplitude_km"] <= 120000.0 for m in r["members"])


@pytest.mark.parametrize("mu,window,n,outcome", [
    (MU, (50000.0, 100000.0), 1, ("converged", "none", "轨道族生成完成", 1)),
    # Between the seed (90,786 km) and the next orbit outwards: crossed without a member.
    (MU, (90800.0, 90900.5), 5, ("infeasible", "constraint_violation",
                                 "DRO 族延拓未覆盖振幅窗口 [90800, 90900] km 的成员", 0)),
    (0.25, (50000.0, 100000.0), 5, ("failed", "invalid_input", "DRO x0=0.791886 越过月心位置，超出族参数域", 0)),
])
def test_dro_outcomes(mu, window, n, outcome):
    r = generate_cr3bp_family_py("dro", mu, L, R, 0, n, min_amplitude_km=window[0], max_amplitude_km=window[1])
    assert (r["status"], r["cause"], r["message"], r["generated_members"]) == outcome
    if n == 1:
        assert r["members"][0]["states"][0][0] == DRO_SEED_X0


# ---- Jacobi windows ----

def test_windows_cut_the_l2_halo_trace():
    windows = [[3.1519, 3.1522], [3.0, 3.1], [3.1517, 3.1520]]
    out = generate_cr3bp_family_windows_py("halo", **CONTEXT, point=2, n_orbits=3, jacobi_windows=windows,
                                           max_amplitude_km=3844.0)
    trace = generate_cr3bp_family_py("halo", **CONTEXT, point=2, n_orbits=200, max_amplitude_km=3844.0)
    jacobi = [jacobi_constant(MU, np.array(m["states"][0])) for m in trace["members"]]
    assert len(out) == 3
    for (lo, hi), window in zip(windows, out):
        assert window["family_type"] == "halo" and window["requested_members"] == 3
        expected = [m for m, c in zip(trace["members"], jacobi) if lo <= c <= hi][:3]
        assert bits(window["members"]) == bits(expected)
        for m in window["members"]:
            assert lo <= jacobi_constant(MU, np.array(m["states"][0])) <= hi
    assert out[0]["status"] == "converged" and out[0]["generated_members"] > 0
    assert out[2]["status"] == "converged" and out[2]["generated_members"] > 0
    assert (out[1]["status"], out[1]["cause"], out[1]["message"], out[1]["members"]) == (
        "infeasible", "constraint_violation", "Jacobi 窗口 [3, 3.1] 内零成员命中：族能量包络未覆盖该区间", [])


def test_windows_of_an_l4_family_equal_the_family_cut():
    out = generate_cr3bp_family_windows_py("spo", **CONTEXT, point=4, n_orbits=2, jacobi_windows=[[2.9, 3.1]],
                                           min_amplitude_km=500.0, max_amplitude_km=20000.0,
                                           match_tolerance_km=50.0)
    family = generate_cr3bp_family_py("spo", **CONTEXT, point=4, n_orbits=2, min_amplitude_km=500.0,
                                      max_amplitude_km=20000.0, match_tolerance_km=50.0)
    assert bits(out[0]["members"]) == bits(family["members"])


WINDOW = [[3.0, 3.1]]


@pytest.mark.parametrize("args,message", [
    (dict(mu=0.6, n_orbits=0, jacobi_windows=[]), "CR3BP 族生成上下文无效"),
    (dict(n_orbits=0, jacobi_windows=[]), "n_orbits 必须大于 0"),
    (dict(jacobi_windows=[], family_type="lissajous"), "jacobi_windows 不能为空"),
    (dict(jacobi_windows=[[3.0, 3.1], [3.1]], family_type="nope"), "jacobi_windows 每项须为 [min, max]，当前长度 1"),
    (dict(jacobi_windows=[[3.0, 3.1, 3.2]]), "jacobi_windows 每项须为 [min, max]，当前长度 3"),
    (dict(jacobi_windows=[[3.2, 3.1]]), "jacobi_windows 每项须为有限数且 min < max，当前 [3.2, 3.1]"),
    (dict(jacobi_windows=[[3.0, 3.0]]), "jacobi_windows 每项须为有限数且 min < max，当前 [3, 3]"),
    (dict(jacobi_windows=[[NAN, 3.0]]), "jacobi_windows 每项须为有限数且 min < max，当前 [NaN, 3]"),
    (dict(family_type="lissajous"), "Lissajous 族是参数采样而非延拓 trace，不参与 Jacobi 能量窗口"),
    (dict(family_type="dro", min_amplitude_km=1.0, max_amplitude_km=2.0), "未知 orbit family dro"),
    (dict(family_type="halo", max_amplitude_km=None), "halo 缺少必需字段 max_amplitude_km"),
    (dict(family_type="spo", point=4, min_amplitude_km=1.0, max_amplitude_km=INF, match_tolerance_km=1.0), RANGE),
])
def test_window_refusals(args, message):
    call = dict(family_type="halo", **CONTEXT, point=2, n_orbits=3, jacobi_windows=WINDOW, max_amplitude_km=3844.0)
    with pytest.raises(ValueError) as info:
        generate_cr3bp_family_windows_py(**(call | args))
    assert str(info.value) == message


def test_spo_window_budget_does_not_wrap():
    # 2 windows × 2^63 members wraps to 0 in u64; saturated, the generator bounds itself.
    out = generate_cr3bp_family_windows_py("spo", **CONTEXT, point=4, n_orbits=2**63, jacobi_windows=[[2.9, 3.0],
                                                                                                      [3.0, 3.1]],
                                           min_amplitude_km=500.0, max_amplitude_km=2000.0, match_tolerance_km=50.0)
    assert len(out) == 2 and all(w["requested_members"] == 2**63 for w in out)


# ---- threads ----

def test_threads_equal_serial_runs(l4_short_run):
    state, period, _ = l4_short_run
    jobs = [
        lambda: pal_record(planar_full_period_pal_py(MU, state, period, 4, 0.01, "increase-x0")),
        lambda: pal_record(planar_full_period_pal_py(MU, state, period, 4, 0.02, "decrease-x0")),
        lambda: bits(generate_cr3bp_family_py("spo", **CONTEXT, point=5, n_orbits=3, min_amplitude_km=500.0,
                                              max_amplitude_km=10000.0, match_tolerance_km=50.0)),
        lambda: bits(generate_cr3bp_family_py("lpo", **CONTEXT, point=4, n_orbits=3, min_amplitude_km=500.0,
                                              max_amplitude_km=10000.0, match_tolerance_km=50.0)),
        lambda: bits(generate_cr3bp_family_py("dro", **CONTEXT, point=0, n_orbits=4, min_amplitude_km=60000.0,
                                              max_amplitude_km=100000.0)),
        lambda: bits(generate_cr3bp_family_windows_py("spo", **CONTEXT, point=4, n_orbits=2,
                                                      jacobi_windows=[[2.9, 3.0], [2.99, 3.1]],
                                                      min_amplitude_km=500.0, max_amplitude_km=10000.0,
                                                      match_tolerance_km=50.0)),
    ] * 2
    jobs = jobs[:8]
    serial = [job() for job in jobs]
    with ThreadPoolExecutor(max_workers=8) as pool:
        parallel = list(pool.map(lambda job: job(), jobs))
    assert parallel == serial
