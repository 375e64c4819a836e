"""Transfer point evaluation and the transfer grid search, against a Hohmann transfer and scipy."""
import math

import numpy as np
import pytest
from scipy.integrate import solve_ivp

from _integrators import transfer_grid_search_py, transfer_grid_search_serial_py

INF, NAN = math.inf, math.nan

ATTRIBUTES = [
    "status", "cause", "message", "departure_state", "departure_time", "alpha", "transfer_trajectory",
    "transfer_times", "transfer_time", "min_distance", "min_distance_idx", "min_distance_orbit_idx", "dv_departure",
    "dv_insertion", "intersection_found", "intersection_point", "intersection_idx", "first_intersection_idx",
    "first_intersection_time", "first_min_distance_idx", "first_min_distance_time", "local_minimum_found",
    "local_minimum_distance", "local_minimum_idx", "collision_found", "collision_body", "collision_idx",
]

# With mu = 0 the rotating frame carries plain two-body motion about the origin (angular rate 1).
R1, R2 = 0.5, 0.8
A = (R1 + R2) / 2
V_C1, V_C2 = math.sqrt(1 / R1), math.sqrt(1 / R2)
V_P, V_A = math.sqrt(2 / R1 - 1 / A), math.sqrt(2 / R2 - 1 / A)
DV1, DV2 = V_P - V_C1, V_C2 - V_A
T_HOHMANN = math.pi * math.sqrt(A**3)
# Scaling the rotating-frame velocity V_C1 − R1 to V_P − R1 gives the perigee speed.
ALPHA = (V_P - R1) / (V_C1 - R1)
N_ARRIVAL = 3600


def circle_state(radius, angle):
    """A prograde circular orbit about the origin, in the rotating frame."""
    speed = math.sqrt(1 / radius) - radius
    c, s = math.cos(angle), math.sin(angle)
    return [radius * c, radius * s, 0.0, -speed * s, speed * c, 0.0]


ARRIVAL = [v for k in range(N_ARRIVAL) for v in circle_state(R2, 2 * math.pi * k / N_ARRIVAL)]
DEPARTURE = circle_state(R1, 0.0)
CONFIG = dict(mu=0.0, max_transfer_time=T_HOHMANN, integration_dt=T_HOHMANN / 2000, intersection_threshold=1e-3,
              min_distance_threshold=1e-2, collision_earth_radius=0.1, collision_moon_radius=0.01, rtol=1e-12,
              atol=1e-12, max_step=1.0)


