"""Porkchop grids from Python: a 1000 × 1000 grid of caller-given states end to end, serial and
parallel, and one CR3BP orbit endpoint against scipy's DOP853 on the same output times. Run by
bench/transfer/run_lambert_porkchop.sh (under taskset, which sets the pool's size)."""
import argparse
import math
import os
import time

import numpy as np
from scipy.integrate import solve_ivp

from _integrators import porkchop_grid_py, porkchop_grid_states_py, propagate_cr3bp_py

MU = 0.012150585609624
LYAPUNOV = ([0.8234, 0.0, 0.0, 0.0, 0.1262316940396041, 0.0], 2.7429120843288004)


def best(repeats, f):
    times, out = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        out = f()
        times.append(time.perf_counter() - start)
    return min(times), out


def grid(n):
    rng = np.random.default_rng(3)

    def states(count):
        d = rng.normal(size=(count, 3))
        r = d / np.linalg.norm(d, axis=1)[:, None] * rng.uniform(0.5, 2.0, size=(count, 1))
        return np.hstack([r, rng.uniform(-0.5, 0.5, size=(count, 3))]).ravel().tolist()

    dep, arr, tof = states(n), states(n * n), rng.uniform(0.5, 5.0, size=n).tolist()
    print(f"## porkchop_grid_states_py, {n} x {n} cells, mu_central = 1, {len(os.sched_getaffinity(0))} CPUs")
    print("| mode | end to end [s] |")
    print("|---|---|")
    t_par, par = best(5, lambda: porkchop_grid_states_py(dep, arr, tof, 1.0, False, 0, parallel=True))
    t_ser, ser = best(3, lambda: porkchop_grid_states_py(dep, arr, tof, 1.0, False, 0, parallel=False))
    t_conv, _ = best(3, lambda: [float(x) for x in arr])
    same = all(a == b or (math.isnan(a) and math.isnan(b)) for a, b in zip(par[0] + par[1], ser[0] + ser[1]))
    print(f"| parallel | {t_par:.3f} |")
    print(f"| serial | {t_ser:.3f} |")
    print(f"| (reading the {len(arr)} arrival floats alone, a Python loop) | {t_conv:.3f} |")
    print(f"identical: {'yes' if same else 'NO'}")


def endpoint(rtol):
    state, period = LYAPUNOV
    t = 0.9 * period
    k = math.ceil(t / 0.01)
    t_eval = [i * (t / k) for i in range(k)] + [t]

    def ours():
        # No time of flight: the grid computes the departure endpoint and nothing else.
        return porkchop_grid_py([t], [], "orbit", state, 0.0, period, "state", state, 0.0, 0.0, MU, rtol, rtol, 0.5,
                                1.0, False, 0)

    def f(_, s):
        x, y, z, vx, vy, vz = s
        r1 = math.sqrt((x + MU) ** 2 + y * y + z * z)
        r2 = math.sqrt((x - 1 + MU) ** 2 + y * y + z * z)
        return [vx, vy, vz, 2 * vy + x - (1 - MU) * (x + MU) / r1**3 - MU * (x - 1 + MU) / r2**3,
                -2 * vx + y - (1 - MU) * y / r1**3 - MU * y / r2**3, -(1 - MU) * z / r1**3 - MU * z / r2**3]

    def scipy_run():
        return solve_ivp(f, (0.0, t), state, method="DOP853", t_eval=t_eval, rtol=rtol, atol=rtol).y[:, -1]

    # The endpoint itself, through the same propagation the grid runs, for its accuracy.
    mine = propagate_cr3bp_py(MU, (0.0, t), t_eval, state, rtol, rtol, 0.5)["states"][-1]
    truth = solve_ivp(f, (0.0, t), state, method="DOP853", rtol=2.5e-14, atol=2.5e-14).y[:, -1]
    t_ours, _ = best(5, ours)
    t_scipy, peer = best(3, scipy_run)
    err_ours = np.max(np.abs(np.array(mine) - truth))
    err_scipy = np.max(np.abs(peer - truth))
    print(f"| {rtol:.0e} | {k + 1} | {t_ours * 1e3:.2f} | {err_ours:.1e} | {t_scipy * 1e3:.1f} | {err_scipy:.1e} |"
          f" {t_scipy / t_ours:.0f} |")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=1000)
    args = parser.parse_args()
    grid(args.n)
    print()
    print("## One orbit endpoint: L1 Lyapunov orbit over 0.9 of its period, output every 0.01 at most")
    print("| rtol | output times | porkchop_grid_py [ms] | its error | DOP853 [ms] | DOP853 error | DOP853 / ours |")
    print("|---|---|---|---|---|---|---|")
    for rtol in (1e-8, 1e-10, 1e-12):
        endpoint(rtol)


if __name__ == "__main__":
    main()
