"""One transfer point's nearest-sample search against numpy brute force and scipy's cKDTree.

The case of bench_case.hpp (2001 trajectory samples, 3600 arrival samples), rebuilt through the
module: the trajectory is the one the transfer grid search returns for that point. Times are the
best of several runs, one thread. Run from the repository root: bench/transfer/run.sh.
"""
import math
import os
import timeit

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from scipy.spatial import cKDTree  # noqa: E402

from _integrators import compute_distance_series_py, transfer_grid_search_serial_py  # noqa: E402

MU = 0.012150585609624


def earth_departure(angle, r0=0.0172):
    vc = math.sqrt((1 - MU) / r0)
    x, y = -MU + r0 * math.cos(angle), r0 * math.sin(angle)
    return [x, y, 0.0, -vc * math.sin(angle) + y, vc * math.cos(angle) - x, 0.0]


def lunar_orbit(n, r=0.01):
    vc = math.sqrt(MU / r)
    out = []
    for k in range(n):
        th = 2 * math.pi * k / n
        x, y = 1 - MU + r * math.cos(th), r * math.sin(th)
        out += [x, y, 0.0, -vc * math.sin(th) + y, vc * math.cos(th) - x, 0.0]
    return out


def best_ms(f, number=1, repeat=7):
    return min(timeit.repeat(f, number=number, repeat=repeat)) / number * 1e3


def main():
    departure = earth_departure(2 * math.pi * 16 / 72)
    arrival = lunar_orbit(3600)
    config = [MU, 5.0, 5.0 / 2000, 1e-3, 5e-3, 0.0166, 0.0045, 1e-12, 1e-12, 0.05]

    def whole_point():
        return transfer_grid_search_serial_py(departure, [0.0], [1.404], arrival, *config)[0]

    accepted = [MU, 5.0, 5.0 / 2000, 1e-3, math.inf, 0.0166, 0.0045, 1e-12, 1e-12, 0.05]
    traj = transfer_grid_search_serial_py(departure, [0.0], [1.404], arrival, *accepted)[0].transfer_trajectory
    t = np.asarray(traj).reshape(-1, 6)[:, :3]
    o = np.asarray(arrival).reshape(-1, 6)[:, :3]

    def brute():
        dx, dy, dz = (t[:, None, a] - o[None, :, a] for a in range(3))
        d = np.sqrt((dx * dx + dy * dy) + dz * dz)
        idx = d.argmin(axis=1)
        return d[np.arange(len(t)), idx], idx

    def kdtree():
        return cKDTree(o).query(t)

    ours_d, ours_idx = compute_distance_series_py(traj, arrival)
    brute_d, brute_idx = brute()
    tree_d, tree_idx = kdtree()
    print(f"samples {len(t)}, arrival samples {len(o)}")
    print(f"numpy brute force equal bit for bit: {ours_d == brute_d.tolist() and ours_idx == brute_idx.tolist()}")
    print(f"cKDTree: same index on {np.mean(tree_idx == np.asarray(ours_idx)) * 100:.2f} % of rows, "
          f"largest distance difference {np.max(np.abs(tree_d - np.asarray(ours_d))):.1e}")
    print(f"numpy brute force                 {best_ms(brute, repeat=5):8.3f} ms")
    print(f"cKDTree build and query           {best_ms(kdtree, number=20):8.3f} ms")
    series = best_ms(lambda: compute_distance_series_py(traj, arrival), number=20)
    print(f"compute_distance_series_py        {series:8.3f} ms"
          "   (with the conversion of both lists)")
    print(f"whole point from Python           {best_ms(whole_point, number=10):8.3f} ms")


if __name__ == "__main__":
    main()
