"""Restricted-problem propagation against scipy's DOP853 and Boost.Odeint's RKF78 at matched final error.

Three propagations over one period: the planar Arenstorf orbit (Earth-Moon-like mu = 0.012277471,
6-state), an L1 halo orbit of the Earth-Moon system (Az = 0.05, 6-state) and the same halo with its
state transition matrix (42-state). Each integrator runs a sweep of tolerances:

- ours: the native core from C++ (peers_native) and propagate_cr3bp_py / propagate_cr3bp_stm_py
  from Python; rtol = atol = tol (atol is not read: the unscaled error norm is compared with rtol);
- Boost.Odeint runge_kutta_fehlberg78 with make_controlled(tol, tol), compiled into the same
  program and on the same right-hand side as ours;
- scipy.integrate.solve_ivp(method="DOP853", rtol=tol, atol=tol) on a numpy right-hand side.

The final error is measured against a quadruple-precision reference (quad_reference, odeint
RKF78 at tolerance 1e-24 in 113-bit arithmetic). Runs of equal final error are paired by log-log
interpolation of each peer's sweep (time and step attempts against error).

Run from the repository root: bench/restricted/run_peers.sh (compiles the two programs, builds the
module, then runs this script with their paths).
"""

import argparse
import math
import os
import platform
import statistics
import subprocess
import sys
import time
import timeit
import warnings

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # everything timed here is single-threaded

import numpy as np  # noqa: E402
import scipy  # noqa: E402
from scipy.integrate import solve_ivp  # noqa: E402

import _integrators  # noqa: E402

# Arenstorf's periodic orbit (Hairer, Nørsett, Wanner, Solving ODE I, II.0), planar.
ARENSTORF_MU = 0.012277471
ARENSTORF_Y0 = [0.994, 0.0, 0.0, 0.0, float("-2.00158510637908252240537862224"), 0.0]
ARENSTORF_PERIOD = float("17.0652165601579625588917206249")

# Output of correct_halo.py: northern L1 halo, Az = 0.05 (about 19 000 km), largest monodromy
# eigenvalue about 1650.
EARTH_MOON_MU = 0.012150585609624
HALO_X0 = 0.8238446607566229
HALO_Z0 = 0.05
HALO_VY0 = 0.15970397512873555
HALO_PERIOD = 2.7585313527865556
HALO_Y0 = [HALO_X0, 0.0, HALO_Z0, 0.0, HALO_VY0, 0.0]

CASES = [  # (name, stm, mu, period, initial state)
    ("Arenstorf orbit", False, ARENSTORF_MU, ARENSTORF_PERIOD, ARENSTORF_Y0),
    ("L1 halo", False, EARTH_MOON_MU, HALO_PERIOD, HALO_Y0),
    ("L1 halo with STM", True, EARTH_MOON_MU, HALO_PERIOD, HALO_Y0),
]
TOLS = [10.0 ** (-6.0 - 0.5 * j) for j in range(17)]  # 1e-6 ... 1e-14
HEADLINE_TOL = 1e-12
REFERENCE_TOLS = (1e-22, 1e-24)  # the last is the reference, the first estimates its error
DOP853_STAGES = 12  # calls per attempt; a solve adds 2 for the first derivative and step guess


