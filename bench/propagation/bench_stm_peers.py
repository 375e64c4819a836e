"""One day of a LEO with its STM from 2025 JAN 01 00:00:00 TDB: propagate_compiled_stm_py (PD78,
Earth point mass, Moon and Sun third bodies from a DE440 cache) against scipy DOP853 on the
variational equations with spiceypy positions (same model, same GMs). Errors against our RK89 run at
rtol 1e-15: final position [km] and largest STM entry error relative to the largest entry. Wall
times best of 5 (scipy: best of 3).

Usage: PYTHONPATH=build/test python bench_stm_peers.py DE440_PATH
"""
import math
import sys
import time

import numpy as np

import _integrators as native

DAY = 86400.0
ET0 = 788961600.0  # 2025 JAN 01 00:00:00 TDB
GM = {"EARTH": 398600.435507, "MOON": 4902.800118, "SUN": 132712440018.0}  # DE440
V = math.sqrt(GM["EARTH"] / 7000.0)
X0 = [7000.0, 0.0, 0.0, 0.0, V * math.cos(0.5), V * math.sin(0.5)]
FORCES = [("point_mass", GM["EARTH"]), ("third_body", "MOON", GM["MOON"]), ("third_body", "SUN", GM["SUN"])]


def best(runs, f):
    out, seconds = None, math.inf
    for _ in range(runs):
        t0 = time.perf_counter()
        out = f()
        seconds = min(seconds, time.perf_counter() - t0)
    return out, seconds


def flat(result):
    return np.concatenate([result["states"][-1], result["stm"][-1]])


def errors(y, reference):
    scale = np.abs(reference[6:]).max()
    return np.linalg.norm(y[:3] - reference[:3]), np.abs(y[6:] - reference[6:]).max() / scale


def ours(method, rtol):
    return native.propagate_compiled_stm_py("EARTH", FORCES, (ET0, ET0 + DAY), [ET0, ET0 + DAY], X0, rtol,
                                            rtol / 10, method=method)


def scipy_run(rtol):
    import spiceypy
    from scipy.integrate import solve_ivp

    def point(gm, d):
        n = np.linalg.norm(d)
        return -gm * d / n ** 3, -gm * (np.eye(3) / n ** 3 - 3.0 * np.outer(d, d) / n ** 5)

    def rhs(t, x):
        a, g = point(GM["EARTH"], x[:3])
        for body in ["MOON", "SUN"]:
            b = np.array(spiceypy.spkpos(body, t, "J2000", "NONE", "EARTH")[0])
            ab, gb = point(GM[body], x[:3] - b)
            a, g = a + ab - GM[body] * b / np.linalg.norm(b) ** 3, g + gb
        phi = np.reshape(x[6:], (6, 6))
        return np.concatenate([x[3:6], a, np.vstack([phi[3:], g @ phi[:3]]).ravel()])

    y0 = np.concatenate([X0, np.eye(6).ravel()])
    solution = solve_ivp(rhs, (ET0, ET0 + DAY), y0, method="DOP853", rtol=rtol, atol=rtol)
    return solution.y[:, -1], solution.nfev


def main(de440):
    import spiceypy
    native.spice_furnsh(de440)
    spiceypy.furnsh(de440)
    native.enable_ephem_cache([("MOON", "EARTH"), ("SUN", "EARTH")], [], ET0 - 3600.0, ET0 + 2.0 * DAY, 600.0)
    reference = flat(ours(native.RkMethod.RK89, 1e-15))
    print("| run | tol | position error [km] | STM error (relative) | steps | time [ms] |\n|---|---|---|---|---|---|")
    for rtol in [1e-9, 1e-10, 1e-11, 1e-12]:
        result, seconds = best(5, lambda: ours(native.RkMethod.PD78, rtol))
        dr, dphi = errors(flat(result), reference)
        print(f"| propagate_compiled_stm_py PD78 | {rtol:.0e} | {dr:.2e} | {dphi:.2e} | {result['n_steps']} "
              f"| {seconds * 1e3:.2f} |")
    for rtol in [1e-10, 1e-11, 1e-12]:
        (y, nfev), seconds = best(3, lambda: scipy_run(rtol))
        dr, dphi = errors(y, reference)
        print(f"| scipy DOP853 (rtol = atol) | {rtol:.0e} | {dr:.2e} | {dphi:.2e} | ≈{nfev // 12} "
              f"| {seconds * 1e3:.0f} |")
    native.disable_ephem_cache()


if __name__ == "__main__":
    main(sys.argv[1])
