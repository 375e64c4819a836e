"""Whole propagations against digests recorded from earlier builds: a faster step, right-hand side
or lookup must not change one bit of what callers get."""

import hashlib
import math

import pytest

import _integrators as m

MU = 0.012150585609624
ARENSTORF_MU = 0.012277471
ARENSTORF = [0.994, 0.0, 0.0, 0.0, float("-2.00158510637908252240537862224"), 0.0]
HALO = [0.8238446607566229, 0.0, 0.05, 0.0, 0.15970397512873555, 0.0]
DRO = [0.8, 0.0, 0.0, 0.0, 0.52, 0.0]
NRHO = [1.0277, 0.0, -0.1857, 0.0, -0.1152, 0.0]  # near perilune over the Moon's south pole
SUN = (328900.5, 388.8, -0.9251959, 0.3)
GE, GM_MOON = 398600.4418, 4902.800066


def digest(value):
    h = hashlib.sha256()

    def walk(v):
        if isinstance(v, dict):
            for k in v:
                h.update(k.encode())
                walk(v[k])
        elif isinstance(v, (list, tuple)):
            h.update(b"[")
            for x in v:
                walk(x)
            h.update(b"]")
        elif isinstance(v, float):
            h.update(v.hex().encode())
        else:
            h.update(repr(v).encode())

    walk(value)
    return h.hexdigest()[:24]


def grid(t1, n):
    return [t1 * k / (n - 1) for k in range(n)]


RUNS = {
    "cr3bp arenstorf": lambda: m.propagate_cr3bp_py(ARENSTORF_MU, (0.0, 17.0652165601579625), grid(17.0652165601579625, 50),
                                                    ARENSTORF, 1e-12, 0.0),
    "cr3bp halo backwards": lambda: m.propagate_cr3bp_py(MU, (0.0, -2.7585313527865556), grid(-2.7585313527865556, 20),
                                                         HALO, 1e-10, 0.0),
    "cr3bp stm halo": lambda: m.propagate_cr3bp_stm_py(MU, (0.0, 2.7585313527865556), grid(2.7585313527865556, 30),
                                                       HALO, 1e-12, 0.0),
    "cr3bp stm nrho": lambda: m.propagate_cr3bp_stm_py(MU, (0.0, 1.5), grid(1.5, 10), NRHO, 1e-11, 0.0, 0.05),
    "bcr4bp dro": lambda: m.propagate_bcr4bp_py(MU, *SUN, (0.0, 6.0), grid(6.0, 25), DRO, 1e-11, 0.0),
    "bcr4bp stm dro": lambda: m.propagate_bcr4bp_stm_py(MU, *SUN, (0.0, 6.0), grid(6.0, 25), DRO, 1e-11, 0.0),
    "cr3bp megno dro": lambda: m.propagate_cr3bp_megno_py(MU, (0.0, 40.0), grid(40.0, 41), DRO, 1e-12, 0.0),
    "bcr4bp megno halo": lambda: m.propagate_bcr4bp_megno_py(MU, *SUN, (0.0, 20.0), grid(20.0, 21), HALO, 1e-11, 0.0),
    "fate map earth moon sun": lambda: m.propagate_geocentric_fate_map_py(
        GE, GM_MOON, [384400.0, 0.0549, 0.09, 0.2, 0.4, 1.0], 1.32712440018e11,
        [149597870.7, 0.0167, 0.0, 0.0, 1.8, 0.5], 6378.137, 1737.4, 1.5e6, 6.0e4, 20.0 * 86400.0, True, 60,
        [7000.0, 0.0, 0.0, 0.0, 10.6, 1.0], 1e-9, None, None),
    "solve_ivp kepler": lambda: m.solve_ivp_py((0.0, 12.0), [1.0, 0.0, 0.0, 1.2], grid(12.0, 13), 1e-10, 1e-12,
                                               lambda t, y: [y[2], y[3], -y[0] / math.hypot(y[0], y[1]) ** 3,
                                                             -y[1] / math.hypot(y[0], y[1]) ** 3]),
}
for _method in ("PD45", "PD78", "RK89"):
    RUNS[f"rk_step {_method}"] = (lambda meth: lambda: [
        (r.y_new, r.error, r.h_next) for r in (m.rk_step(getattr(m.RkMethod, meth), 0.0, [1.0, 0.2, -0.3, 0.9], h, 1e-9,
                                                      lambda t, y: [y[2], y[3], -y[0] - 0.1 * y[1] ** 3, math.sin(t) - y[1]])
                                            for h in (0.01, 0.3, 0.7))])(_method)

RECORDED = {
    "bcr4bp dro": "e5aa977336f03ee34a333b3d",
    "bcr4bp megno halo": "3a8815c8b698e55e92c27cc6",
    "bcr4bp stm dro": "b191954abf8750ecad2acadd",
    "cr3bp arenstorf": "b8bd2df6400f9d4666fdedfe",
    "cr3bp halo backwards": "6a97627b4ebcd49589ace485",
    "cr3bp megno dro": "9e13506d0363e49c054706a3",
    "cr3bp stm halo": "c9c22a7e5fa28aeb44899fc8",
    "cr3bp stm nrho": "58125abcbcb608da898f9609",
    "fate map earth moon sun": "5b2c0e3f7fc5d64d4a6bdf6d",
    "rk_step PD45": "67c3f24ab315bd346c87c572",
    "rk_step PD78": "f0781f8cc9459409260107d7",
    "rk_step RK89": "8dcc8b44b8a180746948e15a",
    "solve_ivp kepler": "0b3b387fe8403d370dc5ca3a",
}


@pytest.mark.parametrize("name", sorted(RUNS))
def test_propagation_bits_are_as_recorded(name):
    assert digest(RUNS[name]()) == RECORDED[name]


if __name__ == "__main__":  # prints the table above from the current build
    for name in sorted(RUNS):
        print(f'    "{name}": "{digest(RUNS[name]())}",')
