"""Transfer geometry kernels against numpy brute force with the same expression, bit for bit."""
import math

import numpy as np
import pytest

from _integrators import (check_collision_py, compute_distance_series_py, compute_min_distance_py,
                          detect_intersection_py, detect_local_minimum_py)

INF = math.inf
NAN = math.nan


def brute_series(traj, orbit):
    """Nearest orbit sample per trajectory row: √((dx² + dy²) + dz²), first index on ties, NaN never wins."""
    t = np.asarray(traj, dtype=float).reshape(-1, 6)[:, :3]
    o = np.asarray(orbit, dtype=float).reshape(-1, 6)[:, :3]
    if len(o) == 0:
        return [INF] * len(t), [0] * len(t)
    dx, dy, dz = (t[:, None, a] - o[None, :, a] for a in range(3))
    with np.errstate(over="ignore", invalid="ignore"):
        d = np.sqrt((dx * dx + dy * dy) + dz * dz)
    d = np.where(np.isnan(d), INF, d)
    idx = np.argmin(d, axis=1)  # first occurrence; an all-+inf row gives 0
    return d[np.arange(len(t)), idx].tolist(), idx.tolist()


def flat(rows):
    return [float(v) for row in rows for v in row]


def positions(points):
    """States at the given positions with arbitrary velocities (they enter no distance)."""
    return flat([[x, y, z, 0.1 * k, -0.2, 0.3] for k, (x, y, z) in enumerate(points)])


def ring(n, radius=0.8, z=0.0):
    th = 2 * np.pi * np.arange(n) / n
    return flat(np.column_stack([radius * np.cos(th), radius * np.sin(th), np.full(n, z), -np.sin(th), np.cos(th),
                                 np.zeros(n)]))


RNG = np.random.default_rng(7)
CASES = {
    "random": (flat(RNG.normal(size=(200, 6))), flat(RNG.normal(size=(300, 6)))),
    # Integer lattices: many samples at exactly the same distance, the lowest index must win.
    "lattice ties": (flat(np.column_stack([RNG.integers(-3, 4, size=(150, 3)), np.zeros((150, 3))])),
                     flat(np.column_stack([RNG.integers(-3, 4, size=(400, 3)), np.zeros((400, 3))]))),
    "spiral past a ring": (flat(np.column_stack([(0.5 + 0.4 * np.linspace(0, 1, 500)) * np.cos(np.linspace(0, 9, 500)),
                                                 (0.5 + 0.4 * np.linspace(0, 1, 500)) * np.sin(np.linspace(0, 9, 500)),
                                                 0.01 * np.ones(500), np.zeros((500, 3))])),
                           ring(3600)),
    "duplicate orbit samples": (positions([(0, 0, 0), (1, 1, 0)]), positions([(1, 0, 0), (0, 1, 0), (1, 0, 0)])),
    "NaN and infinite rows": (positions([(NAN, 0, 0), (0, NAN, 0), (INF, 0, 0), (0.2, 0, 0)]),
                              positions([(NAN, 0, 0), (0, 0, INF), (1, 0, 0), (0.5, 0, 0)])),
    "all orbit samples NaN": (positions([(0, 0, 0)]), positions([(NAN, 0, 0), (0, NAN, 0)])),
    "empty orbit": (positions([(0, 0, 0), (1, 2, 3)]), []),
    "empty trajectory": ([], positions([(0, 0, 0)])),
    "huge coordinates": (positions([(1e200, 0, 0), (0, 0, 0)]), positions([(-1e200, 0, 0), (3e-200, 0, 0)])),
}


@pytest.mark.parametrize("name", CASES)
def test_distance_series_equals_brute_force(name):
    traj, orbit = CASES[name]
    d, idx = compute_distance_series_py(traj, orbit)
    ref_d, ref_idx = brute_series(traj, orbit)
    assert d == ref_d and idx == ref_idx
    assert not any(math.isnan(v) for v in d)


@pytest.mark.parametrize("name", [n for n in CASES if n != "empty trajectory"])
def test_min_distance_and_intersection_follow_the_series(name):
    traj, orbit = CASES[name]
    ref_d, ref_idx = brute_series(traj, orbit)
    step = int(np.argmin(ref_d))  # first step on ties
    expected = (ref_d[step], step, ref_idx[step])
    assert compute_min_distance_py(traj, orbit) == expected
    row = traj[6 * step:6 * step + 6]
    assert detect_intersection_py(traj, orbit, math.nextafter(ref_d[step], INF)) == (
        ref_d[step] < INF, row if ref_d[step] < INF else None, step if ref_d[step] < INF else -1)
    # The test is strict: a threshold equal to the minimum finds nothing, and so does NaN.
    for threshold in (ref_d[step], NAN):
        assert detect_intersection_py(traj, orbit, threshold) == (False, None, -1)


