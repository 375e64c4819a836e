"""rk_step and the Python right-hand side adaptor, against exact values and analytic solutions."""
import math

import pytest

from _integrators import RkMethod, StepResult, rk_step

METHODS = [(RkMethod.PD45, 5, 7), (RkMethod.PD78, 8, 13), (RkMethod.RK89, 9, 16)]
# Step counts where the error is asymptotic yet well above rounding, per method.
STEP_COUNTS = {0: 8, 1: 2, 2: 2}  # keyed by int(method): the enums are unhashable


def test_worked_example_pd45_is_bit_exact():
    calls = []

    def f(t, y):
        calls.append(t)
        return y

    result = rk_step(RkMethod.PD45, 0.0, [1.0], 0.1, 1e-6, f)
    assert isinstance(result, StepResult)
    assert result.y_new == [1.1051709183333334]
    assert result.error == 7.762499976138315e-09
    assert result.h_next == 0.1 * min(5.0, max(0.1, (1e-6 / result.error) ** (1 / 5) * 0.9))
    assert abs(result.h_next - 0.2378166116) < 1e-9
    assert len(calls) == 7 and calls[-1] == 0.1


@pytest.mark.parametrize("method, order, stages", METHODS)
def test_measured_convergence_order(method, order, stages):
    # y' = y on [0, 1]: the global error of fixed steps shrinks as h^order.
    def global_error(n):
        y, h = [1.0], 1.0 / n
        for i in range(n):
            y = rk_step(method, i * h, y, h, 1.0, lambda t, s: s).y_new
        return abs(y[0] - math.e)

    n = STEP_COUNTS[int(method)]
    coarse, fine = global_error(n), global_error(2 * n)
    assert order - 0.5 < math.log2(coarse / fine) < order + 1.0


@pytest.mark.parametrize("method, order, stages", METHODS)
def test_stage_count_and_times(method, order, stages):
    times = []
    rk_step(method, 1.0, [0.0], 0.3, 1e-9, lambda t, y: (times.append(t), [1.0])[1])
    assert len(times) == stages and times[0] == 1.0
    if method == RkMethod.RK89:
        assert any(abs(t - (1.0 + 0.4)) < 1e-15 for t in times)  # stage 12 at t + 4h/3


def test_zero_derivative_grows_the_step_fivefold():
    result = rk_step(RkMethod.PD78, 0.0, [1.0, -2.0], 0.25, 1e-8, lambda t, y: [0, 0])
    assert result.y_new == [1.0, -2.0] and result.error == 0.0 and result.h_next == 1.25


def test_state_error_dim_limits_the_error_to_leading_components():
    def f(t, y):
        return [y[1], -y[0]] + [50.0 * math.sin(40.0 * t)] * 4

    full = rk_step(RkMethod.PD45, 0.0, [1.0, 0.0, 0, 0, 0, 0], 0.5, 1e-8, f)
    lead = rk_step(RkMethod.PD45, 0.0, [1.0, 0.0, 0, 0, 0, 0], 0.5, 1e-8, f, state_error_dim=2)
    same = rk_step(RkMethod.PD45, 0.0, [1.0, 0.0, 0, 0, 0, 0], 0.5, 1e-8, f, state_error_dim=6)
    assert lead.y_new == full.y_new and len(lead.y_new) == 6
    assert lead.error < full.error and same.error == full.error


@pytest.mark.parametrize("kwargs, message", [
    (dict(h=0.0), "step size h must be positive"),
    (dict(h=-0.1), "step size h must be positive"),
    (dict(tol=0.0), "tolerance tol must be positive"),
    (dict(y=[]), "state vector y must not be empty"),
    (dict(state_error_dim=4), "state_error_dim must be in 1..=3, got 4"),
    (dict(state_error_dim=0), "state_error_dim must be in 1..=3, got 0"),
    (dict(h=float("nan")), "step size h must be positive"),
    (dict(tol=float("nan")), "tolerance tol must be positive"),
    (dict(h=float("inf")), "step produced non-finite values"),
])
def test_validation(kwargs, message):
    arguments = dict(method=RkMethod.PD45, t=0.0, y=[1.0, 2.0, 3.0], h=0.1, tol=1e-6, f=lambda t, y: y)
    arguments.update(kwargs)
    with pytest.raises(ValueError) as caught:
        rk_step(**arguments)
    assert caught.value.args[0] == message


class Boom(Exception):
    pass


def raises(t, y):
    raise Boom("from f")


@pytest.mark.parametrize("f, error, message", [
    (raises, Boom, "from f"),
    (lambda t, y: "ab", TypeError, "a str cannot be converted to a list"),
    (lambda t, y: [0.0, 0.0, 0.0], ValueError, "callback returned 3 values but state vector has 2 elements"),
    (lambda t, y: None, TypeError, "'NoneType' object cannot be converted to 'Sequence'"),
    (lambda t, y: [0.0, "x"], TypeError, None),
    (42, TypeError, None),
])
def test_right_hand_side_failures_are_raised_unchanged(f, error, message):
    with pytest.raises(error) as caught:
        rk_step(RkMethod.PD78, 0.0, [1.0, 2.0], 0.1, 1e-6, f)
    if message is not None:
        assert caught.value.args[0] == message


def test_the_state_list_is_a_fresh_copy_and_tuples_are_accepted():
    seen = []

    def f(t, y):
        seen.append(len(y))
        y.append(99.0)
        return (1, 2)

    result = rk_step(RkMethod.PD45, 0.0, [0.0, 0.0], 1.0, 1e-6, f)
    assert seen == [2] * 7 and result.y_new == pytest.approx([1.0, 2.0], abs=1e-15)


def test_numpy_results_are_accepted():
    np = pytest.importorskip("numpy")
    result = rk_step(RkMethod.PD45, 0.0, [1.0], 0.1, 1e-6, lambda t, y: np.array(y))
    assert result.y_new == [1.1051709183333334]
