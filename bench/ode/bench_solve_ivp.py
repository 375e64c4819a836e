"""solve_ivp_py and a native Kepler integration against scipy's DOP853 at matched final error.

An eccentric Kepler orbit (e = 0.5, inclined, 10 periods from periapsis) is integrated over a sweep
of tolerances (rtol = atol) by solve_ivp_py (PD78) and scipy.integrate.solve_ivp(method="DOP853")
with the same Python right-hand side, which counts its calls. Each run reports the final position
error against the analytic orbit, the best wall time of a few runs and the right-hand-side calls;
the tables then pair runs of equal final error by log-log interpolation of the other solver's sweep.
With --native, the compiled kepler_native program's sweep is compared with DOP853 the same way.
Last, the cost that the native side adds to each Python call: time per call inside solve_ivp_py
against loops calling the same f as often from Python and from C, less the native solve's own
time per call.

Run from the repository root: bench/ode/run.sh (builds kepler_native, then runs this script).
"""

import argparse
import math
import os
import subprocess
import sys
import time
from collections import deque
from itertools import repeat

# The OpenBLAS worker threads of numpy and scipy showed up busy in profiles of these loops and
# took cores from them; everything timed here is single-threaded.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import scipy  # noqa: E402
from scipy.integrate import solve_ivp  # noqa: E402

import _integrators  # noqa: E402

MU, A, ECC, INC = 1.0, 1.0, 0.5, 0.5  # inclination in radians
PERIODS = 10
MEAN_MOTION = math.sqrt(MU / A**3)
T_END = PERIODS * 2.0 * math.pi / MEAN_MOTION
R_PERI = A * (1.0 - ECC)
V_PERI = math.sqrt(MU * (1.0 + ECC) / R_PERI)
Y0 = [R_PERI, 0.0, 0.0, 0.0, V_PERI * math.cos(INC), V_PERI * math.sin(INC)]
TOLS = [10.0 ** (-5.0 - 0.5 * j) for j in range(17)]


def kepler_position(t):
    m = math.remainder(MEAN_MOTION * t, 2.0 * math.pi)
    e = m + ECC * math.sin(m)
    for _ in range(50):
        de = (e - ECC * math.sin(e) - m) / (1.0 - ECC * math.cos(e))
        e -= de
        if abs(de) < 1e-16:
            break
    x, y = A * (math.cos(e) - ECC), A * math.sqrt(1.0 - ECC * ECC) * math.sin(e)
    return np.array([x, y * math.cos(INC), y * math.sin(INC)])


TRUTH = kepler_position(T_END)


def counted_rhs():
    calls = [0]

    def f(t, y):
        calls[0] += 1
        x, y_, z, vx, vy, vz = y
        r2 = x * x + y_ * y_ + z * z
        k = -MU / (r2 * math.sqrt(r2))
        return [vx, vy, vz, k * x, k * y_, k * z]

    return f, calls


def interleaved_best(runs, repeats):
    """(best wall time, last result) per named run. The runs take turns, round after round, so a
    busy spell of the machine weighs on all of them alike."""
    best, out = dict.fromkeys(runs, math.inf), {}
    for _ in range(repeats):
        for name, run in runs.items():
            start = time.perf_counter()
            out[name] = run()
            best[name] = min(best[name], time.perf_counter() - start)
    return best, out


def ours(tol):
    f, calls = counted_rhs()

    def once():
        calls[0] = 0
        r = _integrators.solve_ivp_py((0.0, T_END), Y0, [T_END], tol, tol, f)
        assert r["success"], r["message"]
        return r["states"][-1][:3], calls[0]

    return once


def dop853(tol):
    f, calls = counted_rhs()

    def once():
        calls[0] = 0
        r = solve_ivp(f, (0.0, T_END), Y0, method="DOP853", rtol=tol, atol=tol)
        assert r.success, r.message
        return r.y[:3, -1], calls[0]

    return once


def sweeps(repeats):
    """Rows (tol, final error, seconds, f calls) of solve_ivp_py and of DOP853."""
    rows = {"ours": [], "dop853": []}
    for tol in TOLS:
        best, out = interleaved_best({"ours": ours(tol), "dop853": dop853(tol)}, repeats)
        for name, (position, calls) in out.items():
            rows[name].append((tol, np.linalg.norm(np.asarray(position) - TRUTH), best[name], calls))
    return rows["ours"], rows["dop853"]


def run_native(binary):
    out = subprocess.run([binary], check=True, capture_output=True, text=True).stdout
    rows = [line.split() for line in out.splitlines() if line and not line.startswith("#")]
    return [(float(tol), float(err), float(sec), int(nfev)) for tol, err, sec, nfev, _ in rows]


