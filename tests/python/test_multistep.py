"""multistep_step (Adams-Bashforth-Moulton) and cowell_step (Stormer-Cowell): exact values,
exactness on polynomials checked in rationals, measured convergence orders, validation and the
right-hand side's failures."""
import math
from fractions import Fraction

import pytest

from _integrators import CowellResult, MultistepMethod, MultistepResult, cowell_step, multistep_step

ABM = MultistepMethod.ABM


def never(t, y):
    raise AssertionError("the right-hand side must not be called")


def factor(err, tol, order):
    return min(5.0, max(0.1, (tol / err) ** (1.0 / (order + 1.0)) * 0.9))


# ---- worked examples ----

def test_abm_worked_example_is_exact():
    calls = []

    def f(t, y):
        calls.append((t, list(y)))
        y.append(7.0)  # the list is the callee's own copy
        return [t]

    result = multistep_step(ABM, 1.0, [0.5], 0.5, 1e-6, f, [[-0.5], [0.0], [0.5], [1.0]])
    assert isinstance(result, MultistepResult)
    assert result.y_new == [1.125]  # (t + h)²/2
    assert result.error == 0.0 and math.copysign(1.0, result.error) == 1.0
    assert result.h_next == 2.5
    assert result.history == [[0.0], [0.5], [1.0], [1.5]]
    assert [t for t, _ in calls] == [1.5, 1.5] and calls[1][1] == [1.125]


def test_cowell_worked_example_is_exact():
    calls = []

    def accel(t, x):
        calls.append((t, list(x)))
        return [1.0]

    result = cowell_step(1.0, 1.0, 1e-6, accel, [[0.0], [0.5]] + [[1.0]] * 8)
    assert isinstance(result, CowellResult)
    assert result.x_new == [2.0]  # t²/2 at t = 2
    assert result.error == 0.0 and result.h_next == 5.0
    assert result.history == [[0.5], [2.0]] + [[1.0]] * 8
    assert calls == [(2.0, [2.0]), (2.0, [2.0])]


# ---- exactness on polynomial solutions, against rationals ----

def poly(coeffs, t, derivative=0):
    """Value of the derivative-th derivative of sum c_i t^i, exact for Fraction t."""
    total = Fraction(0)
    for i, c in enumerate(coeffs):
        if i >= derivative:
            total += c * math.perm(i, derivative) * t ** (i - derivative)
    return total


def backward_difference_coefficients(count):
    """Stormer and Cowell coefficients from their generating functions z²/((1−z)·ln²(1−z)) and
    z²/ln²(1−z), as exact series in the backward difference z."""
    g = [Fraction(1, m + 1) for m in range(count)]  # −ln(1−z)/z
    g2 = [sum(g[i] * g[k - i] for i in range(k + 1)) for k in range(count)]
    cowell = [Fraction(1)] + [Fraction(0)] * (count - 1)
    for k in range(1, count):
        cowell[k] = -sum(g2[i] * cowell[k - i] for i in range(1, k + 1))
    stormer = [sum(cowell[: k + 1]) for k in range(count)]
    return stormer, cowell


# Solutions per component; an extra degree makes the step inexact by its leading error term.
ABM_EXACT = [[3, -2, 1, Fraction(1, 2), -1], [1, 1, 0, 2, 0]]  # degree 4: y' cubic
ABM_INEXACT = [[3, -2, 1, Fraction(1, 2), -1, 2], [1, 1, 0, 2, 0]]  # degree 5 in the first component


@pytest.mark.parametrize("coeffs, exact", [(ABM_EXACT, True), (ABM_INEXACT, False)])
def test_abm_polynomials(coeffs, exact):
    t, h, tol = Fraction(1), Fraction(1, 4), 1e-3
    f = lambda s, y: [float(poly(c, Fraction(s), 1)) for c in coeffs]
    history = [[float(poly(c, t + (j - 3) * h, 1)) for c in coeffs] for j in range(4)]
    y = [float(poly(c, t)) for c in coeffs]
    result = multistep_step(ABM, float(t), y, float(h), tol, f, history)
    truth = [poly(c, t + h) for c in coeffs]
    gaps = [float(Fraction(a) - b) for a, b in zip(result.y_new, truth)]
    assert result.history[:3] == history[1:]
    assert result.history[3] == [float(poly(c, t + h, 1)) for c in coeffs]
    if exact:
        assert max(map(abs, gaps)) < 1e-14 and result.error < 1e-15
    else:
        # y' independent of y: the corrector's local error y(t + h) − y_new is −19/720·h⁵·y⁽⁵⁾,
        # and Milne's 19/270 of the predictor-corrector gap is exactly its size.
        assert gaps[0] == pytest.approx(float(Fraction(19, 720) * h ** 5 * 120 * 2), rel=1e-12)
        assert abs(gaps[1]) < 1e-14
        assert result.error == pytest.approx(math.hypot(*gaps), rel=1e-12)
        assert result.h_next == 0.25 * factor(result.error, tol, 4)


