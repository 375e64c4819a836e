"""A plain numpy transcription of the HJB level-set solver, operation for operation.

Independent of the native code: grid nodes, ghost cells, ENO2 derivatives, the Lax-Friedrichs term,
Heun's march with its CFL steps and snapshot thinning, and the double-integrator and CR3BP models,
each written from the defining formulas with the same order of floating-point operations, so its
values agree with the module's bit for bit. The adapter hands the march -H (cost to go).
"""

import numpy as np


def grid_axes(minimum, maximum, shape):
    dx = [(hi - lo) / float(n) for lo, hi, n in zip(minimum, maximum, shape)]
    axes = [(np.arange(n, dtype=np.float64) + 0.5) * d + lo for lo, d, n in zip(minimum, dx, shape)]
    return dx, axes


def _ghost(E, F, d):
    sigma = np.where(E > 0.0, 1.0, np.where(E < 0.0, -1.0, 0.0))
    return (np.abs(E - F) * sigma) * d + E


def pad2(values, axis):
    """Two ghost layers on each side of `axis`, extrapolated away from zero."""
    v = np.moveaxis(values, axis, -1)
    lo_e, lo_f, hi_e, hi_f = v[..., 0], v[..., 1], v[..., -1], v[..., -2]
    parts = [_ghost(lo_e, lo_f, 2.0), _ghost(lo_e, lo_f, 1.0)]
    padded = np.concatenate([p[..., None] for p in parts] + [v]
                            + [_ghost(hi_e, hi_f, 1.0)[..., None], _ghost(hi_e, hi_f, 2.0)[..., None]], axis=-1)
    return padded


def _pick(a, b):
    return np.where(np.abs(a) < np.abs(b), a, b)


def eno2(values, axis, dx):
    L = pad2(values, axis)
    n = values.shape[axis]
    d1 = (L[..., 1:] - L[..., :-1]) / dx
    d2 = (d1[..., 1:] - d1[..., :-1]) * (0.5 / dx)
    minus = dx * _pick(d2[..., :n], d2[..., 1:n + 1]) + d1[..., 1:n + 1]
    plus = d1[..., 2:n + 2] - dx * _pick(d2[..., 1:n + 1], d2[..., 2:n + 2])
    return np.moveaxis(minus, -1, axis), np.moveaxis(plus, -1, axis)


def _control(U):
    return np.where(U < 0.0, U, 0.0)


class DoubleIntegrator:
    def __init__(self, drift, max_accel, fuel_weight):
        self.drift_x, self.drift_y = drift
        self.max_accel, self.fuel_weight = max_accel, fuel_weight

    def drift(self, X):
        return np.full(X[0].shape, self.drift_x), np.full(X[0].shape, self.drift_y)

    def hamiltonian(self, t, X, P):
        c = _control(self.fuel_weight - self.max_accel * np.hypot(P[2], P[3]))
        return (((P[0] * X[2] + P[1] * X[3]) + P[2] * self.drift_x) + P[3] * self.drift_y) + c

    def bounds(self, t, X):
        full = np.ones(X[0].shape)
        return [np.abs(X[2]), np.abs(X[3]), full * (abs(self.drift_x) + self.max_accel),
                full * (abs(self.drift_y) + self.max_accel)]


class Cr3bp:
    def __init__(self, mu, max_accel, fuel_weight):
        self.mu, self.max_accel, self.fuel_weight = mu, max_accel, fuel_weight

    def drift(self, X):
        mu = self.mu
        x, y, vx, vy = X
        dx1, dx2 = x + mu, (x - 1.0) + mu
        r1 = np.sqrt(y * y + dx1 * dx1)
        r2 = np.sqrt(y * y + dx2 * dx2)
        r1 = np.where(r1 >= 1e-10, r1, 1e-10)
        r2 = np.where(r2 >= 1e-10, r2, 1e-10)
        k1, k2 = 1.0 / ((r1 * r1) * r1), 1.0 / ((r2 * r2) * r2)
        ax = ((2.0 * vy + x) - ((1.0 - mu) * dx1) * k1) - (mu * dx2) * k2
        ay = ((y - 2.0 * vx) - ((1.0 - mu) * y) * k1) - (mu * y) * k2
        return ax, ay

    def hamiltonian(self, t, X, P):
        ax, ay = self.drift(X)
        c = _control(self.fuel_weight - self.max_accel * np.hypot(P[2], P[3]))
        return (((P[0] * X[2] + P[1] * X[3]) + ax * P[2]) + ay * P[3]) + c

    def bounds(self, t, X):
        ax, ay = self.drift(X)
        return [np.abs(X[2]), np.abs(X[3]), np.abs(ax) + self.max_accel, np.abs(ay) + self.max_accel]


def evaluate(model, tf, tau, phi, X, dx):
    """(rhs, stable step) of the level-set term in time-to-go."""
    minus, plus = zip(*(eno2(phi, a, dx[a]) for a in range(phi.ndim)))
    central = [(m + p) * 0.5 for m, p in zip(minus, plus)]
    H = -model.hamiltonian(tf - tau, X, central)
    alphas = model.bounds(tf - tau, X)
    D = np.zeros(phi.shape)
    S = np.float64(0.0)
    for a in range(phi.ndim):
        D = D + (plus[a] - minus[a]) * (alphas[a] * 0.5)
        S = S + np.fmax.reduce(alphas[a].ravel(), initial=0.0) / dx[a]
    with np.errstate(divide="ignore"):
        stable = np.float64(1.0) / S
    return -(H - D), stable


def _fmin(a, b):
    return b if np.isnan(a) else a if np.isnan(b) else min(a, b)


class Recorder:
    def __init__(self, n):
        self.max = min(max((1 << 32) // (8 * n), 2), 64)
        self.stride, self.calls, self.times, self.blocks, self.last_kept = 1, 0, [], [], False

    def record(self, t, values):
        self.last_kept = self.calls % self.stride == 0
        if self.last_kept:
            self.times.append(t)
            self.blocks.append(values.copy())
            if len(self.times) > self.max:
                self.stride *= 2
                self.last_kept = (len(self.times) - 1) % 2 == 0
                self.times, self.blocks = self.times[::2], self.blocks[::2]
        self.calls += 1

    def keep_last(self, t, values):
        if self.last_kept:
            return
        if len(self.times) < self.max:
            self.times.append(t)
            self.blocks.append(values.copy())
        else:
            self.times[-1], self.blocks[-1] = t, values.copy()


def solve(terminal, minimum, maximum, shape, t0, tf, model, cfl, max_step):
    """(times, values of shape [len(times), *shape], steps), as the module returns them."""
    dx, axes = grid_axes(minimum, maximum, shape)
    X = np.meshgrid(*axes, indexing="ij")
    phi = np.asarray(terminal, dtype=np.float64).reshape(shape)
    rec = Recorder(phi.size)
    rec.record(0.0, phi)
    tau, steps = 0.0, 0
    horizon = tf - t0
    eps = abs(horizon) * 2.220446049250313e-14
    while horizon - tau >= eps:
        remaining = horizon - tau
        L1, s1 = evaluate(model, tf, tau, phi, X, dx)
        dt = _fmin(_fmin(cfl * s1, remaining), max_step)
        phi1 = L1 * dt + phi
        L2, _ = evaluate(model, tf, tau + dt, phi1, X, dx)
        phi = (phi + (L2 * dt + phi1)) * 0.5
        tau = tau + dt
        steps += 1
        rec.record(tau, phi)
    rec.keep_last(tau, phi)
    times = [tf - t for t in reversed(rec.times)]
    return times, np.array(list(reversed(rec.blocks))), steps
