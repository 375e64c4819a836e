"""heyoka (Taylor method, LLVM-compiled) on the propagations of bench_peers.py, beside ours, at
matched final error against the same quadruple-precision reference.

heyoka is a benchmark peer only: run this with an environment that has it and numpy, the module
on PYTHONPATH, and the reference program of run_peers.sh:

    PYTHONPATH=build/test <venv>/bin/python bench/restricted/heyoka_peer.py \
        --reference build/bench-restricted/quad_reference

Compile time (building the integrator object) is reported apart from the propagation time.
"""

import argparse
import math
import time

import heyoka as hy
import numpy as np

import _integrators
from bench_peers import CASES, TOLS, errors, reference


def field(mu):
    x, y, z, vx, vy, vz = hy.make_vars("x", "y", "z", "vx", "vy", "vz")
    r1 = hy.sqrt((x + mu) ** 2 + y**2 + z**2)
    r2 = hy.sqrt((x - (1.0 - mu)) ** 2 + y**2 + z**2)
    k1, k2 = (1.0 - mu) / r1**3, mu / r2**3
    return [(x, vx), (y, vy), (z, vz), (vx, x + 2.0 * vy - k1 * (x + mu) - k2 * (x - (1.0 - mu))),
            (vy, y - 2.0 * vx - k1 * y - k2 * y), (vz, -k1 * z - k2 * z)]


def best_time(run, repeats=5, budget=0.2):
    best, spent, n = math.inf, 0.0, 0
    while n < repeats or spent < budget:
        t0 = time.perf_counter()
        out = run()
        dt = time.perf_counter() - t0
        best, spent, n = min(best, dt), spent + dt, n + 1
    return best, out


def heyoka_sweep(stm, mu, period, y0):
    rows = []
    for tol in TOLS:
        t0 = time.perf_counter()
        sys = hy.var_ode_sys(field(mu), hy.var_args.vars, order=1) if stm else field(mu)
        ta = hy.taylor_adaptive(sys, list(y0), tol=tol)
        compile_s = time.perf_counter() - t0
        start = np.array(ta.state)

        def run():
            ta.time = 0.0
            ta.state[:] = start
            ta.propagate_until(period)
            s = np.array(ta.state)
            if stm:
                # heyoka orders the first-order sensitivities variable by variable: entry 6 + 6·i + j
                # is d x_i / d x0_j, the module's layout.
                return np.concatenate([s[:6], s[6:42]])
            return s[:6]

        seconds, end = best_time(run)
        rows.append((tol, end, seconds, compile_s))
    return rows


def ours_sweep(stm, mu, period, y0):
    propagate = _integrators.propagate_cr3bp_stm_py if stm else _integrators.propagate_cr3bp_py
    rows = []
    for tol in TOLS:
        seconds, out = best_time(lambda: propagate(mu, (0.0, period), [period], list(y0), tol, tol))
        end = list(out["states"][-1]) + (list(out["stm"][-1]) if stm else [])
        rows.append((tol, end, seconds))
    return rows


def at_error(rows, err):
    """Time interpolated in log-log at final error `err` from (error, time) rows."""
    pts = sorted((e, t) for e, t in rows if e > 0 and math.isfinite(e))
    for (e0, t0), (e1, t1) in zip(pts, pts[1:]):
        if e0 <= err <= e1:
            w = (math.log(err) - math.log(e0)) / (math.log(e1) - math.log(e0)) if e1 > e0 else 0.0
            return math.exp(math.log(t0) + w * (math.log(t1) - math.log(t0)))
    return math.nan


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--reference", required=True)
    args = parser.parse_args()
    print(f"heyoka {hy.__version__}")
    for name, stm, mu, period, y0 in CASES:
        ref, _ = reference(args.reference, stm, mu, period, y0)
        ours = [(tol, errors(end, ref, stm)[0], s) for tol, end, s in ours_sweep(stm, mu, period, y0)]
        theirs = [(tol, errors(end, ref, stm)[0], s, c) for tol, end, s, c in heyoka_sweep(stm, mu, period, y0)]
        print(f"\n## {name}\n\n| tol | ours: error, µs | heyoka: error, µs (compile ms) |\n|---|---|---|")
        for (tol, e, s), (_, he, hs, hc) in zip(ours, theirs):
            print(f"| {tol:.1e} | {e:.2e}, {s * 1e6:.1f} | {he:.2e}, {hs * 1e6:.1f} ({hc * 1e3:.0f}) |")
        print("\n| our rtol | final error | ours [µs] | heyoka at that error [µs] | heyoka / ours |\n|---|---|---|---|---|")
        for tol, e, s in ours:
            h = at_error([(he, hs) for _, he, hs, _ in theirs], e)
            print(f"| {tol:.1e} | {e:.2e} | {s * 1e6:.1f} | {h * 1e6:.1f} | {h / s:.2f} |")


if __name__ == "__main__":
    main()
