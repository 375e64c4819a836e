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


# ---- family walks, with the accumulated amplitude and x0 sequences of the native generators ----

def propagate(mu, x0, period, t_eval=None):
    """States on t_eval (or the final state) by DOP853 at rtol = atol = 1e-13 on its own steps."""
    sol = solve_ivp(lambda t, s: cr3bp_field(mu, s), (0.0, period), np.asarray(x0, dtype=float), method="DOP853",
                    rtol=1e-13, atol=1e-13, t_eval=t_eval)
    return sol.y.T if t_eval is not None else sol.y[:, -1]


def closure(mu, x0, period):
    return float(np.max(np.abs(propagate(mu, x0, period) - np.asarray(x0))))


def uniform_grid(period, n):
    h = period / (n - 1)
    return [i * h for i in range(n - 1)] + [period]


def moon_distance_range(mu, x0, period, n=1000):
    s = propagate(mu, x0, period, uniform_grid(period, n))
    d = np.sqrt((s[:, 0] - (1 - mu)) ** 2 + s[:, 1] ** 2 + s[:, 2] ** 2)
    return float(d.min()), float(d.max())


def collinear_point(mu, point):
    """x_l and the in-plane centre frequency, by brentq and the linearised planar flow."""
    from scipy.optimize import brentq

    def ax(x):
        return x - (1 - mu) * (x + mu) / abs(x + mu) ** 3 - mu * (x - 1 + mu) / abs(x - 1 + mu) ** 3
    a, b = {1: (-mu + 1e-6, 1 - mu - 1e-6), 2: (1 - mu + 1e-6, 2.0)}[point]
    x_l = brentq(ax, a, b, xtol=1e-16, rtol=1e-15)
    planar = cr3bp_matrix(mu, np.array([x_l, 0.0, 0.0]))[np.ix_([0, 1, 3, 4], [0, 1, 3, 4])]
    return x_l, float(np.max(np.abs(np.linalg.eigvals(planar).imag)))


HALO = ([1, 3, 5], [0.0] * 3, [0, 4, 6])


def halo_member(mu, z0, point, previous=None):
    """(x0, period) of the halo orbit of seed amplitude z0, seeded as the native corrector seeds it."""
    if previous is None:
        x_l, w = collinear_point(mu, point)
        c = 1.0 if point == 1 else -1.0
        seed, half = [x_l - c * 0.05 * abs(z0), 0.0, z0, 0.0, 0.5 * c * w * np.sqrt(abs(z0)), 0.0], np.pi / w
    else:
        seed, half = [previous[0][0], 0.0, z0, 0.0, previous[0][4], 0.0], previous[1] / 2
    x0, half, _ = correct(mu, seed, half, *HALO, recover_halo_time=True, max_iterations=150)
    return x0, 2 * half


def halo_walk(mu, length_km, point, max_amplitude_km, n_orbits):
    target = max_amplitude_km / length_km
    z0 = np.copysign(0.001, max_amplitude_km)
    members = [halo_member(mu, z0, point)]
    d = 1.0 if target - z0 > 0 else -1.0
    while len(members) < n_orbits:
        remaining = (target - z0) * d
        if remaining <= 1e-12:
            break
        z0 += min(remaining, 0.001) * d
        members.append(halo_member(mu, z0, point, members[-1]))
    return members


def nrho_l2_walk(mu, length_km, radius_km, sign, cap_km, n_orbits):
    """(x0, period, perilune height km) of the members of the x0 walk from the built-in seed."""
    state = np.array([1.128103754424342, 0.0, sign * 0.17883236940616654, 0.0, -0.22553424464298827, 0.0])
    period = 2.9899387540796956
    cap = (cap_km + radius_km) / length_km
    members = []
    for step in range(601):
        if step > 0:
            seed = [state[0] - 0.005, 0.0, state[2], 0.0, state[4], 0.0]
            state, half, _ = correct(mu, seed, period / 2, [1, 3, 5], [0.0] * 3, [2, 4, 6], recover_halo_time=True,
                                     max_iterations=150)
            period = 2 * half
        r_min = moon_distance_range(mu, state, period)[0]
        if r_min <= cap:
            members.append((state.copy(), period, r_min * length_km - radius_km))
        if len(members) == n_orbits or (step > 0 and r_min * length_km <= 500 + radius_km):
            return members
    return members