def point(dep=DEPARTURE, alpha=ALPHA, arrival=ARRIVAL, **changes):
    config = {**CONFIG, **changes}
    results = transfer_grid_search_serial_py(dep, [0.0] * (len(dep) // 6), [alpha], arrival, *config.values())
    assert len(results) == len(dep) // 6
    return results[0]


def values(result):
    """All attributes by repr: equal texts mean equal bits for floats."""
    return repr([getattr(result, name) for name in ATTRIBUTES])


def rotating_two_body(t, s):
    x, y, z, vx, vy, vz = s
    r3 = (x * x + y * y + z * z) ** 1.5
    return [vx, vy, vz, 2 * vy + x - x / r3, -2 * vx + y - y / r3, -z / r3]


def distances(traj, orbit):
    t = np.asarray(traj).reshape(-1, 6)[:, :3]
    o = np.asarray(orbit).reshape(-1, 6)[:, :3]
    dx, dy, dz = (t[:, None, a] - o[None, :, a] for a in range(3))
    d = np.sqrt((dx * dx + dy * dy) + dz * dz)
    return d.min(axis=1), d.argmin(axis=1)


def first_within(d, threshold):
    hits = np.flatnonzero(d <= threshold)
    return int(hits[0]) if len(hits) else None


def local_minimum(d):
    best, idx = INF, -1
    for k in range(1, len(d) - 1):
        if d[k - 1] > d[k] and best > d[k] and d[k + 1] > d[k]:
            best, idx = d[k], k
    return (idx >= 0, best, idx)


def test_hohmann_transfer():
    r = point()
    assert (r.status, r.cause, r.message) == ("converged", "none", "找到可行转移候选")
    assert abs(r.dv_departure - DV1) <= 1e-15
    m = int(T_HOHMANN / CONFIG["integration_dt"]) + 1
    assert r.transfer_times == [(i * T_HOHMANN) / (m - 1) for i in range(m)]
    assert r.transfer_time == T_HOHMANN and r.departure_state == DEPARTURE and r.alpha == ALPHA
    # The nearest sample of the arrival circle is at most half a spacing away.
    assert abs(r.dv_insertion - DV2) < 1e-3
    assert r.min_distance < 1e-3 and r.intersection_found and r.collision_found is False

    y0 = DEPARTURE[:3] + [ALPHA * v for v in DEPARTURE[3:]]
    reference = solve_ivp(rotating_two_body, (0, T_HOHMANN), y0, method="DOP853", t_eval=r.transfer_times,
                          rtol=1e-13, atol=1e-13).y.T
    assert np.max(np.abs(np.asarray(r.transfer_trajectory).reshape(-1, 6) - reference)) < 1e-9
    d_ref, orbit_ref = distances(reference, ARRIVAL)
    step = int(np.argmin(d_ref))
    assert (r.min_distance_idx, r.min_distance_orbit_idx) == (step, int(orbit_ref[step]))
    assert abs(r.min_distance - d_ref[step]) < 1e-9


def self_consistent(r, config):
    """Recomputes every graded quantity from the returned trajectory; all must be equal."""
    traj = np.asarray(r.transfer_trajectory).reshape(-1, 6)
    times = r.transfer_times
    d, orbit_idx = distances(traj, ARRIVAL)
    step = int(np.argmin(d))
    assert (r.min_distance, r.min_distance_idx, r.min_distance_orbit_idx) == (d[step], step, int(orbit_idx[step]))
    dv = traj[step, 3:] - np.asarray(ARRIVAL).reshape(-1, 6)[orbit_idx[step], 3:]
    assert r.dv_insertion == math.sqrt((dv[0] * dv[0] + dv[1] * dv[1]) + dv[2] * dv[2])
    assert r.intersection_found == (config["intersection_threshold"] > d[step])
    if r.intersection_found:
        assert (r.intersection_idx, r.intersection_point) == (step, traj[step].tolist())
    for name, threshold in (("intersection", "intersection_threshold"), ("min_distance", "min_distance_threshold")):
        k = first_within(d, config[threshold])
        assert getattr(r, f"first_{name}_idx") == k
        assert getattr(r, f"first_{name}_time") == (None if k is None else times[k])
    assert (r.local_minimum_found, r.local_minimum_distance, r.local_minimum_idx) == local_minimum(d)


@pytest.mark.parametrize("changes", [
    {},
    dict(intersection_threshold=0.0, min_distance_threshold=0.2),
    # Past the apogee the distance rises again: an interior local minimum.
    dict(max_transfer_time=1.3 * T_HOHMANN, integration_dt=T_HOHMANN / 500),
])
def test_converged_points_are_self_consistent(changes):
    r = point(**changes)
    assert r.status == "converged"
    self_consistent(r, {**CONFIG, **changes})
    if "max_transfer_time" in changes:
        assert r.local_minimum_found


def test_collision_outranks_intersection():
    r = point(collision_earth_radius=0.6)
    assert (r.status, r.cause, r.message) == ("collision", "body_collision", "发生天体碰撞")
    assert (r.collision_found, r.collision_body, r.collision_idx) == (True, "earth", 0)
    assert r.intersection_found and len(r.intersection_point) == 6
    assert r.transfer_trajectory is None and r.transfer_times is None and r.transfer_time == T_HOHMANN
    assert r.min_distance is not None and r.dv_insertion is not None


def test_closest_approach_exactly_at_the_thresholds():
    md = point().min_distance
    at = point(intersection_threshold=md, min_distance_threshold=md)
    assert (at.status, at.cause, at.message) == ("infeasible", "no_intersection", "未达到目标轨道")
    assert at.intersection_found is False and at.intersection_point is None and at.intersection_idx == -1
    assert at.first_intersection_idx is not None and at.first_min_distance_idx is not None
    # An infeasible point still carries its closest approach.
    assert (at.min_distance, at.transfer_time) == (md, T_HOHMANN) and at.dv_insertion is not None
    assert at.transfer_trajectory is None and at.transfer_times is None
    just_above = point(intersection_threshold=0.0, min_distance_threshold=math.nextafter(md, INF))
    assert just_above.status == "converged" and not just_above.intersection_found


def test_nan_thresholds_and_radii_fail_their_tests():
    r = point(intersection_threshold=NAN, min_distance_threshold=NAN, collision_earth_radius=NAN,
              collision_moon_radius=NAN)
    assert r.status == "infeasible" and not r.intersection_found and not r.collision_found
    assert r.first_intersection_idx is None and r.first_min_distance_time is None


def test_failed_propagation_record():
    r = point(max_step=0.0)
    assert (r.status, r.cause, r.message) == ("failed", "integration_failed", "转移轨迹积分失败")
    assert r.dv_departure == 1e10 and r.local_minimum_distance == INF
    assert (r.intersection_idx, r.local_minimum_idx, r.collision_idx) == (-1, -1, -1)
    assert not (r.intersection_found or r.local_minimum_found or r.collision_found)
    for name in ("transfer_trajectory", "transfer_times", "transfer_time", "min_distance", "min_distance_idx",
                 "min_distance_orbit_idx", "dv_insertion", "intersection_point", "first_intersection_idx",
                 "first_intersection_time", "first_min_distance_idx", "first_min_distance_time", "collision_body"):
        assert getattr(r, name) is None, name
    assert (r.departure_state, r.alpha) == (DEPARTURE, ALPHA)


def test_velocity_below_threshold_is_not_scaled():
    r = point(dep=[0.5, 0.0, 0.0, 0.0, 5e-11, 0.0], alpha=3.0, min_distance_threshold=INF, max_transfer_time=0.1)
    assert r.dv_departure == 0.0 and r.status == "converged"
    assert r.transfer_trajectory[4] == 5e-11


@pytest.mark.parametrize("t, dt, times", [
    (10.0, 3.0, [0.0, 10 / 3, 20 / 3, 10.0]),
    (1.0, 5.0, [0.0, 1.0]),
    (1.0, NAN, [0.0, 1.0]),
    (1.0, 0.0, [0.0, 1.0]),  # T / 0 saturates, and the count wraps to 0
    (1.0, -0.5, [0.0, 1.0]),
])
def test_output_grid(t, dt, times):
    assert point(max_transfer_time=t, integration_dt=dt, min_distance_threshold=INF).transfer_times == times


# ---- the grid search ----

DEPARTURES = DEPARTURE + circle_state(R1, math.pi / 2)
ALPHAS = [ALPHA, 1.0, 0.9]
GRID = (DEPARTURES, [0.0, 7.5], ALPHAS, ARRIVAL, *CONFIG.values())


def test_grid_order_and_modes_agree():
    serial = transfer_grid_search_serial_py(*GRID)
    assert [(r.departure_time, r.alpha) for r in serial] == [(t, a) for t in (0.0, 7.5) for a in ALPHAS]
    assert [r.departure_state for r in serial] == [DEPARTURES[:6]] * 3 + [DEPARTURES[6:]] * 3
    assert [r.status for r in serial] == ["converged", "infeasible", "infeasible"] * 2
    for run in (dict(parallel=True), dict(parallel=False), dict(parallel=True, n_workers=3),
                dict(parallel=True, n_workers=0)):
        assert [values(r) for r in transfer_grid_search_py(*GRID, **run)] == [values(r) for r in serial], run


@pytest.mark.parametrize("env", [None, "0", "1", ""])
def test_switch_from_the_environment(monkeypatch, env):
    if env is None:
        monkeypatch.delenv("ORVIK_SEARCH_PARALLEL", raising=False)
    else:
        monkeypatch.setenv("ORVIK_SEARCH_PARALLEL", env)
    expected = [values(r) for r in transfer_grid_search_serial_py(*GRID)]
    for run in (dict(), dict(parallel=True, n_workers=2), dict(parallel=False, n_workers=2)):
        assert [values(r) for r in transfer_grid_search_py(*GRID, **run)] == expected


@pytest.mark.parametrize("search", [
    lambda cb: transfer_grid_search_py(*GRID, parallel=True, progress_callback=cb),
    lambda cb: transfer_grid_search_py(*GRID, parallel=False, progress_callback=cb),
    lambda cb: transfer_grid_search_serial_py(*GRID, progress_callback=cb),
])
def test_progress_sums_to_the_departures(search):
    sums = []
    results = search(sums.append)
    assert sum(sums) == 2 and all(s > 0 for s in sums)

    def raising(n):
        raise RuntimeError("callback failed")
    assert [values(r) for r in search(raising)] == [values(r) for r in results]


def test_empty_grids_give_empty_lists_without_progress():
    calls = []
    assert transfer_grid_search_py(DEPARTURES, [0.0, 1.0], [], *GRID[3:], progress_callback=calls.append) == []
    assert transfer_grid_search_serial_py([], [], ALPHAS, *GRID[3:], progress_callback=calls.append) == []
    assert calls == []


@pytest.mark.parametrize("dep, times, arrival, message", [
    ([0.0] * 7, [0.0], ARRIVAL, "dep_states 展平长度必须是 6 的倍数，得到 7"),
    ([0.0] * 12, [0.0] * 3, ARRIVAL, "dep_times 长度 (3) 须等于 n_dep (2)"),
    (DEPARTURE, [0.0], ARRIVAL[:7], "arrival_states 展平长度必须是 6 的倍数，得到 7"),
    (DEPARTURE, [0.0], [], "arrival_states 不能为空"),
])
@pytest.mark.parametrize("function, options", [
    (transfer_grid_search_py, dict(parallel=True)),
    (transfer_grid_search_py, dict(parallel=False)),
    (transfer_grid_search_serial_py, dict()),
])
def test_driver_checks_are_panics_also_with_a_callback(dep, times, arrival, message, function, options):
    calls = []
    with pytest.raises(BaseException) as caught:
        function(dep, times, ALPHAS, arrival, *CONFIG.values(), progress_callback=calls.append, **options)
    assert type(caught.value).__name__ == "PanicException" and not isinstance(caught.value, Exception)
    assert caught.value.args == (message,)
    assert calls == []


def test_oversized_grids_are_refused():
    dt = 1e-12
    with pytest.raises(ValueError) as caught:
        transfer_grid_search_py(DEPARTURES, [0.0, 1.0], ALPHAS, ARRIVAL, 0.0, 1.0, dt, *list(CONFIG.values())[3:])
    assert str(caught.value) == f"transfer output grid too large: {int(1.0 / dt) + 1} samples per point, limit 10000000"
    with pytest.raises(ValueError) as caught:
        transfer_grid_search_serial_py(DEPARTURES * 2, [0.0] * 4, [1.0] * 2_500_001, *GRID[3:])
    assert str(caught.value) == "transfer grid too large: 10000004 points, limit 10000000"


def test_bad_n_workers():
    with pytest.raises(OverflowError):
        transfer_grid_search_py(*GRID, parallel=True, n_workers=-1)
