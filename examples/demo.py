"""A first look at the native core: constants, one Runge-Kutta step, a CR3BP orbit and SPICE time."""
import math
import os

import _integrators as native

print(native.hello_integrators(), "- interface version", native._py_abi_version())
constants = native._propagation_constants
mu = constants.constant_value_py("datum.DE440.mu")
print("Earth-Moon mass ratio (DE440):", mu)

step = native.rk_step(native.RkMethod.PD45, 0.0, [1.0], 0.1, 1e-8, lambda t, y: [y[0]])
print("one PD45 step of y' = y from y(0) = 1 with h = 0.1:", step, "exact:", math.exp(0.1))

# A planar orbit about L1's neighbourhood, its Jacobi constant kept by the propagator.
start = [0.82, 0.0, 0.0, 0.0, 0.16, 0.0]
orbit = native.propagate_cr3bp_stm_py(mu, (0.0, 2.0), [0.0, 1.0, 2.0], start, 1e-12, 1e-12)


def jacobi(s):
    x, y, z, vx, vy, vz = s
    r1 = math.dist((x, y, z), (-mu, 0, 0))
    r2 = math.dist((x, y, z), (1 - mu, 0, 0))
    return x * x + y * y + 2 * (1 - mu) / r1 + 2 * mu / r2 - (vx * vx + vy * vy + vz * vz)


for t, s in zip(orbit["time"], orbit["states"]):
    print(f"t = {t:.1f}: x = {s[0]:+.12f}, y = {s[1]:+.12f}, Jacobi = {jacobi(s):.15f}")
print("steps:", orbit["n_steps"], "largest STM entry at t = 2:", max(map(abs, orbit["stm"][-1])))

# The module's own SPICE: the leap-second kernel shipped with the tests turns ET into UTC.
kernel = os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures", "kernels", "leapseconds.tls")
native.spice_furnsh(kernel)
print("ET 0 in UTC (year, month, day, hour, minute, second):",
      [column[0] for column in native.batch_et_to_utc_py([0.0])])
