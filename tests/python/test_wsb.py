"""The WSB grid search: every number of a candidate recomputed from the propagated samples, the
perilune against a scipy event, the filters at their limits, and the driver's edges."""
import math

import numpy as np
import pytest
from scipy.integrate import solve_ivp

from _integrators import WsbCandidate, propagate_bcr4bp_py, wsb_search_py
from conftest import run_python

MU = 0.012150585609624
L_STAR, T_STAR = 384400.0, 375190.0
SUN = dict(mu_sun=328900.5614, sun_distance=388.81114, sun_angular_rate=-0.9251959)
LEO = 6578.0 / L_STAR
# A near-side departure heading out towards the Moon. The TLI speed is taken from the distance to
# the barycentre, about 0.005 here, so a factor near 0.535 gives roughly the Earth escape speed.
DEPARTURE = [-MU + LEO, 0.0, 0.0, 1.0, 0.3, 0.0]
TARGET = [1.0 - MU + 0.01, 0.0, 0.0, 0.0, 0.5, 0.0]
FIELDS = ["departure_state", "perilune_state", "arrival_state", "sun_phase0", "departure_phase", "tof_sec",
          "perilune_alt_km", "perilune_time_dim", "h2_kepler", "dv_departure", "dv_arrival", "total_dv",
          "arrival_time_dim"]

BASE = dict(departure_state=DEPARTURE, target_state=TARGET, mu=MU, **SUN, sun_phase_min=0.4, sun_phase_max=2.0,
            n_sun_phase=1, departure_phase_min=-0.2, departure_phase_max=0.4, n_departure_phase=12,
            tof_min_sec=5 * 86400.0, tof_max_sec=5 * 86400.0, n_tof=1, perilune_alt_min=0.0,
            perilune_alt_max=50000.0, max_total_dv=12.0, h2_energy_threshold=1.0, tli_speed_factor=0.535,
            n_propagation_samples=300, rtol=1e-11, atol=1e-11, max_step=0.05, max_steps=200000,
            secondary_radius_km=1737.4, characteristic_length_km=L_STAR, characteristic_time_sec=T_STAR)
# Backward in time from beyond the Moon, back past it.
OUTBOUND = dict(departure_state=[1.0 - MU + 0.08, 0.02, 0.0, 1.0, 0.2, 0.0], tli_speed_factor=0.4,
                tof_min_sec=-3 * 86400.0, tof_max_sec=-3 * 86400.0, departure_phase_min=-0.06,
                departure_phase_max=0.06, n_departure_phase=6)


KEYWORDS = ("parallel", "n_workers", "progress_callback")


def search(**changes):
    args = dict(BASE, **changes)
    keywords = {k: args.pop(k) for k in KEYWORDS if k in args}
    return wsb_search_py(*args.values(), **keywords)


def as_tuple(candidate):
    return tuple(getattr(candidate, f) for f in FIELDS)


@pytest.fixture(scope="module")
def found():
    candidates, n_tolerated, n_in_band = search()
    assert len(candidates) >= 3 and n_in_band >= len(candidates)
    return candidates, n_tolerated, n_in_band


# ---- an independent replay of one arc ----

def sq(a):
    return a * a  # not a ** 2: pow need not round like the product


def rate(s):
    return ((s[0] - (1.0 - MU)) * s[3] + s[1] * s[4]) + s[2] * s[5]


def lerp(t_a, t_b, s_a, s_b, t):
    g = (t - t_a) / (t_b - t_a)
    return [a + g * (b - a) for a, b in zip(s_a, s_b)]


