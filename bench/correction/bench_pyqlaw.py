"""Cost of one Q-law right-hand side in pyqlaw 0.2.3 (numba): its feedback law (lyapunov_control_angles,
whose Q has element weights and a periapsis penalty) plus its Gauss equations of motion, per call
after compilation. Run with an interpreter that has pyqlaw: PYTHON=... bench/correction/run.sh."""
import contextlib
import io
import timeit
import warnings

import numpy as np
from pyqlaw import symbolic_qlaw_keplerian
from pyqlaw._eom import eom_kep_gauss
from pyqlaw._lyapunov import lyapunov_control_angles

MU = 398600.4418


def main():
    warnings.filterwarnings("ignore")  # its law meets 0/0 in km units; only the cost is measured
    with contextlib.redirect_stdout(io.StringIO()):  # it prints the generated source
        law = symbolic_qlaw_keplerian()[0]
    oe = np.array([7000.0, 1e-3, 0.5, 0.1, 0.2, 0.3])
    target = np.array([7100.0, 1e-3, 0.5, 0.1, 0.2])
    f = 1.0 / 1000.0 / 1000.0

    def rhs():
        _, _, u, psi, _, _ = lyapunov_control_angles(law, MU, f, oe, target, 6578.0, 3.0, 4.0, 2.0, 0.01, 1.0, 1.0,
                                                     np.array([1.0, 1.0, 1.0, 0.0, 0.0]))
        return eom_kep_gauss(0.0, oe, (MU, f * u, psi[0], psi[1], psi[2], np.zeros(3)))

    rhs()
    per_call = min(timeit.repeat(rhs, number=2000, repeat=5)) / 2000
    print(f"pyqlaw right-hand side (control law + Gauss eom)  {per_call * 1e6:10.2f} us")


if __name__ == "__main__":
    main()