def numpy_rhs(mu, stm):
    """The right-hand side as a scipy user writes it with numpy: unpacked scalars for the
    6-state, and Φ' = A·Φ with array operations for the variational part."""
    m1 = 1.0 - mu
    coriolis = np.zeros((6, 6))
    coriolis[:3, 3:] = np.eye(3)
    coriolis[3, 4], coriolis[4, 3] = 2.0, -2.0
    plane = np.diag([1.0, 1.0, 0.0])

    def state(s):
        x, y, z, vx, vy, vz = s[:6]
        dx1, dx2 = x + mu, x - 1.0 + mu
        r1 = np.sqrt(dx1 * dx1 + y * y + z * z)
        r2 = np.sqrt(dx2 * dx2 + y * y + z * z)
        k1, k2 = m1 / (r1 * r1 * r1), mu / (r2 * r2 * r2)
        deriv = np.array([vx, vy, vz, x + 2.0 * vy - k1 * dx1 - k2 * dx2, y - 2.0 * vx - (k1 + k2) * y, -(k1 + k2) * z])
        return deriv, (dx1, dx2, y, z, r1, r2, k1, k2)

    def f6(t, s):
        return state(s)[0]

    def f42(t, s):
        deriv, (dx1, dx2, y, z, r1, r2, k1, k2) = state(s)
        d1, d2 = np.array([dx1, y, z]), np.array([dx2, y, z])
        a = coriolis.copy()
        a[3:, :3] = plane - (k1 + k2) * np.eye(3) + (3.0 * k1 / (r1 * r1)) * np.outer(d1, d1)
        a[3:, :3] += (3.0 * k2 / (r2 * r2)) * np.outer(d2, d2)
        return np.concatenate([deriv, (a @ s[6:].reshape(6, 6)).ravel()])

    return f42 if stm else f6


def initial(y0, stm):
    return np.concatenate([y0, np.eye(6).ravel()]) if stm else np.array(y0)


def case_args(stm, mu, period, y0):
    return ["1" if stm else "0", repr(mu), repr(period)] + [repr(v) for v in y0]


def run_program(program, args):
    out = subprocess.run([program, *args], check=True, capture_output=True, text=True).stdout
    return [line.split() for line in out.splitlines() if line and not line.startswith("#")]


def errors(end, reference, stm):
    """(state error, STM error): the Euclidean norm of the 6-state difference, and the largest
    entry of the STM difference over the largest entry of the reference STM."""
    end, reference = np.asarray(end, dtype=float), np.asarray(reference, dtype=float)
    state = float(np.linalg.norm(end[:6] - reference[:6]))
    if not stm:
        return state, math.nan
    return state, float(np.max(np.abs(end[6:] - reference[6:])) / np.max(np.abs(reference[6:])))


def reference(program, stm, mu, period, y0):
    """(reference end state, estimated error of it) from the quad-precision program."""
    rows = run_program(program, case_args(stm, mu, period, y0) + [repr(t) for t in REFERENCE_TOLS])
    check, ref = ([float(v) for v in row[2:]] for row in rows)
    return ref, errors(check, ref, stm)


def timed_sweep(make_run, repeats, budget, passes=3):
    """(best wall time, last result) of make_run(tol)() per tolerance. The sweep is made `passes`
    times, each run at least `repeats` times and for `budget` seconds, so that a busy spell of
    the machine spoils one pass of a tolerance, not its figure."""
    best, out = [math.inf] * len(TOLS), [None] * len(TOLS)
    for _ in range(passes):
        for i, tol in enumerate(TOLS):
            run, spent, n = make_run(tol), 0.0, 0
            while n < repeats or spent < budget:
                start = time.perf_counter()
                out[i] = run()
                s = time.perf_counter() - start
                best[i], spent, n = min(best[i], s), spent + s, n + 1
    return list(zip(best, out))


def native_sweeps(program, stm, mu, period, y0):
    """Rows {name: [(tol, attempts, rejected, seconds, end)]} of ours and odeint."""
    rows = {"ours": [], "odeint": []}
    for name, tol, attempts, rejected, _calls, seconds, *end in run_program(
        program, case_args(stm, mu, period, y0) + [repr(t) for t in TOLS]
    ):
        rows[name].append((float(tol), int(attempts), int(rejected), float(seconds), [float(v) for v in end]))
    return rows


def dop853(f, period, s0, tol):
    with warnings.catch_warnings():  # scipy raises rtol below 2.2e-14 to that floor, and says so
        warnings.simplefilter("ignore", UserWarning)
        return solve_ivp(f, (0.0, period), s0, method="DOP853", rtol=tol, atol=tol)