def replay(candidate, tof_sec, config=BASE):
    """The cell's evaluation of one launched arc, written out from its definition in Python floats."""
    m = config["n_propagation_samples"]
    tf = tof_sec / T_STAR
    grid = [0.0] + [(k * tf) / (m - 1) for k in range(1, m)]
    arc = propagate_bcr4bp_py(MU, *SUN.values(), candidate.sun_phase0, (0.0, tf), grid, candidate.departure_state,
                              config["rtol"], config["atol"], config["max_step"], config["max_steps"])
    t, s = arc["time"], arc["states"]
    rates = [rate(x) for x in s]
    k = next(k for k in range(m - 1) if rates[k] != 0.0 and not rates[k] * rates[k + 1] > 0.0)
    if rates[k + 1] == 0.0:
        t_peri, peri = t[k + 1], s[k + 1]
    else:
        lo, hi = min(t[k], t[k + 1]), max(t[k], t[k + 1])
        sign = rates[k] if t[k] < t[k + 1] else rates[k + 1]
        for _ in range(50):
            mid = (lo + hi) * 0.5
            r = rate(lerp(t[k], t[k + 1], s[k], s[k + 1], mid))
            if r == 0.0 or (hi - lo) * 0.5 < 1e-14:
                break
            if sign * r < 0.0:
                hi = mid
            else:
                lo, sign = mid, r
        t_peri, peri = mid, lerp(t[k], t[k + 1], s[k], s[k + 1], mid)
    x, y, z, vx, vy, vz = peri
    rho = math.sqrt((sq(x - (1.0 - MU)) + y * y) + z * z)
    alt = L_STAR * rho - config["secondary_radius_km"]
    h2 = 0.5 * ((sq(vx - y) + sq(vy + x - (1.0 - MU))) + vz * vz) - MU / rho
    radii = [math.sqrt((p[0] * p[0] + p[1] * p[1]) + p[2] * p[2]) for p in s]
    w = math.sqrt((sq(TARGET[0]) + sq(TARGET[1])) + sq(TARGET[2]))
    t_arr, arrival = tf, s[-1]
    for j in range(k + 1, m):
        r0, r1 = radii[j - 1], radii[j]
        if (r0 <= w <= r1) or (r0 >= w >= r1):
            f = (w - r0) / (r1 - r0) if abs(r1 - r0) > 1e-12 else 0.5
            t_arr = t[j - 1] + f * (t[j] - t[j - 1])
            arrival = lerp(t[j - 1], t[j], s[j - 1], s[j], t_arr)
            break
    dv = [a - b for a, b in zip(arrival[3:], TARGET[3:])]
    dv_arrival = math.sqrt((sq(dv[0]) + sq(dv[1])) + sq(dv[2]))
    return dict(perilune_state=peri, perilune_time_dim=t_peri, perilune_alt_km=alt, h2_kepler=h2,
                arrival_state=arrival, arrival_time_dim=t_arr, tof_sec=T_STAR * t_arr, dv_arrival=dv_arrival)


@pytest.mark.parametrize("setup", [{}, dict(OUTBOUND, perilune_alt_max=1e9, max_total_dv=1e9, h2_energy_threshold=1e9)],
                         ids=["forward", "backward"])
def test_candidates_replayed_from_their_samples(setup):
    config = dict(BASE, **setup)
    candidates, _, _ = search(**setup)
    assert len(candidates) >= 3
    departure = config["departure_state"]
    speed = config["tli_speed_factor"] * math.sqrt(
        2.0 * (1.0 - MU) / math.sqrt((sq(departure[0]) + sq(departure[1])) + sq(departure[2])))
    for c in candidates:
        assert isinstance(c, WsbCandidate)
        # The launch: the departure state rotated about the origin, its speed set to the TLI speed.
        cs, sn = math.cos(c.departure_phase), math.sin(c.departure_phase)
        x, y, z, vx, vy, vz = departure
        assert c.departure_state[:3] == [x * cs - y * sn, x * sn + y * cs, z]
        v_rot = np.array([vx * cs - vy * sn, vx * sn + vy * cs, vz])
        assert np.linalg.norm(c.departure_state[3:]) == pytest.approx(speed, rel=1e-15)
        assert np.cross(c.departure_state[3:], v_rot) == pytest.approx(np.zeros(3), abs=1e-13)
        assert c.dv_departure == pytest.approx(np.linalg.norm(np.array(c.departure_state[3:]) - v_rot), rel=1e-14)
        expected = replay(c, config["tof_min_sec"], config)
        for key, value in expected.items():
            assert getattr(c, key) == value, key
        assert c.total_dv == c.dv_departure + c.dv_arrival
        assert config["perilune_alt_min"] <= c.perilune_alt_km <= config["perilune_alt_max"]
    assert [c.total_dv for c in candidates] == sorted(c.total_dv for c in candidates)


