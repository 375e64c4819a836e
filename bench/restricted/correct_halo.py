"""Differential correction of the L1 halo orbit that bench_peers.py propagates.

Earth-Moon CR3BP, mu = 0.012150585609624. The orbit starts on the x-z plane, (x0, 0, z0, 0, vy0, 0),
and is symmetric about it, so it is periodic when the next crossing of y = 0 has vx = vz = 0.
With z0 = 0.05 held fixed, Newton's method on (x0, vy0) drives (vx, vz) at that crossing to zero;
the Jacobian is the state transition matrix corrected for the shift of the crossing time. scipy's
DOP853 at rtol = atol = 1e-13 with a terminal event finds the crossing. The result (printed as
Python literals) is embedded in bench_peers.py.

Run from the repository root: .venv/bin/python bench/restricted/correct_halo.py
"""

import numpy as np
from scipy.integrate import solve_ivp

MU = 0.012150585609624
Z0 = 0.05


def rhs(t, s):
    x, y, z, vx, vy, vz = s[:6]
    d1, d2 = np.array([x + MU, y, z]), np.array([x - 1.0 + MU, y, z])
    r1, r2 = np.linalg.norm(d1), np.linalg.norm(d2)
    k1, k2 = (1.0 - MU) / r1**3, MU / r2**3
    acc = np.array([x + 2.0 * vy, y - 2.0 * vx, 0.0]) - k1 * d1 - k2 * d2
    u = np.diag([1.0, 1.0, 0.0]) - (k1 + k2) * np.eye(3)
    u += 3.0 * k1 / r1**2 * np.outer(d1, d1) + 3.0 * k2 / r2**2 * np.outer(d2, d2)
    a = np.zeros((6, 6))
    a[:3, 3:] = np.eye(3)
    a[3:, :3] = u
    a[3, 4], a[4, 3] = 2.0, -2.0
    return np.concatenate([[vx, vy, vz], acc, (a @ s[6:].reshape(6, 6)).ravel()])


def y_crossing(t, s):
    return s[1]


y_crossing.terminal, y_crossing.direction = True, -1.0  # y rises from 0 first: the half period


def half_period(x0, vy0):
    s0 = np.concatenate([[x0, 0.0, Z0, 0.0, vy0, 0.0], np.eye(6).ravel()])
    r = solve_ivp(rhs, (0.0, 10.0), s0, method="DOP853", rtol=1e-13, atol=1e-13, events=y_crossing)
    return r.t_events[0][0], r.y_events[0][0]


def correct(x0, vy0):
    for _ in range(20):
        t, s = half_period(x0, vy0)
        miss = np.array([s[3], s[5]])
        if np.max(np.abs(miss)) < 1e-13:
            return x0, vy0, 2.0 * t
        phi, ds = s[6:].reshape(6, 6), rhs(t, s)
        cols = [0, 4]  # x0 and vy0 vary; the crossing time moves with them
        jac = phi[np.ix_([3, 5], cols)] - np.outer(ds[[3, 5]], phi[1, cols]) / ds[1]
        dx0, dvy0 = np.linalg.solve(jac, -miss)
        x0, vy0 = x0 + dx0, vy0 + dvy0
    raise RuntimeError("differential correction did not converge")


def main():
    x0, vy0, period = correct(0.825, 0.15)
    s0 = np.concatenate([[x0, 0.0, Z0, 0.0, vy0, 0.0], np.eye(6).ravel()])
    r = solve_ivp(rhs, (0.0, period), s0, method="DOP853", rtol=1e-13, atol=1e-13, dense_output=True)
    z = r.sol(np.linspace(0.0, period, 2001))[2]
    eig = np.linalg.eigvals(r.y[6:, -1].reshape(6, 6))
    print(f"HALO_X0 = {float(x0)!r}\nHALO_Z0 = {Z0!r}\nHALO_VY0 = {float(vy0)!r}\nHALO_PERIOD = {float(period)!r}")
    print(f"# Az = max|z| = {np.max(np.abs(z)):.6f}, z range [{z.min():.6f}, {z.max():.6f}]")
    print(f"# periodicity |s(T) - s(0)| = {np.linalg.norm(r.y[:6, -1] - s0[:6]):.2e}")
    print(f"# largest monodromy eigenvalue modulus {np.max(np.abs(eig)):.1f}")


if __name__ == "__main__":
    main()