def test_intersection_point_is_the_whole_state():
    traj = flat([[0, 0, 0, 1, 2, 3], [0.9, 0, 0, 4, 5, 6], [2, 0, 0, 7, 8, 9]])
    assert detect_intersection_py(traj, positions([(1, 0, 0)]), 0.5) == (True, [0.9, 0, 0, 4, 5, 6], 1)


def test_empty_orbit_gives_infinity_and_never_intersects():
    traj = positions([(0, 0, 0), (1, 1, 1)])
    assert compute_min_distance_py(traj, []) == (INF, 0, 0)
    assert detect_intersection_py(traj, [], INF) == (False, None, -1)


def along_x(distances):
    """A trajectory whose distance series to one orbit sample at the origin is `distances`."""
    return positions([(d, 0, 0) for d in distances]), positions([(0, 0, 0)])


@pytest.mark.parametrize("series, expected", [
    ([3, 1, 1, 3], (False, INF, -1)),        # a plateau is no minimum
    ([3, 1, 2, 0.5, 4], (True, 0.5, 3)),     # the smallest of two
    ([3, 1, 2, 1, 4], (True, 1.0, 1)),       # the first of equal ones
    ([2, 1], (False, INF, -1)),
    ([1, 2, 3], (False, INF, -1)),           # endpoints are never minima
    ([5, 1, 5, NAN, 0.5, 4], (True, 0.5, 4)),  # a NaN position is +inf in the series
    ([], (False, INF, -1)),
])
def test_local_minimum(series, expected):
    assert detect_local_minimum_py(*along_x(series)) == expected


MU = 0.0121505856
MOON_X = 1.0 - MU


def states_at(xs):
    return positions([(x, 0.0, 0.0) for x in xs])


@pytest.mark.parametrize("xs, radii, expected", [
    # Moon entered at sample 2, Earth at sample 40: the Earth wins.
    ([0.5, 0.7, MOON_X] + [0.5] * 37 + [-MU], (0.01, 0.01), (True, "earth", 40)),
    ([0.5, MOON_X + 0.001, MOON_X], (0.01, 0.01), (True, "moon", 1)),
    # Exactly at the radius is outside (the distance is exactly 0.25 here).
    ([0.25 - MU], (0.25, 0.01), (False, None, -1)),
    ([0.2499 - MU], (0.25, 0.01), (True, "earth", 0)),
    ([-MU, MOON_X], (NAN, NAN), (False, None, -1)),
    ([NAN, 0.5], (0.1, 0.1), (False, None, -1)),
    ([], (0.1, 0.1), (False, None, -1)),
])
def test_collision(xs, radii, expected):
    assert check_collision_py(states_at(xs), MU, *radii) == expected


@pytest.mark.parametrize("call, message", [
    (lambda: check_collision_py([0.0] * 7, MU, 0.1, 0.1), "traj_states 展平长度必须是 6 的倍数，得到 7"),
    (lambda: compute_distance_series_py([0.0] * 6, [0.0] * 13), "orbit_states 展平长度必须是 6 的倍数，得到 13"),
    (lambda: compute_min_distance_py([0.0] * 5, [0.0] * 13), "traj_states 展平长度必须是 6 的倍数，得到 5"),
    (lambda: detect_intersection_py([0.0] * 6, [0.0] * 1, 1.0), "orbit_states 展平长度必须是 6 的倍数，得到 1"),
    (lambda: detect_local_minimum_py([0.0] * 12, [0.0] * 8), "orbit_states 展平长度必须是 6 的倍数，得到 8"),
    # The closest approach of an empty trajectory is undefined; checked after both lengths.
    (lambda: compute_min_distance_py([], [0.0] * 6), "traj_states must hold at least one state"),
    (lambda: detect_intersection_py([], [], 1.0), "traj_states must hold at least one state"),
])
def test_refused_inputs(call, message):
    with pytest.raises(ValueError) as caught:
        call()
    assert str(caught.value) == message


def test_empty_trajectory_where_it_is_valid():
    assert compute_distance_series_py([], positions([(0, 0, 0)])) == ([], [])
    assert detect_local_minimum_py([], []) == (False, INF, -1)