COWELL_EXACT = [[1, -1, 2, 0, 1, -1, 0, 1, Fraction(1, 2), -1], [0, 1] + [0] * 7 + [1]]  # degree 9
COWELL_INEXACT = [COWELL_EXACT[0] + [Fraction(3, 2)], COWELL_EXACT[1]]  # degree 10 in the first


@pytest.mark.parametrize("coeffs, exact", [(COWELL_EXACT, True), (COWELL_INEXACT, False)])
def test_cowell_polynomials(coeffs, exact):
    t, h, tol = Fraction(1, 2), Fraction(1, 2), 1e-3
    accel = lambda s, x: [float(poly(c, Fraction(s), 2)) for c in coeffs]
    positions = [[float(poly(c, t + j * h)) for c in coeffs] for j in (-1, 0)]
    accels = [[float(poly(c, t + j * h, 2)) for c in coeffs] for j in range(-7, 1)]
    result = cowell_step(float(t), float(h), tol, accel, positions + accels)
    truth = [poly(c, t + h) for c in coeffs]
    gaps = [float(Fraction(a) - b) for a, b in zip(result.x_new, truth)]
    assert result.history[0] == positions[1] and result.history[1] == result.x_new
    assert result.history[2:9] == accels[1:] and result.history[9] == [float(poly(c, t + h, 2)) for c in coeffs]
    if exact:
        assert max(map(abs, gaps)) < 1e-12 and result.error < 1e-12
    else:
        # The eighth difference of a is h⁸·a⁽⁸⁾: the predictor misses h²σ₈∇⁸a, the corrector h²σ*₈∇⁸a.
        stormer, cowell = backward_difference_coefficients(9)
        d8 = h ** 10 * math.factorial(10) * coeffs[0][10]
        assert gaps[0] == pytest.approx(float(-cowell[8] * d8), rel=1e-9)
        assert abs(gaps[1]) < 1e-12
        assert result.error == pytest.approx(float((stormer[8] - cowell[8]) * d8), rel=1e-9)
        assert result.h_next == 0.5 * factor(result.error, tol, 8)


# ---- measured orders on problems with known solutions ----

def decay(t, y):
    return [-y[0]]


def oscillator(t, y):
    return [y[1], -y[0]]


def kepler(t, y):
    r3 = math.hypot(y[0], y[1]) ** 3
    return [y[2], y[3], -y[0] / r3, -y[1] / r3]


def circle(t):
    return [math.cos(t), math.sin(t), -math.sin(t), math.cos(t)]


ABM_PROBLEMS = [
    (decay, lambda t: [math.exp(-t)]),
    (oscillator, lambda t: [math.cos(t), -math.sin(t)]),
    (kepler, circle),
]


@pytest.mark.parametrize("f, solution", ABM_PROBLEMS)
def test_abm_measured_order_is_four(f, solution):
    def global_error(n, T=2.0):
        h = T / n
        history = [f(j * h, solution(j * h)) for j in range(-3, 1)]
        y = solution(0.0)
        for i in range(n):
            result = multistep_step(ABM, i * h, y, h, 1.0, f, history)
            y, history = result.y_new, result.history
        return max(abs(a - b) for a, b in zip(y, solution(T)))

    assert 3.5 < math.log2(global_error(40) / global_error(80)) < 5.0


def test_abm_error_estimate_tracks_the_local_error():
    # y' = -y from an exact history: Milne's estimate approaches the true local error as h shrinks.
    ratios = []
    for h in (0.1, 0.01):
        history = [[-math.exp(-j * h)] for j in range(-3, 1)]
        result = multistep_step(ABM, 0.0, [1.0], h, 1.0, decay, history)
        ratios.append(result.error / abs(result.y_new[0] - math.exp(-h)))
    assert abs(ratios[1] - 1.0) < 0.05 and abs(ratios[1] - 1.0) < abs(ratios[0] - 1.0)