def bcr4bp_rhs(sun_phase0):
    mu_sun, d, w = SUN["mu_sun"], SUN["sun_distance"], SUN["sun_angular_rate"]

    def f(t, s):
        x, y, z, vx, vy, vz = s
        r1 = math.sqrt((x + MU) ** 2 + y * y + z * z)
        r2 = math.sqrt((x - 1 + MU) ** 2 + y * y + z * z)
        th = sun_phase0 + w * t
        xs, ys = d * math.cos(th), d * math.sin(th)
        rs = math.sqrt((x - xs) ** 2 + (y - ys) ** 2 + z * z)
        ax = 2 * vy + x - (1 - MU) * (x + MU) / r1**3 - MU * (x - 1 + MU) / r2**3
        ay = -2 * vx + y - (1 - MU) * y / r1**3 - MU * y / r2**3
        az = -(1 - MU) * z / r1**3 - MU * z / r2**3
        ax += -mu_sun * (x - xs) / rs**3 - mu_sun * xs / d**3
        ay += -mu_sun * (y - ys) / rs**3 - mu_sun * ys / d**3
        az += -mu_sun * z / rs**3
        return [vx, vy, vz, ax, ay, az]
    return f


def first_extremum(candidate, tf):
    """The first root of the Moon-relative radial rate by a scipy event on a dense integration."""
    event = lambda t, s: rate(s)  # noqa: E731
    event.terminal = True
    sol = solve_ivp(bcr4bp_rhs(candidate.sun_phase0), (0.0, tf), candidate.departure_state, method="DOP853",
                    rtol=1e-12, atol=1e-14, events=event)
    return sol.t_events[0][0]


@pytest.mark.parametrize("setup", [dict(n_departure_phase=6), OUTBOUND], ids=["forward", "backward"])
def test_perilune_against_a_scipy_event(setup):
    """Linear interpolation of the samples puts the root within C·h² of the true one, in backward
    time too (bisecting there from the wrong end stops at a sample, up to h away)."""
    candidates, _, _ = search(**setup, perilune_alt_max=1e9, max_total_dv=1e9, h2_energy_threshold=1e9)
    assert len(candidates) >= 3
    tf = dict(BASE, **setup)["tof_min_sec"] / T_STAR
    h = abs(tf) / (BASE["n_propagation_samples"] - 1)
    for c in candidates:
        assert (c.perilune_time_dim > 0) == (tf > 0)
        error = abs(c.perilune_time_dim - first_extremum(c, tf))
        assert error < 2.0 * h * h, (c.departure_phase, error / h)


def test_filter_limits_at_their_found_values(found):
    """Altitude limits are inclusive, the energy limit exclusive, the velocity budget inclusive."""
    c = found[0][0]
    one = dict(sun_phase_min=c.sun_phase0, n_sun_phase=1, departure_phase_min=c.departure_phase,
               n_departure_phase=1)

    def kept(**limits):
        candidates, _, n_in_band = search(**one, **limits)
        assert [as_tuple(x) for x in candidates] in ([], [as_tuple(c)])
        return bool(candidates), n_in_band

    assert kept() == (True, 1)
    assert kept(perilune_alt_min=c.perilune_alt_km) == (True, 1)
    assert kept(perilune_alt_max=c.perilune_alt_km) == (True, 1)
    assert kept(perilune_alt_min=math.nextafter(c.perilune_alt_km, math.inf)) == (False, 0)
    assert kept(perilune_alt_max=math.nextafter(c.perilune_alt_km, -math.inf)) == (False, 0)
    # Rejected on energy or velocity, the arc still counts as in band.
    assert kept(h2_energy_threshold=c.h2_kepler) == (False, 1)
    assert kept(h2_energy_threshold=math.nextafter(c.h2_kepler, math.inf)) == (True, 1)
    # The budget converts as max_total_dv·T*/L*: find the km/s value that lands exactly on total_dv.
    budget = c.total_dv * L_STAR / T_STAR
    while budget * T_STAR / L_STAR > c.total_dv:
        budget = math.nextafter(budget, -math.inf)
    while budget * T_STAR / L_STAR < c.total_dv:
        budget = math.nextafter(budget, math.inf)
    assert budget * T_STAR / L_STAR == c.total_dv
    assert kept(max_total_dv=budget) == (True, 1)
    assert kept(max_total_dv=math.nextafter(budget, -math.inf)) == (False, 1)