def scipy_sweep(stm, mu, period, y0, repeats):
    f, s0 = numpy_rhs(mu, stm), initial(y0, stm)
    rows = []
    timed = timed_sweep(lambda tol: lambda: dop853(f, period, s0, tol), repeats, 0.1)
    for tol, (seconds, r) in zip(TOLS, timed):
        assert r.success, r.message
        attempts = (r.nfev - 2) // DOP853_STAGES
        rows.append((tol, attempts, attempts - (len(r.t) - 1), seconds, list(r.y[:, -1])))
    return rows


def python_sweep(stm, mu, period, y0):
    """Rows of propagate_cr3bp_py (or _stm_py)."""
    call = _integrators.propagate_cr3bp_stm_py if stm else _integrators.propagate_cr3bp_py
    rows = []
    timed = timed_sweep(lambda tol: lambda: call(mu, (0.0, period), [period], y0, tol, tol), 5, 0.07)
    for tol, (seconds, r) in zip(TOLS, timed):
        end = list(r["states"][-1]) + (list(r["stm"][-1]) if stm else [])
        rows.append((tol, r["n_steps"], r["n_rejected"], seconds, end))
    return rows


def single_step_call(stm, mu, y0):
    """Best time of a Python call whose span is one step: the fixed cost of a call."""
    call = _integrators.propagate_cr3bp_stm_py if stm else _integrators.propagate_cr3bp_py
    assert call(mu, (0.0, 1e-6), [1e-6], y0, 1e-12, 1e-12)["n_steps"] == 1
    return min(timeit.repeat(lambda: call(mu, (0.0, 1e-6), [1e-6], y0, 1e-12, 1e-12), number=2000, repeat=15)) / 2000


def at_error(rows, key):
    """(seconds, attempts) of a sweep interpolated in log-log at a final error, or None outside
    its range. Rows whose error does not fall as the tolerance tightens (it stalls at the
    tightest) are dropped first. rows: (error, attempts, seconds), loosest tolerance first."""
    kept, floor = [], math.inf
    for row in rows:
        if row[0] < floor:
            kept.append(row)
            floor = row[0]
    errs = np.log([r[0] for r in kept])[::-1]
    if len(kept) < 2 or not errs[0] <= math.log(key) <= errs[-1]:
        return None
    steps = math.exp(np.interp(math.log(key), errs, np.log([r[1] for r in kept])[::-1]))
    seconds = math.exp(np.interp(math.log(key), errs, np.log([r[2] for r in kept])[::-1]))
    return seconds, steps


def print_sweeps(sweeps, errs):
    print("| integrator | tol | state error | STM error | attempts (rejected) | time [µs] | ns per attempt |")
    print("|---|---|---|---|---|---|---|")
    for name, rows in sweeps.items():
        for (tol, attempts, rejected, seconds, _), (e_state, e_stm) in zip(rows, errs[name]):
            print(
                f"| {name} | {tol:.1e} | {e_state:.2e} | {e_stm:.2e} | {attempts} ({rejected}) | "
                f"{seconds * 1e6:.1f} | {seconds / attempts * 1e9:.0f} |"
            )


MATCHED_HEADER = (
    "| rtol (ours) | final error | attempts: ours / odeint / DOP853 | ours native [µs] | ours Python [µs] "
    "| odeint [µs] | DOP853 [ms] | ns per attempt: ours / odeint / DOP853 | odeint / ours native "
    "| DOP853 / ours Python | DOP853 / ours native |"
)


def matched_rows(sweeps, errs, which):
    """(rtol, table row) of our native and Python runs against the peers interpolated at the same
    error, `which` = 0 for the state error, 1 for the STM error; rows outside a peer's range are left out."""
    peer = {
        name: [(e[which], r[1], r[3]) for r, e in zip(sweeps[name], errs[name])] for name in ("odeint", "scipy")
    }
    rows = []
    for row, py, e in zip(sweeps["ours"], sweeps["python"], errs["ours"]):
        tol, attempts, _, native, _ = row
        ode, sci = at_error(peer["odeint"], e[which]), at_error(peer["scipy"], e[which])
        if ode is None or sci is None:
            continue
        rows.append((tol, (
            f"| {tol:.1e} | {e[which]:.2e} | {attempts} / {ode[1]:.0f} / {sci[1]:.0f} | {native * 1e6:.1f} | "
            f"{py[3] * 1e6:.1f} | {ode[0] * 1e6:.1f} | {sci[0] * 1e3:.2f} | "
            f"{native / attempts * 1e9:.0f} / {ode[0] / ode[1] * 1e9:.0f} / {sci[0] / sci[1] * 1e9:.0f} | "
            f"{ode[0] / native:.2f} | {sci[0] / py[3]:.0f} | {sci[0] / native:.0f} |"
        )))
    return rows


