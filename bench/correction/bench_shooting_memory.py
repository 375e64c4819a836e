"""Peak resident memory and time of one multiple-shooting pass (max_iter = 1) at several node
counts, each in a fresh subprocess (resource.getrusage of the child): Kepler patch points, every
node free, times unknown, ten nodes a revolution, nodes off by 1 km.

    PYTHONPATH=build/test .venv/bin/python bench/correction/bench_shooting_memory.py
"""
import resource
import subprocess
import sys
import time

CHILD = """
import numpy as np, _integrators as native
n = {n}
mu, a = 398600.4418, 8000.0
period = 2 * np.pi * np.sqrt(a ** 3 / mu)
v = np.sqrt(mu / a)
t = np.arange(n) * period / 10
x = np.stack([a * np.cos(2 * np.pi * t / period), a * np.sin(2 * np.pi * t / period), 0 * t,
              -v * np.sin(2 * np.pi * t / period), v * np.cos(2 * np.pi * t / period), 0 * t], 1)
x[1:, :3] += 1.0
native.multiple_shooting_correct_py([("point_mass", mu)], "EARTH", t.tolist(), x.tolist(), var_time=True, max_iter=1)
"""


def main():
    for n in [121, 1000, 3333, 10000]:
        start = time.perf_counter()
        subprocess.run([sys.executable, "-c", CHILD.format(n=n)], check=True)
        seconds = time.perf_counter() - start
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
        print(f"{n} nodes ({7 * n} unknowns): one pass {seconds:.2f} s with start-up, peak resident so far {peak:.0f} MB",
              flush=True)


if __name__ == "__main__":
    main()
