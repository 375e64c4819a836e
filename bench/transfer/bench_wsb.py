"""The WSB search: one cell of 32 departure phases (Earth to Moon in 5 days, 1000 samples per arc),
and a grid of 32 cells for thread scaling.

1. Cell overhead: wsb_search_py on one cell (serial) against the same 32 launches propagated one by
   one with propagate_bcr4bp_py on the same grid, launch states computed here. Goal: at most 1.2.
2. Against scipy: the cell transcribed with solve_ivp(method="DOP853", t_eval=grid) on a numpy
   right-hand side and the same perilune, filter and arrival rules in Python; the error column is
   the largest final-position difference to our run at rtol 1e-13 over the 32 arcs.
3. Thread scaling from Python: 8 Sun phases × 4 times of flight × 8 departure phases, n_workers 1, 2, 4, 8,
   each bit-identical to the serial run. Goal: efficiency of at least 85 % at 8 threads.

Run from the repository root: bench/transfer/run.sh wsb
"""
import argparse
import math
import os
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from scipy.integrate import solve_ivp  # noqa: E402

from _integrators import propagate_bcr4bp_py, wsb_search_py  # noqa: E402

MU = 0.012150585609624
L_STAR, T_STAR = 384400.0, 375190.0
SUN = dict(mu_sun=328900.5614, sun_distance=388.81114, sun_angular_rate=-0.9251959)
DEPARTURE = [-MU + 6578.0 / L_STAR, 0.0, 0.0, 1.0, 0.3, 0.0]
TARGET = [1.0 - MU + 0.01, 0.0, 0.0, 0.0, 0.5, 0.0]
CELL = dict(departure_state=DEPARTURE, target_state=TARGET, mu=MU, **SUN, sun_phase_min=0.4, sun_phase_max=2.0,
            n_sun_phase=1, departure_phase_min=-0.6, departure_phase_max=0.6, n_departure_phase=32,
            tof_min_sec=5 * 86400.0, tof_max_sec=5 * 86400.0, n_tof=1, perilune_alt_min=0.0,
            perilune_alt_max=50000.0, max_total_dv=12.0, h2_energy_threshold=1.0, tli_speed_factor=0.535,
            n_propagation_samples=1000, rtol=1e-10, atol=1e-10, max_step=0.05, max_steps=200000,
            secondary_radius_km=1737.4, characteristic_length_km=L_STAR, characteristic_time_sec=T_STAR)
KEYWORDS = ("parallel", "n_workers", "progress_callback")


def search(**changes):
    args = dict(CELL, **changes)
    keywords = {k: args.pop(k) for k in KEYWORDS if k in args}
    return wsb_search_py(*args.values(), **keywords)


def best_of(repeat, *runs):
    best, outs = [math.inf] * len(runs), [None] * len(runs)
    for _ in range(repeat):
        for i, run in enumerate(runs):
            start = time.perf_counter()
            outs[i] = run()
            best[i] = min(best[i], time.perf_counter() - start)
    return (best[0], outs[0]) if len(runs) == 1 else (best, outs)


def grid(config):
    m, tf = config["n_propagation_samples"], config["tof_min_sec"] / T_STAR
    return [0.0] + [(k * tf) / (m - 1) for k in range(1, m)]


def launches(config):
    """The cell's launch states, as the search forms them."""
    x, y, z, vx, vy, vz = config["departure_state"]
    speed = config["tli_speed_factor"] * math.sqrt(2.0 * (1.0 - MU) / math.sqrt((x * x + y * y) + z * z))
    n, lo, hi = config["n_departure_phase"], config["departure_phase_min"], config["departure_phase_max"]
    out = []
    for i in range(n):
        th = lo + (i * (hi - lo)) / n
        c, s = math.cos(th), math.sin(th)
        v = [vx * c - vy * s, vx * s + vy * c, vz]
        norm = math.sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2])
        out.append((th, [x * c - y * s, x * s + y * c, z] + [speed * (u / norm) for u in v], v))
    return out