COWELL_PROBLEMS = [
    (lambda t, x: [-x[0], -x[1]], 4.0, 16),  # harmonic oscillator
    (lambda t, x: [-x[0] / math.hypot(*x) ** 3, -x[1] / math.hypot(*x) ** 3], 2.0, 10),  # circular orbit
]


@pytest.mark.parametrize("accel, T, n", COWELL_PROBLEMS)
def test_cowell_measured_order_is_eight(accel, T, n):
    def worst_error(n):
        h = T / n
        history = [circle(-h)[:2], circle(0.0)[:2]]
        history += [accel(j * h, circle(j * h)[:2]) for j in range(-7, 1)]
        worst = 0.0
        for i in range(n):
            result = cowell_step(i * h, h, 1.0, accel, history)
            history = result.history
            worst = max(worst, max(abs(a - b) for a, b in zip(result.x_new, circle((i + 1) * h))))
        return worst

    assert 7.5 < math.log2(worst_error(n) / worst_error(2 * n)) < 9.0


# ---- validation ----

ABM_ARGS = dict(method=ABM, t=0.0, y=[0.0, 0.0], h=0.1, tol=1e-6, f=never, history=[[0.0, 0.0]] * 4)


@pytest.mark.parametrize("change, message", [
    (dict(h=0.0), "step size h must be positive"),
    (dict(h=-0.1, tol=-1.0, y=[]), "step size h must be positive"),
    (dict(tol=0.0, y=[], history=[]), "tolerance tol must be positive"),
    (dict(y=[], history=[]), "state vector y must not be empty"),
    (dict(history=[[0.0, 0.0]] * 3), "multistep method needs 4 history samples, got 3"),
    (dict(history=[[0.0]] * 5), "multistep method needs 4 history samples, got 5"),
    (dict(history=[[0.0, 0.0], [0.0, 0.0], [0.0], [0.0, 0.0]]),
     "history sample has length 1 but state vector has length 2"),
    (dict(history=[[0.0, 0.0], [0.0, 0.0, 0.0], [], [0.0, 0.0]]),
     "history sample has length 3 but state vector has length 2"),
])
def test_abm_validation(change, message):
    with pytest.raises(ValueError) as caught:
        multistep_step(**{**ABM_ARGS, **change})
    assert caught.value.args == (message,)


COWELL_NEEDS = ("cowell needs 10 history samples [x_(n-1), x_n, a_(n-7), ..., a_n] "
                "(2 positions + 8 accelerations), got {}")


@pytest.mark.parametrize("change, message", [
    (dict(h=-1.0, tol=0.0), "step size h must be positive"),
    (dict(tol=-1e-9, history=[]), "tolerance tol must be positive"),
    (dict(history=[[0.0]] * 9), COWELL_NEEDS.format(9)),
    (dict(history=[]), COWELL_NEEDS.format(0)),
    (dict(history=[[]] + [[0.0]] * 9), "position dimension must be positive"),
    (dict(history=[[0.0, 0.0]] * 5 + [[0.0]] + [[0.0, 0.0]] * 4),
     "history sample has length 1 but position dimension is 2"),
    (dict(history=[[0.0]] * 9 + [[0.0, 0.0]]), "history sample has length 2 but position dimension is 1"),
])
def test_cowell_validation(change, message):
    arguments = dict(t=0.0, h=0.1, tol=1e-6, accel=never, history=[[0.0, 0.0]] * 10)
    with pytest.raises(ValueError) as caught:
        cowell_step(**{**arguments, **change})
    assert caught.value.args == (message,)


def test_method_must_be_a_multistep_method():
    with pytest.raises(TypeError) as caught:
        multistep_step(0, 0.0, [0.0], 0.1, 1e-6, never, [[0.0]] * 4)
    assert caught.value.args[0] == "argument 'method': 'int' object cannot be converted to 'MultistepMethod'"


# Each stepper on a two-component state at rest, whose right-hand side is f.
STEPPERS = [
    lambda f, h=0.1, tol=1e-6: multistep_step(ABM, 0.0, [1.0, 2.0], h, tol, f, [[0.0, 0.0]] * 4),
    lambda f, h=0.1, tol=1e-6: cowell_step(0.0, h, tol, f, [[1.0, 2.0]] * 2 + [[0.0, 0.0]] * 8),
]


