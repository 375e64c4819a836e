"""Centre-manifold reduction, Lie-series transforms and the FFT against Python peers, in one run.

- center_manifold_reduce_py on the Earth-Moon L2 Hamiltonian (degree 8 and 10, projected to
  quasi-Floquet coordinates by project_hamiltonian_qf_py, its coefficients given a 10 % periodic
  modulation so that the frequency-domain solve runs), N = 8 and 64 samples, steps
  ["invariant", "center"], against a numpy transcription of the same algorithm.
- qf_to_cm_py with the generating terms of orders 3-8 of that reduction (sample 0) against
  scipy's DOP853 on the same 12-real flow with a vectorised numpy field, at matched error.
- The FFT (forward + inverse) against numpy.fft, timed natively by fft_native.

Run through bench/normal_form/run.sh."""
import argparse
import math
import subprocess
import sys
import time

import numpy as np
from scipy.integrate import solve_ivp
from scipy.optimize import brentq

from _integrators import (build_cr3bp_hamiltonian_py, center_manifold_reduce_py, project_hamiltonian_qf_py,
                          qf_to_cm_py)

MU_EM = 0.012150585609624
S = 0.7071067811865475
J = np.block([[np.zeros((3, 3)), np.eye(3)], [-np.eye(3), np.zeros((3, 3))]])


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


# ---- the Earth-Moon L2 Hamiltonian in quasi-Floquet coordinates ----

def l2_hamiltonian(degree):
    gamma = brentq(lambda g: g ** 5 + (3 - MU_EM) * g ** 4 + (3 - 2 * MU_EM) * g ** 3 - MU_EM * g ** 2
                   - 2 * MU_EM * g - MU_EM, 0.01, 0.5, xtol=1e-300)
    pows, coefs = build_cr3bp_hamiltonian_py(MU_EM, gamma, gamma / (1 + gamma), degree)
    s = np.zeros((6, 6))
    for key, c in zip(pows, coefs):
        if sum(key) == 2:
            i = [v for v, e in enumerate(key) for _ in range(e)]
            s[i[0], i[1]] += c
            s[i[1], i[0]] += c
    vals, vecs = np.linalg.eig(J @ s)
    real = [i for i in range(6) if abs(vals[i].imag) < 1e-9]
    lam = max(vals[i].real for i in real)
    u = vecs[:, min(real, key=lambda i: abs(vals[i] - lam))].real
    v = vecs[:, min(real, key=lambda i: abs(vals[i] + lam))].real
    v = v / (u @ J @ v)
    cols, omegas = [], []
    for i in sorted((i for i in range(6) if vals[i].imag > 1e-9), key=lambda i: abs(vecs[2, i])):
        a, b = vecs[:, i].real, vecs[:, i].imag
        area = a @ J @ b
        if area < 0:
            b, area = -b, -area
        cols.append((a / math.sqrt(area), b / math.sqrt(area)))
        omegas.append(vals[i].imag)
    basis = np.column_stack([u, cols[0][0], cols[1][0], v, cols[0][1], cols[1][1]])
    qp, (qc,) = project_hamiltonian_qf_py(pows, coefs, [list(basis.reshape(36))])
    higher = [(tuple(p), c) for p, c in zip(qp, qc) if sum(p) >= 3 and abs(c) > 1e-15]
    return lam, omegas[0], omegas[1], higher


def modulated(higher, tlist):
    return [list(c * (1 + 0.1 * np.sin(tlist + 0.7 * i))) for i, (_, c) in enumerate(higher)]


# ---- numpy transcription of the reduction ----

def complexify(poly, to_real):
    """poly: order -> {key: complex array}."""
    out = {}
    for order, bucket in poly.items():
        target = out.setdefault(order, {})
        for key, series in bucket.items():
            terms = {key: 1.0 + 0j}
            for v in range(6):
                e = key[v]
                if e == 0 or v in (0, 3):
                    continue
                q = v if v < 3 else v - 3
                if not to_real:
                    rows = ((q, S), (q + 3, 1j * S)) if v < 3 else ((q + 3, S), (q, 1j * S))
                else:
                    rows = ((q, S), (q + 3, -1j * S)) if v < 3 else ((q, -1j * S), (q + 3, S))
                nxt = {}
                for m, f in terms.items():
                    base = list(m)
                    base[v] -= e
                    for j in range(e + 1):
                        k = list(base)
                        k[rows[0][0]] += e - j
                        k[rows[1][0]] += j
                        k = tuple(k)
                        nxt[k] = nxt.get(k, 0) + f * math.comb(e, j) * rows[0][1] ** (e - j) * rows[1][1] ** j
                terms = nxt
            for m, f in terms.items():
                target[m] = target[m] + series * f if m in target else series * f
    return out


def prune(bucket, n):
    out = {k: v for k, v in bucket.items() if len(v) and np.mean(np.abs(v)) > 1e-15}
    return out or {(0,) * 6: np.zeros(n, complex)}


