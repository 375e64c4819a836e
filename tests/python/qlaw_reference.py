"""An independent numpy transcription of the Q-law steering and its equations of motion, for the
tests and the benchmarks."""
import math

import numpy as np

G0 = 9.81


def _angle(cosine, sign):
    x = math.acos(min(1.0, max(-1.0, cosine)))
    return 2.0 * math.pi - x if sign < 0.0 else x


def elements(r, v, mu):
    r, v = np.asarray(r, float), np.asarray(v, float)
    rn, vn = np.linalg.norm(r), np.linalg.norm(v)
    h = np.cross(r, v)
    node = np.array([-h[1], h[0], 0.0])
    n = math.hypot(h[0], h[1])
    ev = ((vn**2 - mu / rn) * r - np.dot(r, v) * v) / mu
    e = np.linalg.norm(ev)
    a = -mu / (2.0 * (vn**2 / 2.0 - mu / rn))
    i = math.acos(min(1.0, max(-1.0, h[2] / np.linalg.norm(h))))
    raan = argp = 0.0
    if n > 1e-12:
        raan = _angle(-h[1] / n, h[0])
    if n > 1e-12 and e > 1e-10:
        argp = _angle(np.dot(node, ev) / (n * e), ev[2])
        nu = _angle(np.dot(ev, r) / (e * rn), np.dot(r, v))
    elif n > 1e-12:
        nu = _angle(np.dot(node, r) / (n * rn), r[2])
    elif e > 1e-10:
        argp = _angle(ev[0] / e, ev[1])
        nu = _angle(np.dot(ev, r) / (e * rn), np.dot(r, v))
    else:
        nu = _angle(r[0] / rn, r[1])
    return a, e, i, raan, argp, nu


def max_rates(a, e, argp, mu, F):
    if F <= 0.0:
        return 1.0, 1.0, 1.0
    p = a * (1 - e**2)
    h = math.sqrt(mu * p)
    theta = np.arange(18) * 2 * math.pi / 18
    r = p / (1 + e * np.cos(theta))
    a_rate = np.hypot(2 * a**2 * p / (h * r), 2 * a**2 * e * np.sin(theta) / h)
    e_rate = np.hypot(p * np.sin(theta) / h, ((p + r) * np.cos(theta) + e * r) / h)
    i_rate = np.abs(r * np.cos(theta + argp) / h)
    return tuple(F * np.nanmax(np.append(x, 0.0)) for x in (a_rate, e_rate, i_rate))


def q_value(oe, target, rates):
    return sum(((x - x_t) / w) ** 2 for x, x_t, w in zip(oe, target, rates) if w > 0)


def steering(state, target, mu, t_max):
    """(a, e, i, Q, unit inertial thrust direction)."""
    state = np.asarray(state, float)
    r, v, mass = state[:3], state[3:6], state[6]
    a, e, i, _, argp, nu = elements(r, v, mu)
    F = t_max / mass / 1000.0
    rates = max_rates(a, e, argp, mu, F)
    Q = lambda *oe: q_value(oe, target, rates)  # noqa: E731
    da = max(0.001 * a, 1.0)
    grad = np.array([(Q(a + da, e, i) - Q(a - da, e, i)) / (2 * da),
                     (Q(a, e + 1e-6, i) - Q(a, e - 1e-6, i)) / 2e-6,
                     (Q(a, e, i + 1e-8) - Q(a, e, i - 1e-8)) / 2e-8])
    p = a * (1 - e**2)
    h = math.sqrt(mu * p)
    rn = np.linalg.norm(r)
    B = np.array([[2 * a**2 * e * math.sin(nu) / h, 2 * a**2 * p / (h * rn), 0.0],
                  [p * math.sin(nu) / h, ((p + rn) * math.cos(nu) + rn * e) / h, 0.0],
                  [0.0, 0.0, rn * math.cos(argp + nu) / h]])
    D = B.T @ grad
    u_rtn = np.array([0.0, 1.0, 0.0])
    if not np.linalg.norm(D) < 1e-15:
        u_rtn = -D / np.linalg.norm(D)
        u_rtn = u_rtn / np.linalg.norm(u_rtn)
    R = r / rn
    hv = np.cross(r, v)
    if np.linalg.norm(hv) < 1e-15:
        u = u_rtn[0] * R
    else:
        H = hv / np.linalg.norm(hv)
        u = u_rtn[0] * R + u_rtn[1] * np.cross(H, R) + u_rtn[2] * H
    return a, e, i, Q(a, e, i), u


def eom(t, y, target, mu, t_max, isp):
    u = steering(y, target, mu, t_max)[4]
    r = y[:3]
    acc = -mu * r / np.linalg.norm(r) ** 3 + t_max / y[6] / 1000.0 * u
    return np.concatenate([y[3:6], acc, [t_max / (isp * -G0)]])
