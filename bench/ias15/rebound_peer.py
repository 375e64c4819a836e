"""The same problems as bench_ias15.cpp with the `rebound` package's IAS15 as the peer.

Run with the project's venv after `pip install rebound`:
    .venv/bin/python bench/ias15/rebound_peer.py
"""
import math
import time

import mpmath
import rebound


def kepler_position_error(e, t, x, y, z):
    """|r - r_exact| for GM = 1, a = 1 from pericentre at time t (Kepler's equation at 40 digits)."""
    mpmath.mp.dps = 40
    m = mpmath.fmod(mpmath.mpf(t), 2 * mpmath.pi)
    big_e = mpmath.findroot(lambda u: u - e * mpmath.sin(u) - m, m)
    xe, ye = mpmath.cos(big_e) - e, mpmath.sqrt(1 - mpmath.mpf(e) ** 2) * mpmath.sin(big_e)
    return float(mpmath.sqrt((x - xe) ** 2 + (y - ye) ** 2 + z ** 2))


def kepler(e, epsilon, periods=1000):
    sim = rebound.Simulation()
    sim.G = 1.0
    sim.integrator = "ias15"
    if epsilon is not None:
        sim.integrator.epsilon = epsilon
    sim.add(m=1.0)
    sim.add(m=0.0, a=1.0, e=e)
    star, body = sim.particles[0], sim.particles[1]

    def energy():
        dx, dy, dz = body.x - star.x, body.y - star.y, body.z - star.z
        dvx, dvy, dvz = body.vx - star.vx, body.vy - star.vy, body.vz - star.vz
        return 0.5 * (dvx * dvx + dvy * dvy + dvz * dvz) - 1.0 / math.sqrt(dx * dx + dy * dy + dz * dz)

    e0, worst = energy(), 0.0
    start = time.perf_counter()
    for k in range(periods):
        sim.integrate((k + 0.5) * 2.0 * math.pi)  # apocentres
        worst = max(worst, abs(energy() / e0 - 1.0))
    seconds = time.perf_counter() - start
    dr = kepler_position_error(e, sim.t, body.x - star.x, body.y - star.y, body.z - star.z)
    return sim.steps_done / periods, worst, dr, 1e6 * seconds / periods


def sun_jupiter_saturn(epsilon, years=10000.0):
    sim = rebound.Simulation()
    sim.G = 4.0 * math.pi**2
    sim.integrator = "ias15"
    if epsilon is not None:
        sim.integrator.epsilon = epsilon
    sim.add(m=1.0)
    sim.add(m=9.547919e-4, x=3.9966344561445886, y=2.9483387099846006, z=-0.10176048855961503,
            vx=-1.6706834297035775, vy=2.349984586167046, vz=0.027665921001479764)
    sim.add(m=2.858860e-4, x=6.427821319981242, y=6.552446108934869, z=-0.36962940995262444,
            vx=-1.5675839544213377, vy=1.42333784124404, vz=0.037466936364487065)
    sim.move_to_com()
    e0, worst = sim.energy(), 0.0
    start = time.perf_counter()
    for k in range(1, 101):
        sim.integrate(years * k / 100)
        worst = max(worst, abs(sim.energy() / e0 - 1.0))
    seconds = time.perf_counter() - start
    periods = years / 11.862
    return sim.steps_done / periods, worst, 1e6 * seconds / periods


def main():
    print(f"rebound {rebound.__version__}")
    for e in (0.5, 0.9):
        for eps in (1e-6, 1e-7, 1e-8, 1e-9, 1e-12):
            steps, de, dr, us = kepler(e, eps)
            print(f"Kepler e={e:.1f}         epsilon {eps:.0e}  steps/period {steps:7.1f}  |dE/E| {de:.1e}  "
                  f"|dr| {dr:.1e}  us/period {us:8.2f}")
    for eps in (1e-9, 1e-12):
        steps, de, us = sun_jupiter_saturn(eps)
        print(f"Sun-Jupiter-Saturn   epsilon {eps:.0e}  steps/period {steps:7.1f}  |dE/E| {de:.1e}  us/period {us:8.2f}")


if __name__ == "__main__":
    main()
