"""Manifold arcs: 64 unstable-manifold arcs of an Earth-Moon L1 planar Lyapunov orbit, 1001
samples each (t_span 3, sample_dt 0.003).

1. Batch overhead: manifold_propagate_py (serial) against the same 64 propagations made one by one
   with propagate_cr3bp_py on the same grid. Goal: at most 1.2 times.
2. Against scipy: solve_ivp(method="DOP853", t_eval=grid) on a numpy right-hand side, tolerances
   swept for both; the error is the largest final-position error over the 64 arcs against the
   quadruple-precision reference of bench/restricted/quad_reference.cpp (Boost.Odeint RKF78 at
   tolerance 1e-22); runs of equal error are paired by log-log interpolation of scipy's sweep.
   Our loop cuts a step at every sample (1000 per arc), scipy interpolates between its own steps.
3. Thread scaling: parallel=True with n_workers 1, 2, 4, 8, each bit-identical to the serial run.
   Goal: efficiency T1 / (n·Tn) of at least 85 % at 8 threads.

Run from the repository root: bench/transfer/run.sh manifold
"""
import argparse
import math
import os
import subprocess
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from scipy.integrate import solve_ivp  # noqa: E402

from _integrators import manifold_propagate_py, manifold_seeds_py, propagate_cr3bp_py  # noqa: E402

MU = 0.012150585609624
# Corrected with tests/python/cr3bp_correction_reference.py from x0 = 0.8234, vy = 0.1263.
ORBIT = [0.8234, 0.0, 0.0, 0.0, 0.12623169403958637, 0.0]
PERIOD = 2.74291208432854
T_SPAN, SAMPLE_DT, N_ARCS = 3.0, 0.003, 64


def best_of(repeat, *runs):
    """The best time of each run over `repeat` rounds, the runs interleaved within a round so that
    a change of machine load weighs on all of them alike; with the last outputs."""
    best, outs = [math.inf] * len(runs), [None] * len(runs)
    for _ in range(repeat):
        for i, run in enumerate(runs):
            start = time.perf_counter()
            outs[i] = run()
            best[i] = min(best[i], time.perf_counter() - start)
    return (best[0], outs[0]) if len(runs) == 1 else (best, outs)


def quad_end_positions(reference, seeds):
    ends = []
    for s in seeds:
        line = subprocess.run([reference, "0", repr(MU), repr(T_SPAN), *map(repr, s), "1e-22"], check=True,
                              capture_output=True, text=True).stdout.split()
        ends.append(np.array([float(v) for v in line[2:5]]))
    return ends


def rhs(t, s):
    x, y, z, vx, vy, vz = s
    dx1, dx2 = x + MU, x - 1.0 + MU
    r1 = math.sqrt(dx1 * dx1 + y * y + z * z)
    r2 = math.sqrt(dx2 * dx2 + y * y + z * z)
    k1, k2 = (1.0 - MU) / (r1 * r1 * r1), MU / (r2 * r2 * r2)
    return np.array([vx, vy, vz, x + 2.0 * vy - k1 * dx1 - k2 * dx2, y - 2.0 * vx - (k1 + k2) * y, -(k1 + k2) * z])


def scipy_arcs(seeds, grid, tol):
    return [solve_ivp(rhs, (0.0, T_SPAN), s, method="DOP853", t_eval=grid, rtol=tol, atol=tol).y.T for s in seeds]


