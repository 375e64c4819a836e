"""Lambert solves from Python against pykep and lamberthub, and the random agreement sweep against
pykep. Run by bench/transfer/run_lambert_porkchop.sh in the scratch environment that holds the peers.

pykep and lamberthub are timed in separate processes: with both imported, this environment's
interpreter intermittently aborts at exit ("corrupted double-linked list"), also without this
module loaded."""
import argparse
import importlib
import math
import subprocess
import sys
import time
import warnings

import numpy as np

from _integrators import lambert_batch_py, lambert_izzo_py

pk = None  # pykep, imported by main only


def best(repeats, f):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return min(times)


def positions(rng, n):
    d = rng.normal(size=(n, 3))
    return d / np.linalg.norm(d, axis=1)[:, None] * rng.uniform(0.5, 2.0, size=(n, 1))


def tofs_for(rng, n, revs):
    return rng.uniform(0.5, 10.0, size=n) + 2 * math.pi * 3.0 * revs


def cw_of(r0, rf, long_way):
    """pykep's clockwise flag for our direction flag: the short way turns about r0 × rf."""
    return long_way != (np.cross(r0, rf)[2] < 0)


def lamberthub_cost(label, calls):
    """Seconds per izzo2015 call on the problems of one set."""
    lamberthub = importlib.import_module("lamberthub")
    rng = np.random.default_rng(13)
    revs = [0] if label == "N = 0" else [1, 2, 3]
    problems = [(positions(rng, 1)[0], positions(rng, 1)[0], r) for r in revs for _ in range(calls // len(revs))]
    problems = [(r0, rf, tofs_for(rng, 1, r)[0], r, not cw_of(r0, rf, False)) for r0, rf, r in problems]

    def run():
        for r0, rf, tof, r, prograde in problems:
            try:
                lamberthub.izzo2015(1.0, r0, rf, tof, M=r, prograde=prograde, low_path=True)
            except ValueError:
                pass

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        run()  # compiles its numba kernels once
        return best(3, run) / len(problems)


def speeds(args):
    rng = np.random.default_rng(11)
    print("## Cost per solve (µs), random 3-D sets, mu = 1")
    print("| set | lambert_batch_py per entry | pykep lambert_problem per call | lamberthub izzo2015 per call |")
    print("|---|---|---|---|")
    for label, revs_list in (("N = 0", [0]), ("N = 1…3", [1, 2, 3])):
        batch_time = entries = 0
        problems = []
        for revs in revs_list:
            g = np.hstack([positions(rng, args.geometries), positions(rng, args.geometries)])
            t = tofs_for(rng, args.tofs // len(revs_list), revs)
            geometries, tof_list = g.tolist(), t.tolist()
            batch_time += best(5, lambda: lambert_batch_py(geometries, tof_list, 1.0, False, revs))
            entries += len(geometries) * len(tof_list)
            problems += [(geometries[i][:3], geometries[i][3:], tof_list[i % len(tof_list)], revs,
                          cw_of(geometries[i][:3], geometries[i][3:], False)) for i in range(len(geometries))]

        def run_pykep():
            for r0, rf, tof, revs, cw in problems:
                pk.lambert_problem(r0, rf, tof, 1.0, cw, revs)

        t_pk = best(3, run_pykep) / len(problems)
        t_hub = float(subprocess.run([sys.executable, __file__, "--lamberthub-only", label,
                                      "--lamberthub-calls", str(args.lamberthub_calls)],
                                     check=True, capture_output=True, text=True).stdout)
        print(f"| {label} | {batch_time / entries * 1e6:.3f} | {t_pk * 1e6:.3f} | {t_hub * 1e6:.1f} |")


def sweep(args):
    rng = np.random.default_rng(5)
    print()
    print("## Agreement with pykep lambert_problem (right branch 2N), random 3-D problems, mu = 1")
    print("| N | way | compared | bit-identical | worst relative difference | above 1e-13 |"
          " iteration counts differ | solved by one only |")
    print("|---|---|---|---|---|---|---|---|")
    for revs in range(4):
        for long_way in (False, True):
            r0s, rfs = positions(rng, args.sweep), positions(rng, args.sweep)
            tofs = tofs_for(rng, args.sweep, revs)
            worst, above, iters, lonely, compared, identical = 0.0, 0, 0, 0, 0, 0
            for r0, rf, tof in zip(r0s.tolist(), rfs.tolist(), tofs.tolist()):
                lp = pk.lambert_problem(r0, rf, tof, 1.0, cw_of(r0, rf, long_way), revs)
                theirs = len(lp.v0) > 2 * revs
                try:
                    ours = lambert_izzo_py(r0, rf, tof, 1.0, long_way, revs)
                except ValueError:
                    ours = None
                if (ours is None) != (not theirs):
                    lonely += 1
                if ours is None or not theirs:
                    continue
                w = np.array(list(lp.v0[2 * revs]) + list(lp.v1[2 * revs]))
                diff = np.max(np.abs(np.array(ours["v0"] + ours["vf"]) - w)) / np.max(np.abs(w))
                worst = max(worst, diff)
                identical += diff == 0.0
                above += diff > 1e-13
                iters += ours["n_iter"] != lp.iters[2 * revs]
                compared += 1
            print(f"| {revs} | {'long' if long_way else 'short'} | {compared} | {identical} | {worst:.1e} | {above} |"
                  f" {iters} | {lonely} |")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--geometries", type=int, default=1000)
    parser.add_argument("--tofs", type=int, default=99)
    parser.add_argument("--lamberthub-calls", type=int, default=2000)
    parser.add_argument("--sweep", type=int, default=20000)
    parser.add_argument("--lamberthub-only", metavar="SET")
    args = parser.parse_args()
    if args.lamberthub_only:
        print(lamberthub_cost(args.lamberthub_only, args.lamberthub_calls))
        return
    global pk
    pk = importlib.import_module("pykep")
    print(f"pykep {pk.__version__}; lamberthub " + subprocess.run(
        [sys.executable, "-c", "import lamberthub; print(lamberthub.__version__)"], check=True, capture_output=True,
        text=True).stdout.strip())
    speeds(args)
    sweep(args)


if __name__ == "__main__":
    main()
