"""Differential correction against an independent numpy/scipy corrector, in one run.

Ours: differential_correction_cr3bp_py (rtol 1e-13, the loop's unscaled error test) at
sample_count 2 (natural steps: the grid is [0, T]) and 1000 (the grid cuts every step). The peer:
tests/python/cr3bp_correction_reference.py, the same Newton iteration with numpy equations and
STM under scipy's DOP853 at rtol = atol = 1e-13 on its own steps, numpy solves. Each row is the
best of --repeat runs of the whole correction (or of one iteration), from the same guess.

Run from the repository root: bench/periodic/run.sh
"""
import argparse
import math
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "python"))

from _integrators import differential_correction_cr3bp_py, propagate_cr3bp_stm_py  # noqa: E402
from cr3bp_correction_reference import correct  # noqa: E402

EARTH_MOON = 0.012150585609624
ARENSTORF_MU = 0.012277471
ARENSTORF_VY = -2.00158510637908252240537862224
ARENSTORF_T = 17.0652165601579625588917206249

CASES = {
    # name: (mu, guess, time guess, constraints, free variables, recover_halo_time, tolerance)
    "Arenstorf half period": (ARENSTORF_MU, [0.994, 0.0, 0.0, 0.0, ARENSTORF_VY + 1e-7, 0.0],
                              ARENSTORF_T / 2 - 1e-7, [1, 3], [4, 6], False, 1e-12),
    "L2 halo z0 = 0.1": (EARTH_MOON, [1.16, 0.0, 0.1, 0.0, -0.15, 0.0], 1.6, [1, 3, 5], [0, 4, 6], True, 1e-11),
}


def best_of(repeat, run):
    best, out = math.inf, None
    for _ in range(repeat):
        t = time.perf_counter()
        out = run()
        best = min(best, time.perf_counter() - t)
    return best, out


def ours(case, sample_count, max_iterations=50):
    mu, guess, t, cons, free, recover, tol = case
    return differential_correction_cr3bp_py(mu, guess, t, cons, [0.0] * len(cons), free, False, recover,
                                            max_iterations, tol, 0.0, 1e3, 1e-13, 1e-13, None, sample_count)


def peer(case, max_iterations=50):
    mu, guess, t, cons, free, recover, tol = case
    return correct(mu, guess, t, cons, [0.0] * len(cons), free, recover_halo_time=recover,
                   max_iterations=max_iterations, tolerance=tol)


def steps(case, period, n):
    mu, guess = case[0], case[1]
    h = period / (n - 1)
    grid = [i * h for i in range(n - 1)] + [period]
    return propagate_cr3bp_stm_py(mu, (0.0, period), grid, guess, 1e-13, 1e-13)["n_steps"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--peer-repeat", type=int, default=2)
    args = parser.parse_args()

    print("| correction | ours n=2 | ours n=1000 | scipy | scipy/ours n=2 | scipy/ours n=1000 | iterations "
          "(ours, scipy) | max |Δx0| |")
    print("|---|---|---|---|---|---|---|---|")
    for name, case in CASES.items():
        t2, r2 = best_of(args.repeat, lambda: ours(case, 2))
        t1000, r1000 = best_of(args.repeat, lambda: ours(case, 1000))
        tp, (x0, half, k) = best_of(args.peer_repeat, lambda: peer(case))
        assert r2["status"] == r1000["status"] == "converged"
        diff = max(max(abs(a - b) for a, b in zip(r["solution_state"], x0)) for r in (r2, r1000))
        print(f"| {name} | {t2 * 1e3:.2f} ms | {t1000 * 1e3:.2f} ms | {tp * 1e3:.0f} ms | {tp / t2:.0f}× | "
              f"{tp / t1000:.0f}× | {r2['iterations']}/{r1000['iterations']}, {k} | {diff:.1e} |")

    print()
    print("One iteration (propagation with STM, Jacobian, solve) from the guess:")
    print("| orbit | ours n=2 | ours n=1000 | scipy | scipy/ours n=2 | scipy/ours n=1000 | our steps n=2, n=1000 |")
    print("|---|---|---|---|---|---|---|")
    for name, case in CASES.items():
        t2, _ = best_of(args.repeat, lambda: ours(case, 2, 1))
        t1000, _ = best_of(args.repeat, lambda: ours(case, 1000, 1))
        tp, _ = best_of(args.peer_repeat, lambda: _one_peer_iteration(case))
        print(f"| {name} | {t2 * 1e3:.2f} ms | {t1000 * 1e3:.2f} ms | {tp * 1e3:.0f} ms | {tp / t2:.0f}× | "
              f"{tp / t1000:.0f}× | {steps(case, case[2], 2)}, {steps(case, case[2], 1000)} |")


def _one_peer_iteration(case):
    try:
        return peer(case, max_iterations=1)
    except RuntimeError:  # one iteration does not converge; the work is done
        return None


if __name__ == "__main__":
    main()