def final_error(arcs, reference):
    return max(np.linalg.norm(np.asarray(a)[-1, :3] - r) for a, r in zip(arcs, reference))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--reference", required=True, help="the quad_reference program")
    args = parser.parse_args()

    seeds = manifold_seeds_py(MU, ORBIT, PERIOD, "unstable", 1.0, 1e-6, N_ARCS, 1e-13, 1e-13)["seeds"]
    flat = [c for s in seeds for c in s]
    run = lambda tol, **kw: manifold_propagate_py(MU, flat, "unstable", T_SPAN, SAMPLE_DT, tol, tol, **kw)  # noqa: E731
    grid = run(1e-12)["arcs"][0]["times"]
    print(f"{N_ARCS} arcs of {len(grid)} samples over t = {T_SPAN}")

    # 1. The batch against the propagations one by one.
    tol = 1e-12
    (batch, one_by_one), (result, alone) = best_of(
        args.repeat, lambda: run(tol, parallel=False),
        lambda: [propagate_cr3bp_py(MU, (0.0, T_SPAN), grid, s, tol, tol) for s in seeds])
    assert [a["states"] for a in result["arcs"]] == [a["states"] for a in alone]
    print(f"\nbatch (serial) {batch * 1e3:.2f} ms, one by one {one_by_one * 1e3:.2f} ms: "
          f"ratio {batch / one_by_one:.3f} (goal <= 1.2), {batch / N_ARCS * 1e3:.3f} ms per arc")

    # 2. Against scipy at matched final error.
    reference = quad_end_positions(args.reference, seeds)
    ours_rows, scipy_rows = [], []
    for tol in [1e-8, 1e-9, 1e-10, 1e-11, 1e-12]:
        t, r = best_of(args.repeat, lambda: run(tol))
        ours_rows.append((tol, final_error([a["states"] for a in r["arcs"]], reference), t))
    for tol in [1e-7, 1e-8, 1e-9, 1e-10, 1e-11, 1e-12, 1e-13, 3e-14]:
        t, r = best_of(2, lambda: scipy_arcs(seeds, grid, tol))
        scipy_rows.append((tol, final_error(r, reference), t))
    print("\nsweeps (tol, max final position error, time for 64 arcs [ms]):")
    for name, rows in (("ours", ours_rows), ("DOP853", scipy_rows)):
        for tol, err, t in rows:
            print(f"  {name:7s} {tol:.0e}  {err:.2e}  {t * 1e3:9.2f}")
    log_err = np.log([e for _, e, _ in scipy_rows])
    log_t = np.log([t for _, _, t in scipy_rows])
    order = np.argsort(log_err)
    matched = [(tol, err, t) for tol, err, t in ours_rows if log_err.min() <= math.log(err) <= log_err.max()]
    if matched:
        print("\nat matched final error:")
        print("| final error | rtol (ours) | ours [ms / arc] | DOP853 [ms / arc] (interpolated) | DOP853 / ours |")
        print("|---|---|---|---|---|")
    for tol, err, t in matched:
        peer = math.exp(np.interp(math.log(err), log_err[order], log_t[order]))
        print(f"| {err:.2e} | {tol:.0e} | {t / N_ARCS * 1e3:.3f} | {peer / N_ARCS * 1e3:.2f} | {peer / t:.1f} |")
    # Cut at every sample, our steps are short enough that every rtol ends below scipy's best error:
    # then scipy's most accurate runs stand against our slowest run.
    slowest = max(t for _, _, t in ours_rows)
    best_ours = max(e for _, e, _ in ours_rows)
    if best_ours < min(e for _, e, _ in scipy_rows):
        print(f"\nours: at most {best_ours:.2e} at any rtol, at most {slowest / N_ARCS * 1e3:.3f} ms per arc; "
              "scipy's most accurate runs against that:")
        for tol, err, t in scipy_rows[-3:]:
            print(f"  DOP853 rtol {tol:.0e}: {err:.2e}, {t / N_ARCS * 1e3:.2f} ms per arc, {t / slowest:.1f} times ours")

    # 3. Thread scaling.
    serial_time, serial = best_of(args.repeat, lambda: run(1e-12, parallel=False))
    print("\n| threads | time [ms] | speed-up | efficiency | bit-identical |")
    print("|---|---|---|---|---|")
    base = None
    for n in (1, 2, 4, 8):
        t, r = best_of(args.repeat, lambda: run(1e-12, parallel=True, n_workers=n))
        base = base or t
        print(f"| {n} | {t * 1e3:.2f} | {base / t:.2f} | {base / (n * t) * 100:.0f} % | {r == serial} |")
    print(f"(serial: {serial_time * 1e3:.2f} ms; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores)")


if __name__ == "__main__":
    main()
