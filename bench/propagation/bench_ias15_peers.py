"""30 days of the 100 km polar lunar orbit of bench_peers.py by propagate_compiled_ias15_py (with and
without the STM) and propagate_with_state_py (PD78), both reading the Earth and the Sun from a DE440
cache, against REBOUND's IAS15 (Moon, Earth and Sun as bodies from the DE440 states at t0, the
spacecraft a test particle), heyoka and scipy DOP853 on spiceypy positions (the peers of
bench_peers.py). Each final position error is taken against the same integrator's own tight run;
wall times are best of 5 (scipy: one run each).

Usage: PYTHONPATH=build/test python bench_ias15_peers.py DE440_PATH [--no-scipy]
"""
import sys

import numpy as np

import _integrators as native
from bench_peers import DAY, ET0, GM, SPAN, X0, best, heyoka_peer, scipy_peer

BODIES = ["MOON", "EARTH", "SUN"]
FORCES = [("point_mass", GM["MOON"]), ("third_body", "EARTH", GM["EARTH"]), ("third_body", "SUN", GM["SUN"])]
T_SPAN, T_EVAL = (ET0, ET0 + SPAN), [ET0, ET0 + SPAN]


def ours(de440):
    native.spice_furnsh(de440)
    native.enable_ephem_cache([("EARTH", "MOON"), ("SUN", "MOON")], [], ET0 - DAY, ET0 + SPAN + DAY, 3600.0)

    def ias15(tol, with_stm=False, max_step=None):
        return native.propagate_compiled_ias15_py("MOON", FORCES, T_SPAN, T_EVAL, X0, tol, max_step=max_step,
                                                  with_stm=with_stm)

    def pd78(tol):
        return native.propagate_with_state_py(BODIES, "MOON", [GM[b] for b in BODIES], T_SPAN, T_EVAL, X0, tol, tol,
                                              max_steps=10**7)

    rows = []
    ias15_reference = np.array(ias15(1e-14, max_step=60.0)["states"][-1])
    pd78_reference = np.array(pd78(1e-15)["states"][-1])
    for tol in (1e-7, 1e-8, 1e-9, 1e-10, 1e-11, 1e-12):
        for with_stm in (False, True):
            result, seconds = best(5, lambda: ias15(tol, with_stm))
            error = np.linalg.norm(np.array(result["states"][-1][:3]) - ias15_reference[:3])
            label = f"propagate_compiled_ias15_py{' with_stm' if with_stm else ''}, tol {tol:.0e}"
            rows.append((label, error, f"{result['n_steps']} ({result['n_rejected']} rejected)", seconds))
    for tol in (1e-10, 1e-11, 1e-12, 1e-13):
        result, seconds = best(5, lambda: pd78(tol))
        error = np.linalg.norm(np.array(result["states"][-1][:3]) - pd78_reference[:3])
        rows.append((f"propagate_with_state_py PD78, rtol = atol = {tol:.0e}", error, None, seconds))
    native.disable_ephem_cache()
    print(f"PD78's reference is {np.linalg.norm(pd78_reference[:3] - ias15_reference[:3]):.2e} km from IAS15's")
    return ias15_reference, rows


def rebound_peer(de440):
    import rebound
    import spiceypy
    spiceypy.furnsh(de440)
    # km, s and G = 1: each mass is the body's GM. Moon-centred at t0 (a constant-velocity frame).
    states = {b: np.array(spiceypy.spkezr(b, ET0, "J2000", "NONE", "MOON")[0]) for b in ("EARTH", "SUN")}

    def run(epsilon):
        sim = rebound.Simulation()
        sim.G = 1.0
        sim.integrator = "ias15"
        sim.integrator.epsilon = epsilon
        sim.add(m=GM["MOON"])
        for body in ("EARTH", "SUN"):
            s = states[body]
            sim.add(m=GM[body], x=s[0], y=s[1], z=s[2], vx=s[3], vy=s[4], vz=s[5])
        sim.N_active = 3
        sim.add(x=X0[0], y=X0[1], z=X0[2], vx=X0[3], vy=X0[4], vz=X0[5])
        sim.integrate(SPAN, exact_finish_time=1)
        p, moon = sim.particles[3], sim.particles[0]
        return np.array([p.x - moon.x, p.y - moon.y, p.z - moon.z])

    reference = run(1e-12)
    rows = []
    for epsilon in (1e-9, 1e-10, 1e-11):
        final, seconds = best(5, lambda: run(epsilon))
        rows.append((f"REBOUND ias15, epsilon {epsilon:.0e}", np.linalg.norm(final - reference), None, seconds))
    return reference, rows


def main():
    de440 = sys.argv[1]
    reference, rows = ours(de440)
    peers = [("REBOUND", rebound_peer), ("heyoka", heyoka_peer)]
    if "--no-scipy" not in sys.argv:
        peers.append(("scipy", scipy_peer))
    for name, peer in peers:
        try:
            peer_reference, peer_rows = peer(de440)
            print(f"{name}'s reference is {np.linalg.norm(peer_reference[:3] - reference[:3]):.2e} km from ours")
            rows += peer_rows
        except ImportError as e:
            print(f"{name} peer skipped: {e}")
    print("\n| run | final error against its own tight run [km] | attempts | time [ms] |\n|---|---|---|---|")
    for label, error, steps, seconds in rows:
        print(f"| {label} | {error:.2e} | {'' if steps is None else steps} | {seconds * 1e3:.1f} |")


if __name__ == "__main__":
    main()
