"""Peers of the spherical-harmonic kernel at degree 20, 50 and 100 on EGM2008 (heyoka's copy):
pyshtools.gravmag.MakeGravGridPoint (one point per call) and heyoka's egm2008_acc compiled as a
scalar cfunc (its coefficients compiled into the code; the per-point figure is from one call over
an array of points). Also checks the module's kernel against both, in m/s^2 -> km/s^2.

`--write FILE` writes EGM2008 to degree 100 in the field's convention (odd orders negated, C00 = 1,
row stride 101) for bench_gravity_field; run from a scratch environment with heyoka and pyshtools,
with the module's test build on PYTHONPATH for the checks."""
import sys
import time

import heyoka as hy
import numpy as np
import pyshtools

FULL = 100
MU_SI, A_SI = hy.model.get_egm2008_mu(), hy.model.get_egm2008_a()
MU, A = MU_SI * 1e-9, A_SI * 1e-3


def egm2008(degree):
    """Geodesy-convention C, S (degree + 1) x (degree + 1), from heyoka's rows (which start at n = 2)."""
    rows = hy.model.get_egm2008_CS()
    C, S = np.zeros((degree + 1, degree + 1)), np.zeros((degree + 1, degree + 1))
    C[0, 0] = 1.0
    k = 0
    for n in range(2, degree + 1):
        for m in range(n + 1):
            C[n, m], S[n, m] = rows[k]
            k += 1
    return C, S


def field_convention(C, S):
    sign = np.array([(-1.0) ** m for m in range(C.shape[1])])
    return (C * sign).ravel().tolist(), (S * sign).ravel().tolist()


def points(count):
    rng = np.random.default_rng(99)
    d = rng.normal(size=(count, 3))
    return d / np.linalg.norm(d, axis=1)[:, None] * rng.uniform(6578.0, 7378.0, size=(count, 1))


def best(fn, repeat=5):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--write":
        c, s = field_convention(*egm2008(FULL))
        with open(sys.argv[2], "w") as out:
            out.write(" ".join(repr(x) for x in c) + "\n" + " ".join(repr(x) for x in s) + "\n")
        return
    try:
        import _integrators as native
    except ImportError:
        native = None
    print("| degree | terms | pyshtools µs per call | pyshtools ns per term | heyoka cfunc ns per point "
          "| heyoka ns per term | largest difference to the module (relative) |")
    print("|---|---|---|---|---|---|---|")
    for degree in (20, 50, 100):
        terms = (degree + 1) * (degree + 2) // 2
        C, S = egm2008(degree)
        cilm = np.array([C, S])
        pts = points(200)
        lat = np.degrees(np.arcsin(pts[:, 2] / np.linalg.norm(pts, axis=1)))
        lon = np.degrees(np.arctan2(pts[:, 1], pts[:, 0]))
        rad = np.linalg.norm(pts, axis=1) * 1e3

        def shtools():
            for i in range(len(pts)):
                pyshtools.gravmag.MakeGravGridPoint(cilm, MU_SI, A_SI, rad[i], lat[i], lon[i])
        t_sh = best(shtools) / len(pts)

        x, y, z = hy.make_vars("x", "y", "z")
        cf = hy.cfunc(hy.model.egm2008_acc([x, y, z], degree, degree), [x, y, z], batch_size=1)
        many = np.ascontiguousarray(points(20000).T * 1e3)
        out = np.empty((3, many.shape[1]))
        cf(many, outputs=out)
        t_hy = best(lambda: cf(many, outputs=out)) / many.shape[1]

        worst = float("nan")
        if native is not None:
            c, s = field_convention(C, S)
            worst = 0.0
            for p in pts[:20]:
                mine = np.array(native.spherical_harmonic_accel(list(p), c, s, MU, A, degree, degree))
                theirs = np.array(cf(np.array(p) * 1e3)) * 1e-3
                worst = max(worst, np.linalg.norm(mine - theirs) / np.linalg.norm(theirs))
                r = np.linalg.norm(p)
                g = pyshtools.gravmag.MakeGravGridPoint(cilm, MU_SI, A_SI, r * 1e3, np.degrees(np.arcsin(p[2] / r)),
                                                        np.degrees(np.arctan2(p[1], p[0])))
                worst = max(worst, abs(mine @ p / r - g[0] * 1e-3) / np.linalg.norm(mine))
        print(f"| {degree} | {terms} | {t_sh * 1e6:.1f} | {t_sh * 1e9 / terms:.1f} | {t_hy * 1e9:.0f} "
              f"| {t_hy * 1e9 / terms:.2f} | {worst:.1e} |")


if __name__ == "__main__":
    main()
