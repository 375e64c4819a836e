"""30 days of a 100 km polar lunar orbit from 2025 JAN 01 00:00:00 TDB: propagate_compiled (PD78,
Moon point mass, Earth and Sun third bodies from a DE440 cache) against scipy DOP853 on spiceypy
positions (same model, same GMs) and heyoka's Taylor integrator (Moon, Earth and Sun integrated
as a three-body system from the same DE440 states, Moon-centred, the spacecraft massless). Each one's final position
error is taken against its own tight run; wall times are best of 5 (scipy: one run each).

Usage: PYTHONPATH=build/test python bench_peers.py DE440_PATH
"""
import math
import sys
import time

import numpy as np

import _integrators as native

DAY = 86400.0
ET0 = 788961600.0  # 2025 JAN 01 00:00:00 TDB
SPAN = 30.0 * DAY
GM = {"EARTH": 398600.435507, "MOON": 4902.800118, "SUN": 132712440018.0}  # DE440
R = 1737.4 + 100.0
X0 = [R, 0.0, 0.0, 0.0, 0.0, math.sqrt(GM["MOON"] / R)]  # polar: the orbit plane holds the J2000 z axis


def best(runs, f):
    out, seconds = None, math.inf
    for _ in range(runs):
        t0 = time.perf_counter()
        out = f()
        seconds = min(seconds, time.perf_counter() - t0)
    return out, seconds


def ours(de440):
    native.spice_furnsh(de440)
    native.enable_ephem_cache([("EARTH", "MOON"), ("SUN", "MOON")], [], ET0 - DAY, ET0 + SPAN + DAY, 3600.0)
    forces = [("point_mass", GM["MOON"]), ("third_body", "EARTH", GM["EARTH"]), ("third_body", "SUN", GM["SUN"])]

    def run(method, tol):
        return native.propagate_compiled(method, ET0, X0, 600.0, tol, [ET0, ET0 + SPAN], "MOON", forces, 10**7)

    reference = np.array(run(native.RkMethod.RK89, 1e-15)["states"][-1])
    rows = []
    for tol in (1e-9, 1e-10, 1e-11):
        result, seconds = best(5, lambda: run(native.RkMethod.PD78, tol))
        rows.append((f"propagate_compiled PD78, tol {tol:.0e}",
                     np.linalg.norm(np.array(result["states"][-1][:3]) - reference[:3]), result["n_steps"], seconds))
    native.disable_ephem_cache()
    return reference, rows


def scipy_peer(de440):
    import spiceypy
    from scipy.integrate import solve_ivp
    spiceypy.furnsh(de440)

    def rhs(t, x):
        r = x[:3]
        a = -GM["MOON"] * r / np.linalg.norm(r) ** 3
        for body in ("EARTH", "SUN"):
            b = np.array(spiceypy.spkpos(body, t, "J2000", "NONE", "MOON")[0])
            d = r - b
            a = a - GM[body] * (d / np.linalg.norm(d) ** 3 + b / np.linalg.norm(b) ** 3)
        return np.concatenate([x[3:], a])

    def run(tol):
        return solve_ivp(rhs, (ET0, ET0 + SPAN), np.array(X0), method="DOP853", rtol=tol, atol=tol)

    reference = run(1e-13).y[:, -1]
    rows = []
    for tol in (1e-11, 1e-12):
        solution, seconds = best(1, lambda: run(tol))
        rows.append((f"scipy DOP853, rtol = atol = {tol:.0e}", np.linalg.norm(solution.y[:3, -1] - reference[:3]),
                     solution.nfev // 12, seconds))
    return reference, rows


def heyoka_peer(de440):
    import heyoka as hy
    import spiceypy
    spiceypy.furnsh(de440)
    # Moon-centred: the spacecraft r, the Earth e and the Sun s, the three bodies attracting one another
    # and the massless spacecraft. The Earth's and the Sun's variables are scaled by 1e3 and 1e5 so
    # that every position is of the spacecraft's order: the Taylor step's tolerance bounds the largest
    # component, and unscaled the Sun's 1.5e8 km would set the spacecraft's accuracy.
    scale_e, scale_s = 1e3, 1e5
    names = [f"{p}{c}" for p in ("r", "vr", "e", "ve", "s", "vs") for c in "xyz"]
    v = hy.make_vars(*names)
    r, vr, e_, ve, s_, vs = (v[3 * k:3 * k + 3] for k in range(6))
    e = [scale_e * c for c in e_]
    s = [scale_s * c for c in s_]

    def minus(a, b):
        return [x - y for x, y in zip(a, b)]

    def inv3(a):
        return (a[0] * a[0] + a[1] * a[1] + a[2] * a[2]) ** -1.5

    gm_m, gm_e, gm_s = GM["MOON"], GM["EARTH"], GM["SUN"]
    ie, is_, ir = inv3(e), inv3(s), inv3(r)
    er, sr, se = minus(e, r), minus(s, r), minus(s, e)
    ier, isr, ise = inv3(er), inv3(sr), inv3(se)
    moon = [gm_e * e[k] * ie + gm_s * s[k] * is_ for k in range(3)]
    acc_r = [-gm_m * r[k] * ir + gm_e * er[k] * ier + gm_s * sr[k] * isr - moon[k] for k in range(3)]
    acc_e = [(-gm_m * e[k] * ie + gm_s * se[k] * ise - moon[k]) / scale_e for k in range(3)]
    acc_s = [(-gm_m * s[k] * is_ - gm_e * se[k] * ise - moon[k]) / scale_s for k in range(3)]
    system = list(zip(v, list(vr) + acc_r + list(ve) + acc_e + list(vs) + acc_s))
    earth = np.array(spiceypy.spkezr("EARTH", ET0, "J2000", "NONE", "MOON")[0])
    sun = np.array(spiceypy.spkezr("SUN", ET0, "J2000", "NONE", "MOON")[0])
    initial = np.concatenate([X0, earth / scale_e, sun / scale_s])

    def run(ta):
        ta.time = 0.0
        ta.state[:] = initial
        ta.propagate_until(SPAN)
        return ta.state[0:3].copy()

    reference = run(hy.taylor_adaptive(system, initial))
    rows = []
    for tol in (1e-10, 1e-12, 1e-14):
        ta = hy.taylor_adaptive(system, initial, tol=tol)
        final, seconds = best(5, lambda: run(ta))
        rows.append((f"heyoka taylor_adaptive, tol {tol:.0e}", np.linalg.norm(final - reference), None, seconds))
    return reference, rows


def main():
    de440 = sys.argv[1]
    reference, rows = ours(de440)
    try:
        scipy_reference, scipy_rows = scipy_peer(de440)
        print(f"scipy's reference is {np.linalg.norm(scipy_reference[:3] - reference[:3]):.2e} km from ours")
        rows += scipy_rows
    except ImportError as e:
        print(f"scipy peer skipped: {e}")
    try:
        heyoka_reference, heyoka_rows = heyoka_peer(de440)
        print(f"heyoka's reference is {np.linalg.norm(heyoka_reference - reference[:3]):.2e} km from ours")
        rows += heyoka_rows
    except ImportError as e:
        print(f"heyoka peer skipped: {e}")
    print("\n| run | final error against its own tight run [km] | steps | time [ms] |\n|---|---|---|---|")
    for label, error, steps, seconds in rows:
        print(f"| {label} | {error:.2e} | {'' if steps is None else steps} | {seconds * 1e3:.1f} |")


if __name__ == "__main__":
    main()
