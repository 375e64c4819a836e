"""Poisson bracket of two dense random polynomials in six variables: poly_poisson_py against
sympy Poly brackets (series length 1) and a Python transcription over numpy series, in one run.

Dense: every monomial of total degree 2..4 (203 terms) or 2..6 (917 terms), random complex
coefficients. Every time includes the conversions at the boundary: poly_poisson_py is timed from
the flat lists a caller holds to the flat lists it returns."""
import itertools
import random
import sys
import time

import numpy as np
import sympy as sp

from _integrators import poly_poisson_py

VARS = sp.symbols("q1 q2 q3 p1 p2 p3")


def dense_keys(lo, hi):
    return [k for k in itertools.product(range(hi + 1), repeat=6) if lo <= sum(k) <= hi]


def random_poly(rng, keys, series_len):
    return {k: rng.standard_normal(series_len) + 1j * rng.standard_normal(series_len) for k in keys}


def flat(poly):
    pows = [list(k) for k in poly]
    coefs = [x for s in poly.values() for c in s for x in (c.real, c.imag)]
    return pows, coefs


def numpy_bracket(p, q):
    """The same algorithm in Python: dict accumulation, numpy complex series."""
    out = {}
    for ka, sa in p.items():
        for kb, sb in q.items():
            prod = None
            for j in range(3):
                a, A, b, B = ka[j], ka[j + 3], kb[j], kb[j + 3]
                if not ((a and B) or (A and b)):
                    continue
                factor = a * B - A * b
                if factor == 0:
                    continue
                t = [x + y for x, y in zip(ka, kb)]
                t[j] -= 1
                t[j + 3] -= 1
                if min(t) < 0:
                    continue
                if prod is None:
                    prod = sa * sb
                t = tuple(t)
                if t in out:
                    out[t] = out[t] + factor * prod
                else:
                    out[t] = factor * prod
    return {k: v for k, v in out.items() if np.any(v != 0)}


def sympy_bracket(p, q):
    return sum(p.diff(VARS[j]) * q.diff(VARS[j + 3]) - p.diff(VARS[j + 3]) * q.diff(VARS[j]) for j in range(3))


def check_agreement(ours, reference):
    """The peers compute the same bracket: every coefficient within 1e-12 of the largest."""
    pows, coefs, series_len = ours
    got = {tuple(k): np.array(coefs[2 * i * series_len: 2 * (i + 1) * series_len]).view(complex)
           for i, k in enumerate(pows)}
    assert set(got) == set(reference)
    scale = max(np.abs(v).max() for v in reference.values())
    assert all(np.abs(got[k] - v).max() <= 1e-12 * scale for k, v in reference.items())


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    rng = np.random.default_rng(1)
    print(f"python {sys.version.split()[0]}, numpy {np.__version__}, sympy {sp.__version__}")
    print("| terms | series_len | poly_poisson_py [ms] | sympy Poly [ms] | Python + numpy [ms] | faster peer / ours |")
    print("|---|---|---|---|---|---|")
    for lo, hi in ((2, 4), (2, 6)):
        keys = dense_keys(lo, hi)
        for series_len in (1, 64):
            p, q = random_poly(rng, keys, series_len), random_poly(rng, keys, series_len)
            fp, fq = flat(p), flat(q)
            ours = best(lambda: poly_poisson_py(*fp, *fq, series_len), 7)
            peers = [best(lambda: numpy_bracket(p, q), 1)]
            check_agreement(poly_poisson_py(*fp, *fq, series_len), numpy_bracket(p, q))
            sympy_ms = "–"
            if series_len == 1:
                sp_p = sp.Poly(sum(complex(c[0]) * sp.prod(v ** e for v, e in zip(VARS, k)) for k, c in p.items()), *VARS)
                sp_q = sp.Poly(sum(complex(c[0]) * sp.prod(v ** e for v, e in zip(VARS, k)) for k, c in q.items()), *VARS)
                t_sympy = best(lambda: sympy_bracket(sp_p, sp_q), 1)
                peers.append(t_sympy)
                sympy_ms = f"{t_sympy * 1e3:.0f}"
            print(f"| {len(keys)} | {series_len} | {ours * 1e3:.2f} | {sympy_ms} | {peers[0] * 1e3:.0f} | "
                  f"{min(peers) / ours:.0f} |", flush=True)


if __name__ == "__main__":
    main()