def at_error(sweep, err):
    """(seconds, nfev) of `sweep` (rows tol, err, seconds, nfev) interpolated at final error `err`
    in log-log, or None outside its range. Rows whose error does not fall as the tolerance
    tightens (it stalls at the tightest ones) are dropped first."""
    kept, floor = [], math.inf
    for row in sweep:
        if row[1] < floor:
            kept.append(row)
            floor = row[1]
    errs = np.log([r[1] for r in kept])[::-1]
    if not errs[0] <= math.log(err) <= errs[-1]:
        return None
    sec = math.exp(np.interp(math.log(err), errs, np.log([r[2] for r in kept])[::-1]))
    nfev = math.exp(np.interp(math.log(err), errs, np.log([r[3] for r in kept])[::-1]))
    return sec, nfev


def print_sweep(name, sweep):
    print(f"\n{name}\n| rtol = atol | final error | time [ms] | f calls | µs per call |")
    print("|---|---|---|---|---|")
    for tol, err, sec, nfev in sweep:
        print(f"| {tol:.1e} | {err:.2e} | {sec * 1e3:.3f} | {nfev} | {sec / nfev * 1e6:.3f} |")


def print_matched(name, sweep, reference):
    print(f"\n{name} against DOP853 (scipy) at the same final error")
    print("| final error | time [ms] | DOP853 time [ms] | time ratio DOP853/ours | f calls | DOP853 f calls |")
    print("|---|---|---|---|---|---|")
    for tol, err, sec, nfev in sweep:
        ref = at_error(reference, err)
        if ref is None:
            continue
        print(f"| {err:.2e} | {sec * 1e3:.3f} | {ref[0] * 1e3:.3f} | {ref[0] / sec:.2f} | {nfev} | {ref[1]:.0f} |")


def call_overhead(tol, repeats, native_sweep):
    """Per right-hand-side call: inside solve_ivp_py, from a Python loop, from C (map) and, when
    given, inside the native solve."""
    f, calls = counted_rhs()
    _integrators.solve_ivp_py((0.0, T_END), Y0, [T_END], tol, tol, f)
    n = calls[0]
    y, y_array = list(Y0), np.array(Y0)

    def python_loop():
        for _ in range(n):
            f(0.0, y)

    def ndarray_loop():  # what scipy's solvers do with f on every call
        for _ in range(n):
            np.asarray(f(0.0, y_array))

    runs = {
        "solve_ivp_py": lambda: _integrators.solve_ivp_py((0.0, T_END), Y0, [T_END], tol, tol, f),
        "python": python_loop,
        "c": lambda: deque(map(f, repeat(0.0, n), repeat(y, n)), maxlen=0),
        "ndarray": ndarray_loop,
    }
    best, _ = interleaved_best(runs, repeats)
    us = {name: seconds / n * 1e6 for name, seconds in best.items()}
    print(f"\nCost per right-hand-side call at rtol = atol = {tol:.0e} ({n} calls, best of {repeats})")
    print("| | µs per call |\n|---|---|")
    print(f"| solve_ivp_py, whole solve / calls | {us['solve_ivp_py']:.3f} |")
    print(f"| f(t, y) from a Python loop, one fixed list | {us['python']:.3f} |")
    print(f"| f(t, y) from C (map), one fixed list: the floor for any native caller | {us['c']:.3f} |")
    added = us["solve_ivp_py"] - us["c"]
    print(f"| added by solve_ivp_py over the C floor | {added:.3f} |")
    native = [row for row in native_sweep if math.isclose(row[0], tol)]
    if native:
        step = native[0][2] / native[0][3] * 1e6
        print(f"| of which the Runge-Kutta step itself (native solve / calls) | {step:.3f} |")
        print(f"| of which the argument list, its floats and reading the result | {added - step:.3f} |")
    print(f"| np.asarray(f(t, y)) from a Python loop, y an ndarray (as in scipy's solvers) | {us['ndarray']:.3f} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--native", help="path of the compiled kepler_native program")
    parser.add_argument("--repeats", type=int, default=7, help="runs per point; the best time counts")
    args = parser.parse_args()
    print(f"Kepler orbit: e = {ECC}, inclination {INC} rad, {PERIODS} periods, t_end = {T_END:.6f}")
    print(f"python {sys.version.split()[0]}, numpy {np.__version__}, scipy {scipy.__version__}")

    python_f, dop = sweeps(args.repeats)
    print_sweep("solve_ivp_py (PD78, Python f)", python_f)
    print_sweep("scipy solve_ivp DOP853 (Python f)", dop)
    print_matched("solve_ivp_py", python_f, dop)
    native = run_native(args.native) if args.native else []
    if native:
        print_sweep("solve_ivp (PD78, native f, kepler_native)", native)
        print_matched("native solve_ivp", native, dop)
    call_overhead(1e-10, 20, native)


if __name__ == "__main__":
    main()