@pytest.mark.parametrize("step", STEPPERS)
def test_nan_step_and_tolerance_pass_validation(step):
    with pytest.raises(ValueError, match="^step produced non-finite values$"):
        step(lambda t, y: [0.0, 0.0], h=float("nan"))
    assert math.isnan(step(lambda t, y: [1.0, t], tol=float("nan")).h_next)
    assert step(lambda t, y: [0.0, 0.0], tol=float("nan")).h_next == 0.5  # zero error: 5h


@pytest.mark.parametrize("step", STEPPERS)
def test_non_finite_new_state_is_refused(step):
    with pytest.raises(ValueError) as caught:
        step(lambda t, y: [math.inf, 0.0])
    assert caught.value.args == ("step produced non-finite values",)


@pytest.mark.parametrize("call, h", [
    # F0 enters the predictor only, a_(n-7) too: the corrected state stays finite.
    (lambda f: multistep_step(ABM, 0.0, [1.0], 0.2, 1e-6, f, [[math.inf], [0.0], [0.0], [0.0]]), 0.2),
    (lambda f: cowell_step(0.0, 0.2, 1e-6, f, [[0.0], [0.0], [math.inf]] + [[0.0]] * 7), 0.2),
])
def test_oldest_sample_feeds_only_the_predictor(call, h):
    result = call(lambda t, y: [0.0])
    assert all(map(math.isfinite, result.history[-1]))
    assert math.isinf(result.error) and result.h_next == pytest.approx(0.1 * h, rel=1e-15)


@pytest.mark.parametrize("step", STEPPERS)
def test_new_history_ends_with_the_derivative_at_the_corrected_state(step):
    states = []

    def f(t, y):
        states.append(list(y))
        return [y[0] * y[1], -y[0]]

    result = step(f)
    new = result.y_new if isinstance(result, MultistepResult) else result.x_new
    assert states[1] == new and states[0] != new  # predicted, then corrected
    assert result.history[-1] == f(0.1, new)


# ---- the right-hand side's failures, raised unchanged ----

class Boom(Exception):
    pass


class Halt(BaseException):
    pass


BOOM, HALT = Boom("from f"), Halt("stop")


def raising(exception):
    def f(t, y):
        raise exception
    return f


@pytest.mark.parametrize("step", STEPPERS)
@pytest.mark.parametrize("f, error, message", [
    (raising(BOOM), Boom, "from f"),
    (raising(HALT), Halt, "stop"),
    (lambda t, y: "ab", TypeError, "a str cannot be converted to a list"),
    (lambda t, y: [0.0, 0.0, 0.0], ValueError, "callback returned 3 values but state vector has 2 elements"),
    (lambda t, y: None, TypeError, "'NoneType' object cannot be converted to 'Sequence'"),
    (lambda t, y: [0.0, "x"], TypeError, None),
    (42, TypeError, None),
])
def test_right_hand_side_failures_are_raised_unchanged(step, f, error, message):
    with pytest.raises(error) as caught:
        step(f)
    if message is not None:
        assert caught.value.args == (message,)
    if error in (Boom, Halt):
        assert caught.value is (BOOM if error is Boom else HALT)


@pytest.mark.parametrize("step", STEPPERS)
def test_failure_in_the_second_evaluation(step):
    times = []

    def f(t, y):
        times.append(t)
        if len(times) == 2:
            raise Boom("second")
        return (1, 2)  # tuples and ints are accepted

    with pytest.raises(Boom, match="^second$"):
        step(f)
    assert times == [0.1, 0.1]


# ---- result objects ----

def test_result_fields_and_shapes():
    np = pytest.importorskip("numpy")
    abm = multistep_step(method=ABM, t=0.0, y=np.zeros(3), h=0.5, tol=1e-6, f=lambda t, y: np.ones(3),
                         history=np.ones((4, 3)))
    cowell = cowell_step(t=0.0, h=0.5, tol=1e-6, accel=lambda t, x: (0, 0, 0), history=[(0, 0, 0)] * 10)
    for result, new, rows in [(abm, abm.y_new, 4), (cowell, cowell.x_new, 10)]:
        assert type(new) is list and len(new) == 3 and all(type(v) is float for v in new)
        assert type(result.error) is float and type(result.h_next) is float
        assert len(result.history) == rows and all(type(r) is list and len(r) == 3 for r in result.history)
        assert result.history is not result.history
    assert abm.y_new == [0.5] * 3 and abm.history[3] == [1.0] * 3
    assert repr(cowell) == "CowellResult(x_new=[0.0, 0.0, 0.0], error=0.000e0, h_next=2.500e0)"
