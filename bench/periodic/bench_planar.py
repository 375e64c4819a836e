"""The DRO family and the L5 short-period family against scipy, in one run.

DRO [10,000, 200,000] km: generate_cr3bp_family_py at its defaults against the x0 walk of
tests/python/cr3bp_correction_reference.py doing the same work (the same seed, the same x0 steps
and halvings, the same Newton iterations and 4000-sample amplitudes) with numpy equations and STM
under scipy's DOP853 at rtol = atol = 1e-13 on its own steps. Members with the same x0 are
compared.

"spo" L5 [2,000, 60,000] km with 100 members runs a 200-orbit planar continuation; the continuation
is also run alone from the linear seed through the test probe, with and without the memo of the
last propagation, counting propagations.

Run from the repository root: bench/periodic/run.sh (the module's test build, for the probe).
"""
import argparse
import math
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "python"))

import numpy as np  # noqa: E402

from _integrators import generate_cr3bp_family_py  # noqa: E402
from cr3bp_correction_reference import dro_walk  # noqa: E402

MU = 0.012150585350562453  # DE421 Earth-Moon
L, R = 384400.0, 1737.4


def best_of(repeat, run):
    best, out = math.inf, None
    for _ in range(repeat):
        t = time.perf_counter()
        out = run()
        best = min(best, time.perf_counter() - t)
    return best, out


def load_probe():
    import importlib.machinery
    import importlib.util

    import _integrators
    loader = importlib.machinery.ExtensionFileLoader("_integrators_probe", _integrators.__file__)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("_integrators_probe", loader))
    loader.exec_module(module)
    return module


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--peer-repeat", type=int, default=1)
    args = parser.parse_args()

    dro = dict(point=0, n_orbits=200, min_amplitude_km=10000.0, max_amplitude_km=200000.0)
    ours_t, ours = best_of(args.repeat, lambda: generate_cr3bp_family_py("dro", MU, L, R, **dro))
    peer_t, theirs = best_of(args.peer_repeat, lambda: dro_walk(MU, L, 10000.0, 200000.0, 200))
    n, n_peer = ours["generated_members"], len(theirs)
    # Near the Moon scipy's corrector can settle on the trivial T → 0 solution where ours does not
    # (the walks then part); members are compared where both walks hold the same x0.
    peer_by_x0 = {round(float(t[0][0]), 12): t for t in theirs}
    pairs = [(m, peer_by_x0[round(m["states"][0][0], 12)]) for m in ours["members"]
             if round(m["states"][0][0], 12) in peer_by_x0 and peer_by_x0[round(m["states"][0][0], 12)][1] > 0.1]
    dx = max(float(np.max(np.abs(np.array(m["states"][0]) - t[0]))) for m, t in pairs)
    da = max(abs(m["amplitude_km"] - t[2]) for m, t in pairs)
    print("| family | members (ours, scipy) | ours | per member | scipy | per member | scipy/ours | compared | "
          "max |Δstate| | max |Δamplitude| |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    print(f"| DRO [10,000, 200,000] km | {n}, {n_peer} | {ours_t:.3f} s | {ours_t / n * 1e3:.1f} ms | {peer_t:.1f} s | "
          f"{peer_t / n_peer * 1e3:.0f} ms | {peer_t / ours_t:.0f}× | {len(pairs)} | {dx:.1e} | {da:.1e} km |")
    print(f"scipy members with period < 0.1: {sum(t[1] < 0.1 for t in theirs)}; "
          f"ours: {sum(m['period'] < 0.1 for m in ours['members'])}")

    spo = dict(point=5, n_orbits=100, min_amplitude_km=2000.0, max_amplitude_km=60000.0, match_tolerance_km=50.0)
    spo_t, family = best_of(args.repeat, lambda: generate_cr3bp_family_py("spo", MU, L, R, **spo))
    m = family["generated_members"]
    print(f"| spo L5 [2,000, 60,000] km (200-orbit continuation) | {m} | {spo_t:.3f} s | "
          f"{spo_t / max(m, 1) * 1e3:.1f} ms | | | | | |")
    print(f"\nspo status: {family['status']} ({family['message']})")

    probe = load_probe()
    state, period = probe.triangular_linear_seed(MU, L, 5, True, 1000.0)
    print("\n| 200-orbit planar continuation, L5 short-period seed | time | propagations | steps |")
    print("|---|---|---|---|")
    for memo in (True, False):
        t, (count, steps) = best_of(args.repeat, lambda: probe.planar_pal_propagations(
            MU, list(state), period, 200, 0.01, "increase-x0", memo))
        print(f"| memo {'on' if memo else 'off'} | {t:.3f} s | {count} | {steps} |")


if __name__ == "__main__":
    main()
