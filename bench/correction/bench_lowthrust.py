"""Low-thrust transcriptions and Q-law against numpy/scipy transcriptions (and pyqlaw when it is
installed). Run through bench/correction/run.sh. Best of several repeats; times per call."""
import math
import sys
import timeit
from pathlib import Path

import numpy as np
from scipy.integrate import solve_ivp

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "python"))
import qlaw_reference as ref  # noqa: E402

import _integrators as native  # noqa: E402

MU = 398600.4418
R0, INC = 7000.0, 0.5
V0 = math.sqrt(MU / R0)
Y0 = [R0, 0.0, 0.0, 0.0, V0 * math.cos(INC), V0 * math.sin(INC), 1000.0]
TARGET = (7100.0, 0.0, INC)
T_MAX, ISP = 1.0, 3000.0
ARRIVAL = 1000.0 * (1 - math.exp(-(math.sqrt(MU / R0) - math.sqrt(MU / TARGET[0])) / (ISP * 9.81e-3))) * ISP * 9.81


def best(fn, number, repeat=5):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def report(name, ours, peer, peer_name):
    print(f"{name:44s} ours {ours * 1e6:12.2f} us   {peer_name} {peer * 1e6:12.2f} us   ratio {peer / ours:8.1f}")


def qlaw():
    y = np.array(Y0)
    rhs_numpy = best(lambda: ref.eom(0.0, y, TARGET, MU, T_MAX, ISP), 200)
    steering = best(lambda: native.qlaw_segment_direction_py(Y0, list(TARGET), MU, T_MAX), 20000)
    report("Q-law steering per call (from Python)", steering, rhs_numpy, "numpy rhs")

    tf = 0.95 * ARRIVAL
    out = native.qlaw_propagate_py(0.0, tf, Y0, list(TARGET), MU, T_MAX, ISP, 10.0, 1e-8, 10**6)
    ours = best(lambda: native.qlaw_propagate_py(0.0, tf, Y0, list(TARGET), MU, T_MAX, ISP, 10.0, 1e-8, 10**6), 3)
    steps = len(out["time"]) - 1
    per_rhs = ours / (7 * steps)  # rejected steps are not counted: an upper bound
    report("Q-law rhs inside the raise (upper bound)", per_rhs, rhs_numpy, "numpy rhs")

    reference = [None]

    def scipy_run():
        reference[0] = solve_ivp(ref.eom, (0.0, tf), y, method="DOP853", rtol=1e-10, atol=1e-8,
                                 args=(TARGET, MU, T_MAX, ISP))
    peer = best(scipy_run, 1, repeat=1)
    report(f"7000 -> 7100 km raise to {tf:.0f} s", ours, peer, "scipy DOP853")
    print(f"    ours {steps} accepted steps; scipy {reference[0].nfev} rhs calls; final position gap "
          f"{np.abs(np.array(out['states'][-1][:3]) - reference[0].y[:3, -1]).max():.2e} km")


def hs_defects_numpy(states, controls, t0, tf, t_max, isp):
    """Numpy transcription of the continuous Hermite-Simpson defects with a point mass."""
    def f(x, u):
        r = x[:3]
        d = np.array([math.cos(u[2]) * math.cos(u[1]), math.cos(u[2]) * math.sin(u[1]), math.sin(u[2])])
        a = -MU * r / np.linalg.norm(r) ** 3 + t_max / x[6] * u[0] / 1000.0 * d
        return np.concatenate([x[3:6], a, [t_max * u[0] / (isp * -9.81)]])
    h = (tf - t0) / (len(states) - 1)
    out = []
    for k in range(len(states) - 1):
        xa, xb, ua, ub = states[k], states[k + 1], controls[k], controls[k + 1]
        fa, fb = f(xa, ua), f(xb, ub)
        xc = (xa + xb) * 0.5 + (fa - fb) * (h * 0.125)
        fc = f(xc, (ua + ub) * 0.5)
        out.append((xb - xa) - (4 * fc + fa + fb) * (h / 6))
    return np.concatenate(out)


def collocation():
    n = 200
    times = np.linspace(0.0, 6000.0, n + 1)
    nn = math.sqrt(MU / R0**3)
    states = [[R0 * math.cos(nn * t), R0 * math.sin(nn * t), 0.0, -V0 * math.sin(nn * t), V0 * math.cos(nn * t), 0.0,
               1000.0 - 0.01 * t] for t in times]
    controls = [[0.5, 1.0 + 0.01 * k, 0.1] for k in range(n + 1)]
    forces = [("point_mass", MU)]
    ours = best(lambda: native.lowthrust_collocation_defects_py(states, controls, 0.0, 6000.0, "EARTH", forces, T_MAX,
                                                                ISP), 200)
    s_np, c_np = np.array(states), np.array(controls)
    peer = best(lambda: hs_defects_numpy(s_np, c_np, 0.0, 6000.0, T_MAX, ISP), 3)
    gap = np.abs(np.array(native.lowthrust_collocation_defects_py(states, controls, 0.0, 6000.0, "EARTH", forces,
                                                                  T_MAX, ISP)) -
                 hs_defects_numpy(s_np, c_np, 0.0, 6000.0, T_MAX, ISP)).max()
    report("HS defects per segment (200 segments)", ours / n, peer / n, "numpy")
    print(f"    largest difference to numpy {gap:.1e}")


def shooting():
    controls = [[0.8, 0.1 * k, 0.05] for k in range(10)]
    x0 = [7000.0, 0.0, 0.0, 0.0, 6.5, 3.5, 1000.0]
    forces = [("point_mass", MU)]
    t_max, isp, tf = 50.0, 2500.0, 3000.0
    ours = best(lambda: native.lowthrust_shooting_evaluate_py(controls, 0.0, tf, x0, "EARTH", forces, t_max, isp,
                                                              False), 20)

    def scipy_run():
        x = np.array(x0)
        for k, (thr, a, b) in enumerate(controls):
            d = np.array([math.cos(b) * math.cos(a), math.cos(b) * math.sin(a), math.sin(b)])

            def f(t, y):
                r = y[:3]
                acc = -MU * r / np.linalg.norm(r) ** 3 + t_max / y[6] * thr / 1000.0 * d
                return np.concatenate([y[3:6], acc, [t_max * thr / (isp * -9.81)]])
            x = solve_ivp(f, (k * 300.0, (k + 1) * 300.0), x, method="RK45", rtol=1e-13, atol=1e-10,
                          max_step=30.0).y[:, -1]
        return x
    peer = best(scipy_run, 1, repeat=3)
    gap = np.abs(np.array(native.lowthrust_shooting_evaluate_py(controls, 0.0, tf, x0, "EARTH", forces, t_max, isp,
                                                                False)["states"][-1][:3]) - scipy_run()[:3]).max()
    report("shooting evaluation, 10 segments, 3000 s", ours, peer, "scipy RK45")
    print(f"    final position gap to scipy {gap:.1e} km")
    with_j = best(lambda: native.lowthrust_shooting_evaluate_py(controls, 0.0, tf, x0, "EARTH", forces, t_max, isp,
                                                                True), 5)
    print(f"    with the terminal Jacobian: {with_j * 1e6:.1f} us")


if __name__ == "__main__":
    qlaw()
    collocation()
    shooting()