def run_case(args, name, stm, mu, period, y0):
    print(f"\n## {name}: mu = {mu!r}, period = {period!r}, y0 = {y0}, {'42' if stm else '6'}-state")
    ref, ref_err = reference(args.reference, stm, mu, period, y0)
    print(f"reference (quad RKF78 at 1e-24) against the 1e-22 run: state {ref_err[0]:.1e}, STM {ref_err[1]:.1e}")
    print(f"periodicity of the reference |s(T) - s(0)| = {np.linalg.norm(np.subtract(ref[:6], y0)):.2e}")
    f, s0 = numpy_rhs(mu, stm), initial(y0, stm)
    e = errors(dop853(f, period, s0, 1e-14).y[:, -1], ref, stm)
    print(f"scipy DOP853 at rtol = atol = 1e-14 against it: state {e[0]:.1e}, STM {e[1]:.1e}")
    per_call = min(timeit.repeat(lambda: f(0.0, s0), number=2000, repeat=7)) / 2000
    print(f"the numpy right-hand side alone: {per_call * 1e6:.2f} µs per call")

    sweeps = native_sweeps(args.native, stm, mu, period, y0)
    sweeps["python"] = python_sweep(stm, mu, period, y0)
    sweeps["scipy"] = scipy_sweep(stm, mu, period, y0, args.repeats)
    errs = {k: [errors(r[4], ref, stm) for r in rows] for k, rows in sweeps.items()}
    same = all(a[1:3] == b[1:3] and a[4] == b[4] for a, b in zip(sweeps["ours"], sweeps["python"]))
    print(f"Python and native runs take the same steps to the same bits: {same}")
    overhead = [(p[3] - n[3]) * 1e6 for p, n in zip(sweeps["python"], sweeps["ours"])]
    print(f"Python call over the native run, median over the sweep: {statistics.median(overhead):.1f} µs")
    one_step = single_step_call(stm, mu, y0)
    per_step = statistics.median(n[3] / n[1] for n in sweeps["ours"])
    print(
        f"A Python call of one step (t_span 1e-6): {one_step * 1e6:.2f} µs, of which the native step "
        f"{per_step * 1e6:.2f} µs and the call {(one_step - per_step) * 1e6:.2f} µs\n"
    )
    print_sweeps(sweeps, errs)
    headline = []
    for which, key in enumerate(("state error", "STM error") if stm else ("state error",)):
        rows = matched_rows(sweeps, errs, which)
        print(f"\nMatched {key}\n\n{MATCHED_HEADER}\n{'|---' * 11}|")
        for tol, line in rows:
            print(line)
        headline += [f"| {name}, {key} " + line for tol, line in rows if math.isclose(tol, HEADLINE_TOL)]
    return headline


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--native", required=True, help="path of the compiled peers_native program")
    parser.add_argument("--reference", required=True, help="path of the compiled quad_reference program")
    parser.add_argument("--repeats", type=int, default=3, help="least scipy runs per tolerance and pass")
    args = parser.parse_args()
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")), "?")
    print(f"{cpu}, {os.cpu_count()} cores, {platform.platform()}")
    print(f"python {sys.version.split()[0]}, numpy {np.__version__}, scipy {scipy.__version__}")
    headline = [line for case in CASES for line in run_case(args, *case)]
    print(f"\n## Summary: ours at rtol {HEADLINE_TOL:.0e}, peers at the same final error\n")
    print(f"| case {MATCHED_HEADER}\n{'|---' * 12}|")
    print("\n".join(headline))


if __name__ == "__main__":
    main()