def test_without_the_sun_every_sun_phase_finds_the_same():
    single, n_tolerated, n_in_band = search(mu_sun=0.0)
    phases = [0.4 + (i * (2.0 - 0.4)) / 3 for i in range(3)]
    candidates, n_tol3, n_band3 = search(mu_sun=0.0, n_sun_phase=3)
    assert (n_tol3, n_band3) == (3 * n_tolerated, 3 * n_in_band)
    assert len(candidates) == 3 * len(single)
    # Equal total_dv keeps cell order, Sun phase outermost: each candidate appears once per phase.
    for i, c in enumerate(single):
        group = candidates[3 * i:3 * i + 3]
        assert [x.sun_phase0 for x in group] == phases
        for x in group:
            assert as_tuple(x)[:3] + as_tuple(x)[4:] == as_tuple(c)[:3] + as_tuple(c)[4:]


def test_serial_equals_parallel_and_progress_adds_up(monkeypatch):
    grid = dict(n_sun_phase=3, n_tof=2, tof_max_sec=6 * 86400.0, n_departure_phase=4)
    runs = []
    for keywords in [dict(parallel=False, n_workers=4), dict(parallel=True), dict(parallel=True, n_workers=0),
                     dict(parallel=True, n_workers=3)]:
        ticks = []
        candidates, n_tolerated, n_in_band = search(**grid, **keywords, progress_callback=ticks.append)
        assert sum(ticks) == 6 and all(t > 0 for t in ticks)
        runs.append(([as_tuple(c) for c in candidates], n_tolerated, n_in_band))
    for value in ["0", "00", "false"]:
        monkeypatch.setenv("ORVIK_WSB_PARALLEL", value)
        candidates, n_tolerated, n_in_band = search(**grid)
        runs.append(([as_tuple(c) for c in candidates], n_tolerated, n_in_band))
    assert runs[0][0] and all(run == runs[0] for run in runs)


def test_progress_callback_failures_are_ignored():
    def broken(delta):
        raise RuntimeError("callback failed")
    expected = search(n_departure_phase=2)
    for callback in (broken, 5):
        result = search(n_departure_phase=2, progress_callback=callback)
        assert [as_tuple(c) for c in result[0]] == [as_tuple(c) for c in expected[0]]


@pytest.mark.parametrize("changes, expected", [
    (dict(n_propagation_samples=1), ([], 0, 0)),                       # no interval in a single sample
    (dict(departure_state=[-MU + LEO, 0, 0, 0, 0, 0]), ([], 0, 0)),     # no velocity: every phase skipped
    (dict(max_steps=1), ([], 12, 0)),                                 # every arc fails, tolerated
    (dict(max_step=-1.0), ([], 12, 0)),                               # refused by the propagator, tolerated
    (dict(n_sun_phase=2, n_tof=3, max_steps=1), ([], 72, 0)),
    (dict(n_departure_phase=1000, n_propagation_samples=10_000, max_steps=1), ([], 1000, 0)),  # the size limit itself
], ids=["one-sample", "zero-velocity", "step-budget", "negative-max-step", "grid-of-failures", "at-the-limit"])
def test_structural_edges(changes, expected):
    ticks = []
    assert search(**changes, progress_callback=ticks.append) == expected
    assert sum(ticks) == changes.get("n_sun_phase", 1) * changes.get("n_tof", 1)


def test_grids_leave_out_the_maxima():
    candidates, _, _ = search(n_departure_phase=1, perilune_alt_max=1e9, max_total_dv=1e9, h2_energy_threshold=1e9,
                              departure_phase_min=0.1, departure_phase_max=99.0, sun_phase_max=99.0)
    assert [(c.departure_phase, c.sun_phase0) for c in candidates] == [(0.1, 0.4)]
    candidates, _, _ = search(n_departure_phase=2, perilune_alt_max=1e9, max_total_dv=1e9, h2_energy_threshold=1e9,
                              departure_phase_min=0.0, departure_phase_max=0.2)
    assert sorted(c.departure_phase for c in candidates) == [0.0, 0.1]


def test_infinite_filter_bounds_mean_no_bound():
    open_filters = dict(n_departure_phase=2, perilune_alt_min=-math.inf, departure_phase_min=0.0,
                        departure_phase_max=0.2)
    wide = search(perilune_alt_max=1e9, max_total_dv=1e9, h2_energy_threshold=1e9, **open_filters)
    unbounded = search(perilune_alt_max=math.inf, max_total_dv=math.inf, h2_energy_threshold=math.inf,
                       **open_filters)
    assert len(wide[0]) == 2
    assert [as_tuple(c) for c in unbounded[0]] == [as_tuple(c) for c in wide[0]] and unbounded[1:] == wide[1:]