def rhs(phase0):
    mu_sun, d, w = SUN["mu_sun"], SUN["sun_distance"], SUN["sun_angular_rate"]

    def f(t, s):
        x, y, z, vx, vy, vz = s
        dx1, dx2 = x + MU, x - 1.0 + MU
        r1 = math.sqrt(dx1 * dx1 + y * y + z * z)
        r2 = math.sqrt(dx2 * dx2 + y * y + z * z)
        k1, k2 = (1.0 - MU) / (r1 * r1 * r1), MU / (r2 * r2 * r2)
        th = phase0 + w * t
        xs, ys = d * math.cos(th), d * math.sin(th)
        dxs, dys = x - xs, y - ys
        rs = math.sqrt(dxs * dxs + dys * dys + z * z)
        ks, kd = mu_sun / (rs * rs * rs), mu_sun / (d * d * d)
        return np.array([vx, vy, vz, x + 2.0 * vy - k1 * dx1 - k2 * dx2 - ks * dxs - kd * xs,
                         y - 2.0 * vx - k1 * y - k2 * y - ks * dys - kd * ys, -(k1 + k2 + ks) * z])
    return f


def scipy_cell(config, tol):
    """The cell written with scipy and numpy: propagate, first extremum, filters, arrival."""
    t = np.array(grid(config))
    f = rhs(config["sun_phase_min"])
    w = np.linalg.norm(TARGET[:3])
    kept, finals = [], []
    for th, y0, v_rot in launches(config):
        sol = solve_ivp(f, (0.0, t[-1]), y0, method="DOP853", t_eval=t, rtol=tol, atol=tol)
        s = sol.y.T
        finals.append(s[-1, :3])
        if sol.status != 0:  # into the Moon
            continue
        rate = (s[:, 0] - (1 - MU)) * s[:, 3] + s[:, 1] * s[:, 4] + s[:, 2] * s[:, 5]
        sign_change = np.nonzero((rate[:-1] != 0) & ~(rate[:-1] * rate[1:] > 0))[0]
        if not len(sign_change):
            continue
        k = sign_change[0]

        def at(tm):
            return s[k] + (tm - t[k]) / (t[k + 1] - t[k]) * (s[k + 1] - s[k])
        lo, hi, sgn = t[k], t[k + 1], rate[k]
        for _ in range(50):
            mid = 0.5 * (lo + hi)
            p = at(mid)
            r = (p[0] - (1 - MU)) * p[3] + p[1] * p[4] + p[2] * p[5]
            if r == 0 or 0.5 * (hi - lo) < 1e-14:
                break
            if sgn * r < 0:
                hi = mid
            else:
                lo, sgn = mid, r
        p = at(mid)
        rho = math.hypot(p[0] - (1 - MU), p[1], p[2])
        alt = L_STAR * rho - config["secondary_radius_km"]
        if not config["perilune_alt_min"] <= alt <= config["perilune_alt_max"]:
            continue
        h2 = 0.5 * ((p[3] - p[1]) ** 2 + (p[4] + p[0] - (1 - MU)) ** 2 + p[5] ** 2) - MU / rho
        if h2 >= config["h2_energy_threshold"]:
            continue
        radii = np.linalg.norm(s[:, :3], axis=1)
        arrival = s[-1]
        for j in range(k + 1, len(t)):
            r0, r1 = radii[j - 1], radii[j]
            if r0 <= w <= r1 or r0 >= w >= r1:
                fr = (w - r0) / (r1 - r0) if abs(r1 - r0) > 1e-12 else 0.5
                ta = t[j - 1] + fr * (t[j] - t[j - 1])
                arrival = s[j - 1] + (ta - t[j - 1]) / (t[j] - t[j - 1]) * (s[j] - s[j - 1])
                break
        total = np.linalg.norm(np.array(y0[3:]) - v_rot) + np.linalg.norm(arrival[3:] - TARGET[3:])
        if total <= config["max_total_dv"] * T_STAR / L_STAR:
            kept.append(total)
    return sorted(kept), finals


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    t = grid(CELL)
    phase0 = CELL["sun_phase_min"]
    cell = lambda **kw: search(parallel=False, **kw)  # noqa: E731

    # 1. The cell against its propagations one by one.
    def propagate(y0, tol):
        try:
            return propagate_bcr4bp_py(MU, *SUN.values(), phase0, (0.0, t[-1]), t, y0, tol, tol, CELL["max_step"],
                                       CELL["max_steps"])
        except Exception:  # a launch into the Moon: the cell counts it as a tolerated failure
            return None

    def one_by_one():
        return [propagate(y0, CELL["rtol"]) for _, y0, _ in launches(CELL)]
    (t_cell, t_alone), (found, _) = best_of(args.repeat, cell, one_by_one)
    candidates, n_tolerated, n_in_band = found
    assert all(c.departure_state in [y0 for _, y0, _ in launches(CELL)] for c in candidates)
    print(f"one cell: {CELL['n_departure_phase']} arcs of {len(t)} samples, {len(candidates)} candidates, "
          f"{n_in_band} perilunes in band, {n_tolerated} tolerated failures")
    print(f"cell {t_cell * 1e3:.2f} ms, propagations one by one {t_alone * 1e3:.2f} ms: "
          f"ratio {t_cell / t_alone:.3f} (goal <= 1.2)")

    # 2. Against the scipy transcription.
    arcs = [(a, propagate(y0, 1e-13)) for a, (_, y0, _) in zip(one_by_one(), launches(CELL))]
    arcs = [(a, r) for a, r in arcs if a and r]
    finals = [np.array(r["states"][-1][:3]) for _, r in arcs]
    ours_error = max(np.linalg.norm(np.array(a["states"][-1][:3]) - r) for (a, _), r in zip(arcs, finals))
    kept_launches = [a is not None for a in one_by_one()]
    print("\n| run | rtol = atol | time [ms] | max final-position difference to rtol 1e-13 | candidates |")
    print("|---|---|---|---|---|")
    print(f"| ours | 1e-10 | {t_cell * 1e3:.2f} | {ours_error:.1e} | {len(candidates)} |")
    for tol in (1e-10, 1e-12):
        t_peer, (kept, peer_finals) = best_of(2, lambda: scipy_cell(CELL, tol))
        peer_finals = [f for f, ok in zip(peer_finals, kept_launches) if ok]
        err = max(np.linalg.norm(a - r) for a, r in zip(peer_finals, finals))
        print(f"| scipy DOP853 | {tol:.0e} | {t_peer * 1e3:.2f} | {err:.1e} | {len(kept)} |  ratio {t_peer / t_cell:.1f}")

    # 3. Thread scaling over a grid of cells.
    grid_args = dict(n_sun_phase=8, n_tof=4, tof_max_sec=6 * 86400.0, n_departure_phase=8)
    serial_time, serial = best_of(args.repeat, lambda: search(parallel=False, **grid_args))
    key = lambda r: ([tuple(getattr(c, f) for f in dir(c) if not f.startswith("_")) for c in r[0]], r[1], r[2])  # noqa: E731
    print("\n| threads | time [ms] | speed-up | efficiency | bit-identical |")
    print("|---|---|---|---|---|")
    base = None
    for n in (1, 2, 4, 8):
        tn, r = best_of(args.repeat, lambda: search(parallel=True, n_workers=n, **grid_args))
        base = base or tn
        print(f"| {n} | {tn * 1e3:.2f} | {base / tn:.2f} | {base / (n * tn) * 100:.0f} % | {key(r) == key(serial)} |")
    print(f"(serial: {serial_time * 1e3:.2f} ms for {8 * 4} cells; load average {os.getloadavg()[0]:.1f} on "
          f"{os.cpu_count()} cores)")


if __name__ == "__main__":
    main()