def solve(g, a, b, t, guard):
    n = len(g)
    if n < 2:
        return np.zeros(n, complex)
    if np.max(np.abs(g - g[0])) <= 0.01 * max(np.max(np.abs(g)), 1.0):
        return np.full(n, -g[0] / complex(a, b))
    pad = max(math.ceil(0.2 * n), 1)
    m = min(n, pad)
    x = np.concatenate([g[:m][::-1], g, g[n - m:][::-1]])
    omega = 2 * np.pi * np.fft.fftfreq(len(x), d=t[1] - t[0])
    omega[np.abs(omega) < 1e-12] = 1e-12
    w_hat = np.fft.fft(x) / (-a + 1j * (omega - b))
    if guard:
        mag = np.abs(w_hat)
        med = np.median(mag)
        mad = np.median(np.abs(mag - med))
        if mad != 0:
            thr = med + mad / 0.6745 * 1e6
            over = mag > thr
            if over.any():
                w_hat[over] *= thr / mag[over]
    return np.fft.ifft(w_hat)[pad:pad + n]


def bracket(t, w, n):
    out = {}
    for tk, ts in t.items():
        if not ts.any():
            continue
        for wk, ws in w:
            for j in range(3):
                c = tk[j] * wk[j + 3] - tk[j + 3] * wk[j]
                if c == 0:
                    continue
                key = [x + y for x, y in zip(tk, wk)]
                key[j] -= 1
                key[j + 3] -= 1
                if min(key) < 0:
                    continue
                prod = c * (ts * ws)
                if prod.any():
                    key = tuple(key)
                    out[key] = out[key] + prod if key in out else prod
    return out or {(0,) * 6: np.zeros(n, complex)}


def homological_step(h, max_order, t, lam, wp, wv, step):
    n = len(t)
    keep = (lambda k: k[0] == k[3]) if step == "invariant" else (lambda k: k[:3] == k[3:])
    w_by_order = {}
    for order in range(3, max_order + 1):
        bucket = h.setdefault(order, {})
        gen, solved = {}, set()
        for key, series in list(bucket.items()):
            if keep(key):
                gen[key] = np.zeros(n, complex)
                continue
            a = (key[3] - key[0]) * lam
            b = (key[4] - key[1]) * wp + (key[5] - key[2]) * wv
            gen[key] = solve(series, a, b, t, step == "center")
            solved.add(key)
        w_by_order[order] = dict(gen)
        live = [(k, v) for k, v in gen.items() if v.any()]
        for s in range(max_order - 1, 1, -1):
            if not h.get(s):
                continue
            tm = dict(h[s])
            depth = 1
            for target in range(s + order - 2, max_order + 1, order - 2):
                tm = {k: v / depth for k, v in bracket(tm, live, n).items()}
                dest = h.setdefault(target, {})
                for k, v in tm.items():
                    dest[k] = dest[k] + v if k in dest else v.copy()
                depth += 1
        if step == "invariant":
            h[order] = {k: v for k, v in h[order].items() if k[0] == k[3]}
        else:
            h[order] = {k: v for k, v in h[order].items() if k not in solved}
        if not h[order]:
            h[order] = {(0,) * 6: np.zeros(n, complex)}
    for order in list(h):
        if h[order]:
            h[order] = prune(h[order], n)
        else:
            del h[order]
    return w_by_order


def numpy_reduce(tlist, lam, wp, wv, max_order, steps, higher, coefs):
    n = len(tlist)
    h = {2: {}}
    for key, c in [((1, 0, 0, 1, 0, 0), lam), ((0, 2, 0, 0, 0, 0), wp / 2), ((0, 0, 0, 0, 2, 0), wp / 2),
                   ((0, 0, 2, 0, 0, 0), wv / 2), ((0, 0, 0, 0, 0, 2), wv / 2)]:
        h[2][key] = np.full(n, complex(c))
    for (key, _), c in zip(higher, coefs):
        bucket = h.setdefault(sum(key), {})
        series = np.array(c, dtype=complex)
        bucket[key] = bucket[key] + series if key in bucket else series
    w_all = []
    for step in steps:
        h = complexify(h, False)
        w = homological_step(h, max_order, tlist, lam, wp, wv, step)
        h = {o: {k: v.real + 0j for k, v in b.items()} for o, b in complexify(h, True).items()}
        w_all += [(step, o, k, v) for o, b in w.items() for k, v in b.items()]
    merged = {}
    for bucket in h.values():
        for k, v in bucket.items():
            merged[k] = merged[k] + v if k in merged else v
    return w_all, {k: v.real for k, v in prune(merged, len(tlist)).items()}


def check_reduction(ours, reference):
    _, pows, coefs, _, _ = ours
    got = {tuple(k): np.array(c) for k, c in zip(pows, coefs)}
    scale = max(np.abs(v).max() for v in reference.values())
    for k in set(got) | set(reference):
        a, b = got.get(k, 0.0), reference.get(k, 0.0)
        assert np.max(np.abs(a - b)) <= 1e-9 * scale, k


# ---- Lie transforms ----

C_MAT = np.zeros((6, 6), complex)
C_MAT[0, 0] = C_MAT[3, 3] = 1
for _j in (1, 2):
    C_MAT[_j, _j] = C_MAT[_j + 3, _j + 3] = S
    C_MAT[_j, _j + 3] = C_MAT[_j + 3, _j] = -1j * S