@pytest.mark.parametrize("unused", [math.nan, math.inf, -math.inf])
def test_a_count_of_one_leaves_the_upper_end_unused(unused):
    one = dict(n_departure_phase=1, departure_phase_min=0.1, perilune_alt_max=1e9, max_total_dv=1e9,
               h2_energy_threshold=1e9)
    finite = search(**one)
    assert len(finite[0]) == 1
    for upper in ({"sun_phase_max": unused}, {"departure_phase_max": unused}, {"tof_max_sec": unused},
                  {"sun_phase_max": unused, "departure_phase_max": unused, "tof_max_sec": unused}):
        result = search(**one, **upper)
        assert [as_tuple(c) for c in result[0]] == [as_tuple(c) for c in finite[0]] and result[1:] == finite[1:]


LIMIT = 10_000_000


@pytest.mark.parametrize("changes, message", [
    (dict(departure_state=DEPARTURE[:5], n_tof=0), "departure_state 与 target_state 必须都是长度 6 的状态"),
    (dict(target_state=TARGET + [0.0]), "departure_state 与 target_state 必须都是长度 6 的状态"),
    (dict(n_sun_phase=0), "WSB 网格计数必须全部大于 0"),
    (dict(n_departure_phase=0), "WSB 网格计数必须全部大于 0"),
    (dict(n_propagation_samples=0, n_sun_phase=2**64 - 1), "WSB 网格计数必须全部大于 0"),
    # The guard counts every sample of every arc: Sun phases × times of flight × departure phases ×
    # samples per arc (12 departure phases of 300 samples in BASE).
    (dict(n_departure_phase=1000, n_propagation_samples=10_001),
     f"WSB grid too large: 10001000 samples, limit {LIMIT}"),
    (dict(n_propagation_samples=LIMIT + 1), f"WSB grid too large: {12 * (LIMIT + 1)} samples, limit {LIMIT}"),
    (dict(n_sun_phase=10_000, n_tof=1001), f"WSB grid too large: {10_010_000 * 12 * 300} samples, limit {LIMIT}"),
    (dict(n_sun_phase=2**64 - 1, n_tof=2), f"WSB grid too large: {2**64 - 1} samples, limit {LIMIT}"),
    # Each would pass every filter (NaN altitude and Δv) or fail every arc as tolerated (an empty success).
    (dict(characteristic_length_km=math.nan), "characteristic_length_km 必须为有限值"),
    (dict(target_state=TARGET[:5] + [math.nan]), "target_state 必须为有限值"),
    (dict(departure_state=[math.inf] + DEPARTURE[1:]), "departure_state 必须为有限值"),
    (dict(mu=math.nan), "mu 必须为有限值"),
    (dict(rtol=math.nan), "rtol 必须为有限值"),
    (dict(tof_max_sec=math.inf, n_tof=2), "tof_max_sec 必须为有限值"),
    (dict(sun_phase_max=math.nan, n_sun_phase=2), "sun_phase_max 必须为有限值"),
    (dict(departure_phase_max=-math.inf), "departure_phase_max 必须为有限值"),
    (dict(sun_phase_min=-math.inf), "sun_phase_min 必须为有限值"),
    (dict(max_total_dv=math.nan), "max_total_dv 不能为 NaN"),
    (dict(perilune_alt_min=math.nan), "perilune_alt_min 不能为 NaN"),
])
def test_bad_arguments(changes, message):
    with pytest.raises(ValueError) as info:
        search(**changes)
    assert str(info.value) == message


def test_a_huge_departure_grid_is_refused_before_it_runs():
    # One cell of 2^31 departure phases would run for about 40 hours with the interpreter lock
    # released; a fresh interpreter keeps a hang from taking the test run with it.
    args = list(dict(BASE, n_departure_phase=2**31).values())
    done = run_python(f"import _integrators as m\ntry:\n    m.wsb_search_py(*{args!r})\n"
                      f"except ValueError as e:\n    print(e)\n", timeout=60)
    assert done.stdout.strip() == f"WSB grid too large: {300 * 2**31} samples, limit {LIMIT}"

