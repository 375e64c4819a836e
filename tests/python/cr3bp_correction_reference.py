"""An independent CR3BP single-shooting corrector: numpy equations and STM, scipy's DOP853 at
rtol = atol = 1e-13 on its own steps, numpy linear solves. Shared by the periodic-orbit tests and
the benchmark."""
import numpy as np
from scipy.integrate import solve_ivp


def cr3bp_field(mu, s):
    x, y, z, vx, vy, vz = s[:6]
    r1 = np.sqrt((x + mu) ** 2 + y * y + z * z)
    r2 = np.sqrt((x - 1 + mu) ** 2 + y * y + z * z)
    ax = x + 2 * vy - (1 - mu) * (x + mu) / r1**3 - mu * (x - 1 + mu) / r2**3
    ay = y - 2 * vx - (1 - mu) * y / r1**3 - mu * y / r2**3
    az = -(1 - mu) * z / r1**3 - mu * z / r2**3
    return np.array([vx, vy, vz, ax, ay, az])


def cr3bp_matrix(mu, s):
    """A = ∂f/∂x at the position of s."""
    x, y, z = s[:3]
    d1, d2 = np.array([x + mu, y, z]), np.array([x - 1 + mu, y, z])
    r1, r2 = np.linalg.norm(d1), np.linalg.norm(d2)
    u = np.diag([1.0, 1.0, 0.0]) - ((1 - mu) / r1**3 + mu / r2**3) * np.eye(3)
    u += 3 * (1 - mu) / r1**5 * np.outer(d1, d1) + 3 * mu / r2**5 * np.outer(d2, d2)
    a = np.zeros((6, 6))
    a[:3, 3:] = np.eye(3)
    a[3:, :3] = u
    a[3, 4], a[4, 3] = 2.0, -2.0
    return a


def propagate_with_stm(mu, x0, period):
    """x(T) and Φ(T) on DOP853's own steps."""
    def rhs(t, s):
        return np.concatenate([cr3bp_field(mu, s), (cr3bp_matrix(mu, s) @ s[6:].reshape(6, 6)).ravel()])
    s0 = np.concatenate([x0, np.eye(6).ravel()])
    sol = solve_ivp(rhs, (0.0, period), s0, method="DOP853", rtol=1e-13, atol=1e-13)
    return sol.y[:6, -1], sol.y[6:, -1].reshape(6, 6)


def jacobian_and_residual(mu, x0, xt, phi, constraints, targets, free, full_period):
    """The corrector's linear system: rows are constraints, columns free variables (6 is T)."""
    c = list(constraints)
    r = xt[c] - (np.asarray(x0)[c] if full_period else np.asarray(targets, dtype=float))
    f = cr3bp_field(mu, xt)
    jac = np.zeros((len(c), len(free)))
    for j, v in enumerate(free):
        if v == 6:
            jac[:, j] = f[c]
        else:
            jac[:, j] = phi[c, v] - (np.array(c) == v) * (1.0 if full_period else 0.0)
    return jac, r


def correct(mu, x0, period, constraints, targets, free, full_period=False, recover_halo_time=False,
            max_iterations=50, tolerance=1e-12):
    """Newton iterations as the native corrector runs them; returns (x0, T, iterations)."""
    x0 = np.array(x0, dtype=float)
    for k in range(1, max_iterations + 1):
        xt, phi = propagate_with_stm(mu, x0, period)
        jac, r = jacobian_and_residual(mu, x0, xt, phi, constraints, targets, free, full_period)
        if np.linalg.norm(r) < tolerance:
            return x0, period, k
        delta = np.linalg.solve(jac, r) if jac.shape[0] == jac.shape[1] else np.linalg.pinv(jac) @ r
        for j, v in enumerate(free):
            if v == 6:
                period -= delta[j]
            else:
                x0[v] -= delta[j]
        if recover_halo_time and period < 0.02:
            period = 0.25
        elif period <= 0:
            period = 0.1 if full_period else 1e-6
    raise RuntimeError("reference correction did not converge")
