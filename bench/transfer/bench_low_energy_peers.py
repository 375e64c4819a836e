"""The low-energy patch of 2000 × 2000 random states through Python, against numpy vectorised.

numpy: broadcast differences, the same norm and cost expressions, then a stable argsort (the
search and sort of the module's function). The module's call is timed whole, and with the
native search and sort of bench_low_energy subtracted the rest is the creation of the four million
result objects. Run from the repository root: bench/transfer/run.sh.
"""
import os
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from _integrators import low_energy_patch_py  # noqa: E402


def numpy_patch(a, b, weight_r, weight_v):
    d = a[:, None, :] - b[None, :, :]
    delta_r = np.sqrt(d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1] + d[..., 2] * d[..., 2]).ravel()
    delta_v = np.sqrt(d[..., 3] * d[..., 3] + d[..., 4] * d[..., 4] + d[..., 5] * d[..., 5]).ravel()
    cost = weight_r * delta_r + weight_v * delta_v
    order = np.argsort(cost, kind="stable")
    return order, delta_r, delta_v, cost


def best_s(f, repeat):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        result = f()
        best = min(best, time.perf_counter() - t)
        del result
    return best


def main():
    rng = np.random.default_rng(2026)
    a, b = rng.normal(size=(2000, 6)), rng.normal(size=(2000, 6))
    flat_a, flat_b = a.ravel().tolist(), b.ravel().tolist()
    order = numpy_patch(a, b, 1.0, 0.5)[0]
    got = low_energy_patch_py(flat_a, flat_b, 1.0, 0.5)
    same = [c.i_a * 2000 + c.i_b for c in got[:1000]] == order[:1000].tolist()
    del got
    print(f"first 1000 candidates in numpy's order: {same}")
    peer = best_s(lambda: numpy_patch(a, b, 1.0, 0.5), 5)
    print(f"numpy vectorised search and stable argsort   {peer * 1e3:8.1f} ms")
    for parallel in (False, True):
        t = best_s(lambda: low_energy_patch_py(flat_a, flat_b, 1.0, 0.5, parallel=parallel), 3)
        print(f"low_energy_patch_py, parallel={parallel!s:5}        {t * 1e3:8.1f} ms (objects included)")


if __name__ == "__main__":
    main()
