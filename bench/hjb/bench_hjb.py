"""Whole HJB solves, node updates per second: the module against the numpy transcription of
tests/python/hjb_reference.py and hj_reachability (ENO2 + TVD-RK2 on JAX), in one run.

    python bench/hjb/bench_hjb.py [--skip-numpy] [--skip-jax]

hj_reachability runs in double precision (jax_enable_x64) with JAX's default threads. Figures are
nanoseconds per node per evaluation of the level-set term (two per step): whole-call
time / (2 · steps · nodes), the module's call including its list conversions.
"""

import argparse
import math
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "python"))
import hjb_reference as ref  # noqa: E402

import _integrators as native  # noqa: E402

MU = 0.0121505856
CASES = {
    "planar_double_integrator": dict(n=41, lo=[-1.0] * 4, hi=[1.0] * 4, tf=0.1,
                                     params={"drift_x": 0.1, "drift_y": 0.0, "max_accel": 1.0, "fuel_weight": 0.0},
                                     model=ref.DoubleIntegrator((0.1, 0.0), 1.0, 0.0)),
    "cr3bp_synodic": dict(n=31, lo=[0.7, -0.2, -0.2, -0.2], hi=[0.95, 0.2, 0.2, 0.2], tf=0.02,
                          params={"mu": MU, "max_accel": 0.1, "fuel_weight": 0.0}, model=ref.Cr3bp(MU, 0.1, 0.0)),
}
CFL = 0.5


def terminal(case):
    shape = [case["n"]] * 4
    _, axes = ref.grid_axes(case["lo"], case["hi"], shape)
    X = np.meshgrid(*axes, indexing="ij")
    return shape, ((X[0] ** 2 + X[1] ** 2) + X[2] ** 2) + X[3] ** 2


def per_node(seconds, steps, nodes):
    return seconds / (2 * steps * nodes) * 1e9


def run_native(name, case):
    shape, g = terminal(case)
    start = time.perf_counter()
    result = native.solve_hjb_py(g.ravel().tolist(), case["lo"], case["hi"], shape, 0.0, case["tf"], name,
                                 case["params"], CFL, 10.0)
    seconds = time.perf_counter() - start
    return seconds, result["steps"], np.array(result["values"][:g.size])


def run_numpy(name, case):
    shape, g = terminal(case)
    start = time.perf_counter()
    _, values, steps = ref.solve(g.ravel(), case["lo"], case["hi"], shape, 0.0, case["tf"], case["model"], CFL, 10.0)
    return time.perf_counter() - start, steps, values[0].ravel()


def run_jax(name, case):
    import jax
    jax.config.update("jax_enable_x64", True)  # doubles, like the module and numpy
    import hj_reachability as hj
    import jax.numpy as jnp

    class Planar(hj.ControlAndDisturbanceAffineDynamics):
        def __init__(self, max_accel, drift):
            self.drift = drift
            super().__init__("min", "max", hj.sets.Ball(jnp.zeros(2), max_accel),
                             hj.sets.Box(jnp.zeros(1), jnp.zeros(1)))

        def open_loop_dynamics(self, state, time):
            x, y, vx, vy = state
            if self.drift is None:  # CR3BP
                r1 = jnp.sqrt(y * y + (x + MU) ** 2)
                r2 = jnp.sqrt(y * y + (x - 1 + MU) ** 2)
                ax = 2 * vy + x - (1 - MU) * (x + MU) / r1 ** 3 - MU * (x - 1 + MU) / r2 ** 3
                ay = y - 2 * vx - (1 - MU) * y / r1 ** 3 - MU * y / r2 ** 3
                return jnp.array([vx, vy, ax, ay])
            return jnp.array([vx, vy, self.drift[0], self.drift[1]])

        def control_jacobian(self, state, time):
            return jnp.array([[0.0, 0.0], [0.0, 0.0], [1.0, 0.0], [0.0, 1.0]])

        def disturbance_jacobian(self, state, time):
            return jnp.zeros((4, 1))

    drift = (case["params"]["drift_x"], case["params"]["drift_y"]) if "drift_x" in case["params"] else None
    dynamics = Planar(case["params"]["max_accel"], drift)
    shape, g = terminal(case)
    grid = hj.Grid.from_lattice_parameters_and_boundary_conditions(
        hj.sets.Box(np.array(case["lo"]), np.array(case["hi"])), tuple(shape))
    settings = hj.SolverSettings.with_accuracy("medium", CFL_number=CFL)
    values = jnp.asarray(g)
    target = -case["tf"]
    # The grid is an argument, not a constant to fold; one jitted TVD-RK2 step per call, so that
    # the steps can be counted.
    one = jax.jit(lambda g, t, v: settings.time_integrator(settings, dynamics, g, t, v, target))
    one(grid, 0.0, values)[1].block_until_ready()  # compile outside the clock
    start = time.perf_counter()
    t, steps = 0.0, 0
    while abs(target - t) > 0:
        t, values = one(grid, t, values)
        t = float(t)
        steps += 1
    values.block_until_ready()
    return time.perf_counter() - start, steps, np.asarray(values).ravel()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--skip-numpy", action="store_true")
    parser.add_argument("--skip-jax", action="store_true")
    args = parser.parse_args()
    print(f"{'case':28} {'solver':16} {'steps':>5} {'seconds':>8} {'ns/node/eval':>13} {'vs module':>10}")
    for name, case in CASES.items():
        nodes = case["n"] ** 4
        seconds, steps, ours = run_native(name, case)
        mine = per_node(seconds, steps, nodes)
        print(f"{name + ' ' + str(case['n']) + '^4':28} {'module':16} {steps:5d} {seconds:8.2f} {mine:13.1f}")
        peers = []
        if not args.skip_numpy:
            peers.append(("numpy", run_numpy))
        if not args.skip_jax:
            try:
                import hj_reachability  # noqa: F401
                peers.append(("hj_reachability", run_jax))
            except ImportError:
                print("hj_reachability is not installed: skipped")
        for peer, run in peers:
            s, k, values = run(name, case)
            theirs = per_node(s, k, nodes)
            same = " (bit-identical)" if peer == "numpy" and np.array_equal(values, ours) else ""
            print(f"{'':28} {peer:16} {k:5d} {s:8.2f} {theirs:13.1f} {theirs / mine:9.1f}x{same}")


if __name__ == "__main__":
    main()