R_MAT = C_MAT.conj().T
PAIR = np.array([3, 4, 5, 0, 1, 2])
SIGN = np.array([1, 1, 1, -1, -1, -1])


def numpy_field(exps, coefs):
    exps = np.array(exps)
    lowered = [np.where(np.arange(6) == j, np.maximum(exps - 1, 0), exps) for j in range(6)]
    factors = [coefs * exps[:, j] for j in range(6)]

    def field(_, y):
        z = y[:6] + 1j * y[6:]
        dz = np.empty(6, complex)
        for i in range(6):
            j = PAIR[i]
            dz[i] = SIGN[i] * np.sum(factors[j] * np.prod(z ** lowered[j], axis=1))
        return np.concatenate([dz.real, dz.imag])
    return field


def scipy_transform(x, series, rtol, atol):
    z = C_MAT @ np.array(x, dtype=complex)
    for order, exps, re, im in sorted(series, key=lambda s: s[0]):
        c = -(np.array(re) + 1j * np.array(im))
        sol = solve_ivp(numpy_field(exps, c), (0, 1), np.concatenate([z.real, z.imag]), method="DOP853",
                        rtol=rtol, atol=atol)
        z = sol.y[:6, -1] + 1j * sol.y[6:, -1]
    return (R_MAT @ z).real


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fft-native", required=True)
    args = parser.parse_args()

    print("| degree | N | input terms | ours [ms] | numpy transcription [ms] | ratio |")
    print("|---|---|---|---|---|---|")
    w8 = None
    for degree in (8, 10):
        lam, wp, wv, higher = l2_hamiltonian(degree)
        pows = [list(k) for k, _ in higher]
        for n in (8, 64):
            tlist = np.linspace(0, 2 * np.pi, n, endpoint=False)
            coefs = modulated(higher, tlist)
            call = lambda: center_manifold_reduce_py(list(tlist), lam, wp, wv, degree, ["invariant", "center"],
                                                      pows, coefs)
            ours = call()
            t0 = time.perf_counter()
            _, reference = numpy_reduce(tlist, lam, wp, wv, degree, ["invariant", "center"], higher, coefs)
            peer = time.perf_counter() - t0
            check_reduction(ours, reference)
            mine = best(call, 5)
            print(f"| {degree} | {n} | {len(higher)} | {mine * 1e3:.1f} | {peer * 1e3:.0f} | {peer / mine:.0f} |")
        if degree == 8:
            # Constant coefficients on 4 samples: the closed-form solve, W of sample 0.
            w_entries = center_manifold_reduce_py([0.0, 0.1, 0.2, 0.3], lam, wp, wv, 8, ["center"], pows,
                                                  [[c] for _, c in higher])[0]
            by_order = {}
            for _, order, key, re, im in w_entries:
                if re[0] or im[0]:
                    rows = by_order.setdefault(order, ([], [], []))
                    rows[0].append(key)
                    rows[1].append(re[0])
                    rows[2].append(im[0])
            w8 = [(o, *v) for o, v in sorted(by_order.items())]

    sys.stdout.flush()
    x = [0.15, -0.1, 0.12, 0.05, 0.1, -0.08]
    truth = scipy_transform(x, w8, 2.3e-14, 1e-18)
    ours = np.array(qf_to_cm_py(x, w8))
    err_ours = np.max(np.abs(ours - truth))
    mine = best(lambda: qf_to_cm_py(x, w8), 20)
    print()
    print(f"qf_to_cm_py, {sum(len(s[1]) for s in w8)} terms of orders 3-8: {mine * 1e3:.3f} ms, error {err_ours:.1e}")
    print("| scipy rtol | error | time [ms] | ratio |")
    print("|---|---|---|---|")
    for rtol in (1e-9, 1e-10, 1e-11, 1e-12, 1e-13):
        got = scipy_transform(x, w8, rtol, rtol * 1e-2)
        err = np.max(np.abs(got - truth))
        peer = best(lambda: scipy_transform(x, w8, rtol, rtol * 1e-2), 3)
        print(f"| {rtol:.0e} | {err:.1e} | {peer * 1e3:.1f} | {peer / mine:.0f} |")

    print()
    lengths = [90, 718, 1009, 1434, 10007]
    native = dict(tuple(map(float, line.split())) for line in
                  subprocess.run([args.fft_native, *map(str, lengths)], check=True, capture_output=True,
                                 text=True).stdout.split("\n") if line)
    print("| M | ours fwd+inv [µs] | numpy fwd+inv [µs] | numpy / ours |")
    print("|---|---|---|---|")
    rng = np.random.default_rng(1)
    for m in lengths:
        x = rng.standard_normal(m) + 1j * rng.standard_normal(m)
        reps = max(1, 200000 // m)
        peer = best(lambda: [np.fft.ifft(np.fft.fft(x)) for _ in range(reps)], 7) / reps * 1e6
        print(f"| {m} | {native[m]:.1f} | {peer:.1f} | {peer / native[m]:.2f} |")


if __name__ == "__main__":
    main()
