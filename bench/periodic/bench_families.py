"""Family generation against the scipy walks of the tests doing the same work, in one run.

Ours: generate_cr3bp_family_py at its defaults (rtol = atol = 1e-12, member corrections on the
fixed 1000-point grid). The peer: the walks of tests/python/cr3bp_correction_reference.py, the
same member sequence (accumulated z0, vz0 and x0 steps, the same seeds and Newton iterations)
with numpy equations and STM under scipy's DOP853 at rtol = atol = 1e-13 on its own steps.
Ours is the best of --repeat runs, the peer's of --peer-repeat; the member counts of the two must
agree, and the last members are compared.

Run from the repository root: bench/periodic/run.sh
"""
import argparse
import math
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "python"))

import numpy as np  # noqa: E402

from _integrators import generate_cr3bp_family_py  # noqa: E402
from cr3bp_correction_reference import axial_walk, halo_member, halo_walk, nrho_l2_walk  # noqa: E402

MU = 0.012150585350562453  # DE421 Earth-Moon
L, R = 384400.0, 1737.4

CASES = [
    # name, our request, the peer's walk; each walk gives (initial states, periods)
    ("halo L2 to 38,440 km (100)", ("halo", dict(point=2, n_orbits=100, max_amplitude_km=38440.0)),
     lambda: halo_walk(MU, L, 2, 38440.0, 100)),
    ("halo L1 to 38,440 km (85 + the fold)", ("halo", dict(point=1, n_orbits=100, max_amplitude_km=38440.0)),
     lambda: halo_walk_to_fold(1, 85)),
    ("axial L2 (100)", ("axial", dict(point=2, n_orbits=100, max_amplitude_km=1e9)),
     lambda: axial_walk(MU, L, 2, 1e9, 100)),
    ("NRHO L2 south, cap 30,000 km (23)",
     ("nrho", dict(point=2, north_south=2, n_orbits=23, perilune_height_max_km=30000.0)),
     lambda: nrho_l2_walk(MU, L, R, -1.0, 30000.0, 23)),
]


def halo_walk_to_fold(point, members):
    """The L1 walk's members, then the failing correction past the fold (it raises in scipy)."""
    walk = halo_walk(MU, L, point, 0.001 * members * L, members)
    try:
        halo_member(MU, 0.001 * (members + 1), point, walk[-1])
    except RuntimeError:
        pass
    return walk


def best_of(repeat, run):
    best, out = math.inf, None
    for _ in range(repeat):
        t = time.perf_counter()
        out = run()
        best = min(best, time.perf_counter() - t)
    return best, out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--peer-repeat", type=int, default=1)
    args = parser.parse_args()

    print("| family | members | ours | per member | scipy | per member | scipy/ours | max |Δx0| last member |")
    print("|---|---|---|---|---|---|---|---|")
    for name, (family_type, request), peer in CASES:
        ours_t, ours = best_of(args.repeat, lambda: generate_cr3bp_family_py(family_type, MU, L, R, **request))
        peer_t, theirs = best_of(args.peer_repeat, peer)
        n = ours["generated_members"]
        assert n == len(theirs), (n, len(theirs))
        diff = float(np.max(np.abs(np.array(ours["members"][-1]["states"][0]) - np.array(theirs[-1][0]))))
        print(f"| {name} | {n} | {ours_t:.3f} s | {ours_t / n * 1e3:.1f} ms | {peer_t:.1f} s | "
              f"{peer_t / n * 1e3:.0f} ms | {peer_t / ours_t:.0f}× | {diff:.1e} |")


if __name__ == "__main__":
    main()