def axial_walk(mu, length_km, point, max_amplitude_km, n_orbits):
    """(state, period, amplitude km) of the members of the vz0 walk, for walks that need no halving."""
    x, vy, period = {1: (0.78157319, 0.4432003, 3.9500220877036183), 2: (1.0295, 0.72543427, 4.310490051967385)}[point]
    state = np.array([x, 0.0, 0.0, 0.0, vy, 0.0])
    s = np.copysign(1.0, max_amplitude_km)
    vz0, limit = 0.001 * s, abs(max_amplitude_km) / length_km
    members = []
    while len(members) < n_orbits:
        seed = [state[0], 0.0, 0.0, 0.0, state[4], vz0]
        state, half, _ = correct(mu, seed, period / 2, [1, 2, 3], [0.0] * 3, [0, 4, 6], max_iterations=150)
        period = 2 * half
        z_max = float(np.max(np.abs(propagate(mu, state, period, uniform_grid(period, 300))[:, 2])))
        if z_max > limit:
            break
        members.append((state.copy(), period, z_max * length_km))
        vz0 = state[5] + 0.005 * s
    return members


# ---- planar families about L4/L5 and the DRO walk ----

def jacobi_constant(mu, s):
    x, y, z, vx, vy, vz = s[:6]
    r1 = np.sqrt((x + mu) ** 2 + y * y + z * z)
    r2 = np.sqrt((x - 1 + mu) ** 2 + y * y + z * z)
    return x * x + y * y + 2 * (1 - mu) / r1 + 2 * mu / r2 - (vx * vx + vy * vy + vz * vz)


def l45_distance_range(mu, x0, period, point, n=400):
    s = propagate(mu, x0, period, uniform_grid(period, n))
    y_l = np.sqrt(3) / 2 * (1 if point == 4 else -1)
    d = np.hypot(s[:, 0] - (0.5 - mu), s[:, 1] - y_l)
    return float(d.min()), float(d.max())


DRO_SEED_X0 = 0.79188556619742
DRO_STEPS = [0.005 / 2**k for k in range(6)]


def dro_member(mu, x0, previous=None):
    """(state, period) of the DRO through x0, or None where the native walk would refuse it."""
    if x0 >= 1 - mu:
        return None
    seed, guess = ([x0, 0.0, previous[0][2], 0.0, previous[0][4], 0.0], previous[1]) if previous else \
        ([x0, 0.0, 0.0, 0.0, 0.53682, 0.0], 3.0)
    try:
        state, half, _ = correct(mu, seed, 0.5 * guess, [1, 3], [0.0, 0.0], [4, 6])
    except (RuntimeError, np.linalg.LinAlgError):
        return None
    return None if 2 * half > 1.2 * guess else (state, 2 * half)


def dro_amplitude_km(mu, length_km, orbit):
    lo, hi = moon_distance_range(mu, orbit[0], orbit[1], 4000)
    return (lo + hi) / 2 * length_km


def dro_walk(mu, length_km, min_km, max_km, n_orbits):
    """(state, period, amplitude km) of the members of the native x0 walk, sorted by amplitude."""
    seed = dro_member(mu, DRO_SEED_X0)
    a0 = dro_amplitude_km(mu, length_km, seed)
    members = [(*seed, a0)] if min_km <= a0 <= max_km else []
    directions = [1.0] if a0 >= max_km else [-1.0] if a0 <= min_km else [1.0, -1.0]
    for w in directions:
        previous = seed
        for _ in range(600):
            if len(members) >= n_orbits:
                break
            orbit = next((o for s in DRO_STEPS if (o := dro_member(mu, previous[0][0] + w * s, previous))), None)
            if orbit is None:
                break
            a = dro_amplitude_km(mu, length_km, orbit)
            if min_km <= a <= max_km:
                members.append((*orbit, a))
            if (w > 0 and a < min_km) or (w < 0 and a > max_km):
                break
            previous = orbit
    return sorted(members, key=lambda m: m[2])
