"""nsga2_sort_py at n = 10^4 against pymoo (NonDominatedSorting + calc_crowding_distance per front)
and pygmo (fast_non_dominated_sorting + crowding_distance per front), and the native ranking
alone against moocore's pareto_rank. Every contestant ranks the same population; the ranks are
checked equal before timing. Times are the best of --runs calls, in ms."""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import _integrators as m


def best_ms(call, runs):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        call()
        times.append(time.perf_counter() - t0)
    return 1e3 * min(times)


def pymoo_sort(F):
    from pymoo.operators.survival.rank_and_crowding.metrics import calc_crowding_distance
    from pymoo.util.nds.non_dominated_sorting import NonDominatedSorting
    fronts, rank = NonDominatedSorting().do(F, return_rank=True)
    crowd = np.empty(len(F))
    for front in fronts:
        crowd[front] = calc_crowding_distance(F[front])
    return rank, crowd


def pygmo_sort(F):
    import pygmo
    fronts, _, _, rank = pygmo.fast_non_dominated_sorting(F)
    crowd = np.empty(len(F))
    for front in fronts:
        crowd[front] = pygmo.crowding_distance(F[front]) if len(front) > 2 else np.inf
    return rank, crowd


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--native", help="ranking_native binary (times the native ranking alone)")
    parser.add_argument("--n", type=int, default=10_000)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--no-pygmo", action="store_true")
    args = parser.parse_args()
    from moocore import pareto_rank
    try:
        import pygmo  # noqa: F401
        have_pygmo = not args.no_pygmo
    except ImportError:
        have_pygmo = False

    rng = np.random.default_rng(2024)
    cases = []
    for kind in ("uniform", "integer 0..19"):
        for n_obj in (2, 3, 5):
            F = rng.random((args.n, n_obj)) if kind == "uniform" else rng.integers(0, 20, (args.n, n_obj)).astype(float)
            cases.append((kind, n_obj, F))

    native_ms = {}
    if args.native:
        with tempfile.TemporaryDirectory() as tmp:
            paths = []
            for k, (_, n_obj, F) in enumerate(cases):
                path = os.path.join(tmp, f"pop{k}.bin")
                with open(path, "wb") as out:
                    out.write(np.array([len(F), n_obj], dtype=np.uint64).tobytes())
                    out.write(np.ascontiguousarray(F).tobytes())
                paths.append(path)
            lines = subprocess.run([args.native, *paths], check=True, capture_output=True, text=True).stdout.split("\n")
            for k, line in enumerate(lines[:len(cases)]):
                native_ms[k] = float(line.split()[0])

    print(f"n = {args.n}, best of {args.runs}; python {sys.version.split()[0]}, numpy {np.__version__}")
    header = ("objectives", "m", "fronts", "nsga2_sort_py", "pymoo", "pymoo / ours", "pygmo", "pygmo / ours",
              "native ranking", "moocore ranking", "moocore / native")
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for k, (kind, n_obj, F) in enumerate(cases):
        fit, viol = F.tolist(), [0.0] * len(F)
        rank, crowd = m.nsga2_sort_py(fit, viol)
        ref_rank, ref_crowd = pymoo_sort(F)
        assert rank == ref_rank.tolist() == pareto_rank(F).tolist()
        ours = best_ms(lambda: m.nsga2_sort_py(fit, viol), args.runs)  # from lists: conversions included
        pymoo = best_ms(lambda: pymoo_sort(F), args.runs)
        row = [kind, n_obj, max(rank) + 1, f"{ours:.2f}", f"{pymoo:.2f}", f"{pymoo / ours:.1f}"]
        if have_pygmo:
            assert pygmo_sort(F)[0].tolist() == rank
            pygmo_ms = best_ms(lambda: pygmo_sort(F), max(1, args.runs // 3))
            row += [f"{pygmo_ms:.0f}", f"{pygmo_ms / ours:.0f}"]
        else:
            row += ["-", "-"]
        moocore = best_ms(lambda: pareto_rank(F), args.runs)
        if k in native_ms:
            row += [f"{native_ms[k]:.2f}", f"{moocore:.2f}", f"{moocore / native_ms[k]:.1f}"]
        else:
            row += ["-", f"{moocore:.2f}", "-"]
        print("| " + " | ".join(str(x) for x in row) + " |", flush=True)


if __name__ == "__main__":
    main()
