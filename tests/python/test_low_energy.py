"""The low-energy patch against numpy: the same expressions, then a stable argsort."""
import math

import numpy as np
import pytest

from _integrators import low_energy_patch_py

NAN = math.nan


def reference(states_a, states_b, weight_r, weight_v):
    a = np.asarray(states_a, dtype=float).reshape(-1, 6)
    b = np.asarray(states_b, dtype=float).reshape(-1, 6)
    d = a[:, None, :] - b[None, :, :]
    with np.errstate(invalid="ignore"):
        delta_r = np.sqrt(d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1] + d[..., 2] * d[..., 2]).ravel()
        delta_v = np.sqrt(d[..., 3] * d[..., 3] + d[..., 4] * d[..., 4] + d[..., 5] * d[..., 5]).ravel()
        cost = weight_r * delta_r + weight_v * delta_v
    order = np.argsort(cost, kind="stable")  # NaN last
    i_a, i_b = np.divmod(order, len(b))
    return [(a[i].tolist(), b[j].tolist(), int(i), int(j), float(delta_r[k]), float(delta_v[k]), float(cost[k]))
            for k, i, j in zip(order, i_a, i_b)]


def fields(candidates):
    return [(c.state_a, c.state_b, c.i_a, c.i_b, c.delta_r, c.delta_v, c.cost) for c in candidates]


def same(got, expected):
    """Equal element for element, NaN matching NaN."""
    return repr(got) == repr(expected)


RNG = np.random.default_rng(3)
A = RNG.normal(size=(40, 6)).ravel().tolist()
B = RNG.normal(size=(30, 6)).ravel().tolist()
# Costs that tie: states on a coarse lattice.
LATTICE_A = RNG.integers(-2, 3, size=(25, 6)).astype(float).ravel().tolist()
LATTICE_B = RNG.integers(-2, 3, size=(20, 6)).astype(float).ravel().tolist()
WITH_NAN = A[:6] + [NAN] + A[7:18]


@pytest.mark.parametrize("states_a, states_b, weights", [
    (A, B, (1.0, 0.5)),
    (A, B, (0.0, 0.0)),      # every cost 0: generation order
    (A, B, (-1.0, 2.0)),
    (A, B, (-0.0, -0.0)),
    (LATTICE_A, LATTICE_B, (1.0, 1.0)),
    (WITH_NAN, B, (1.0, 1.0)),  # NaN costs last, in generation order
    (A, B, (NAN, 1.0)),
    (A, [], (1.0, 1.0)),
])
@pytest.mark.parametrize("parallel", [True, False])
def test_against_numpy(states_a, states_b, weights, parallel):
    got = fields(low_energy_patch_py(states_a, states_b, *weights, parallel=parallel))
    assert same(got, reference(states_a, states_b, *weights))


def test_zero_weights_keep_generation_order():
    got = low_energy_patch_py(A, B, 0.0, 0.0)
    assert [(c.i_a, c.i_b) for c in got] == [(i, j) for i in range(40) for j in range(30)]


def test_nan_costs_come_last():
    got = low_energy_patch_py(WITH_NAN, B, 1.0, 1.0, parallel=True)
    assert all(math.isnan(c.cost) for c in got[-30:]) and [c.i_b for c in got[-30:]] == list(range(30))
    assert not any(math.isnan(c.cost) for c in got[:-30])


def test_serial_equals_parallel_with_progress():
    # Enough pairs for several progress messages.
    a = RNG.normal(size=(200, 6)).ravel().tolist()
    b = RNG.normal(size=(150, 6)).ravel().tolist()
    runs = []
    for options in (dict(parallel=False), dict(parallel=True), dict(parallel=True, n_workers=3),
                    dict(parallel=True, n_workers=0)):
        sums = []
        got = low_energy_patch_py(a, b, 0.7, 1.3, progress_callback=sums.append, **options)
        runs.append([(c.i_a, c.i_b, c.delta_r, c.delta_v, c.cost) for c in got])
        assert sum(sums) == 200 * 150 and all(s > 0 for s in sums)
    assert all(run == runs[0] for run in runs[1:])


def test_raising_callback_changes_nothing():
    def raising(n):
        raise ValueError("callback failed")
    assert same(fields(low_energy_patch_py(A, B, 1.0, 2.0, progress_callback=raising)),
                fields(low_energy_patch_py(A, B, 1.0, 2.0)))


def test_empty_sets_give_no_pairs_and_no_progress():
    calls = []
    assert low_energy_patch_py([], B, 1.0, 1.0, progress_callback=calls.append) == []
    assert low_energy_patch_py(A, [], 1.0, 1.0, parallel=False, progress_callback=calls.append) == []
    assert calls == []


@pytest.mark.parametrize("env", [None, "0", "", "yes"])
def test_switch_from_the_environment(monkeypatch, env):
    if env is None:
        monkeypatch.delenv("ORVIK_LOW_ENERGY_PARALLEL", raising=False)
    else:
        monkeypatch.setenv("ORVIK_LOW_ENERGY_PARALLEL", env)
    expected = fields(low_energy_patch_py(A, B, 1.0, 1.0, parallel=False))
    for options in (dict(), dict(n_workers=2), dict(parallel=False, n_workers=2)):
        assert same(fields(low_energy_patch_py(A, B, 1.0, 1.0, **options)), expected)


def test_refused_inputs():
    for states_a, states_b in (([0.0] * 7, B), (A, [0.0] * 5)):
        with pytest.raises(ValueError) as caught:
            low_energy_patch_py(states_a, states_b, 1.0, 1.0)
        assert str(caught.value) == "states_a 与 states_b 展平长度必须是 6 的倍数"
    # Every pair becomes an object: the product is bounded before anything is computed.
    with pytest.raises(ValueError) as caught:
        low_energy_patch_py([0.0] * (6 * 10_001), [0.0] * (6 * 1_000), 1.0, 1.0)
    assert str(caught.value) == "too many pairs: 10001000, limit 10000000"
    with pytest.raises(OverflowError):
        low_energy_patch_py(A, B, 1.0, 1.0, parallel=True, n_workers=-1)


def test_candidate_attributes():
    c = low_energy_patch_py([1, 2, 3, 4, 5, 6], [1, 2, 5, 4, 8, 6], 2.0, 0.5)[0]
    assert (c.state_a, c.state_b, c.i_a, c.i_b) == ([1, 2, 3, 4, 5, 6], [1, 2, 5, 4, 8, 6], 0, 0)
    assert (c.delta_r, c.delta_v, c.cost) == (2.0, 3.0, 5.5)
    with pytest.raises(AttributeError):
        c.cost = 1.0
