"""Result classes, method enums, the progress drainer and the constants submodule."""
import threading

import pytest

import _integrators
from _integrators import MultistepMethod, RkMethod

constant_value_py = _integrators._propagation_constants.constant_value_py


# ---- result classes ----

def results_by_name(probe):
    return {type(r).__name__: r for r in probe.make_results()}


EXPECTED_ATTRIBUTES = {
    "StepResult": {"y_new": [1.0], "error": 0.0, "h_next": 1.0},
    "CowellResult": {"x_new": [1.0, 2.0], "error": 1e-12, "h_next": 0.5, "history": [[1.0, 2.0], [3.0, 4.0]]},
    "MultistepResult": {"y_new": [3.0], "error": 2e-9, "h_next": 0.1, "history": [[1.0, 2.0], [3.0, 4.0]]},
    "WsbCandidate": {"sun_phase0": 1.5, "departure_phase": 0.0, "departure_state": [1.0, 2, 3, 4, 5, 6],
                     "perilune_state": [0.0] * 6, "total_dv": 3.25, "arrival_time_dim": 0.0},
    "LowEnergyPatchCandidate": {"i_a": 2, "i_b": 5, "state_a": [1.0, 2, 3, 4, 5, 6], "cost": 0.75, "delta_v": 0.0},
    "TransferPointResult": {"status": "converged", "cause": "", "departure_state": [1.0, 2.0],
                            "transfer_trajectory": None, "transfer_time": None, "min_distance": 0.5,
                            "min_distance_idx": -3, "min_distance_orbit_idx": None, "intersection_found": True,
                            "intersection_idx": 7, "local_minimum_idx": 0, "collision_idx": 0,
                            "collision_body": "MOON", "dv_insertion": None},
    "PlanarPalRustResult": {"states": [[1.0, 2, 3, 4, 5, 6]], "newton_iterations": [3], "periods": [],
                            "status": "converged", "steps": 1, "step_size": 0.25},
    "MultipleShootingRustResult": {"t_patch": [0.0, 1.0], "state_patch": [[1.0, 2, 3, 4, 5, 6]] * 2,
                                   "iterations": 4, "residual_history": []},
    "SegmentedShootingResult": {"n_segments": 2, "stage_residuals": [1e-3], "total_iterations": 0},
}


@pytest.mark.parametrize("name", sorted(EXPECTED_ATTRIBUTES))
def test_result_attributes_read_only_and_fresh(probe, name):
    result = results_by_name(probe)[name]
    for attribute, expected in EXPECTED_ATTRIBUTES[name].items():
        value = getattr(result, attribute)
        assert value == expected and type(value) is type(expected), attribute
        with pytest.raises(AttributeError):
            setattr(result, attribute, expected)
        with pytest.raises(AttributeError):
            delattr(result, attribute)
        if isinstance(value, list):
            value.append(99)
            assert getattr(result, attribute) == expected  # each read is a new list
            assert getattr(result, attribute) is not getattr(result, attribute)
    assert not hasattr(result, "__dict__")


@pytest.mark.parametrize("name, members", [
    ("StepResult", ["y_new", "error", "h_next"]),
    # The record's order: the three states first, as the search fills them.
    ("WsbCandidate", ["departure_state", "perilune_state", "arrival_state", "sun_phase0", "departure_phase", "tof_sec",
                      "perilune_alt_km", "perilune_time_dim", "h2_kepler", "dv_departure", "dv_arrival", "total_dv",
                      "arrival_time_dim"]),
    ("LowEnergyPatchCandidate", ["state_a", "state_b", "i_a", "i_b", "delta_r", "delta_v", "cost"]),
])
def test_member_order(name, members):
    assert [k for k in vars(getattr(_integrators, name)) if not k.startswith("__")] == members


def test_member_docs():
    assert _integrators.MultipleShootingRustResult.iterations.__doc__ == "实际迭代次数"
    assert _integrators.StepResult.__doc__ == "单步 Runge-Kutta 的结果。"
    assert _integrators.CowellResult.__doc__.split("\n")[1] == "历史缓冲混合位置与加速度采样（见 `cowell_step` ）。"


@pytest.mark.parametrize("y_new, error, h_next, text", [
    ([1.0, 2.0], 1.23456e-9, 0.5, "StepResult(y_new=[1.0, 2.0], error=1.235e-9, h_next=5.000e-1)"),
    ([0.25, 1e-05], 0.0, 1.0, "StepResult(y_new=[0.25, 1e-05], error=0.000e0, h_next=1.000e0)"),
    ([], float("nan"), -float("inf"), "StepResult(y_new=[], error=NaN, h_next=-inf)"),
])
def test_step_result_repr(probe, y_new, error, h_next, text):
    assert repr(probe.make_step_result(y_new, error, h_next)) == text


def test_other_reprs(probe):
    results = results_by_name(probe)
    assert repr(results["CowellResult"]) == "CowellResult(x_new=[1.0, 2.0], error=1.000e-12, h_next=5.000e-1)"
    assert repr(results["MultistepResult"]) == "MultistepResult(y_new=[3.0], error=2.000e-9, h_next=1.000e-1)"
    assert repr(results["WsbCandidate"]).startswith("<builtins.WsbCandidate object at 0x")


# ---- method enums ----

def test_enum_members():
    assert RkMethod.PD45 is RkMethod.PD45
    assert [int(m) for m in (RkMethod.PD45, RkMethod.PD78, RkMethod.RK89, MultistepMethod.ABM)] == [0, 1, 2, 0]
    assert [repr(m) for m in (RkMethod.PD45, RkMethod.PD78, RkMethod.RK89)] == [
        "RkMethod.PD45", "RkMethod.PD78", "RkMethod.RK89"]
    assert str(MultistepMethod.ABM) == "MultistepMethod.ABM"
    assert RkMethod.__doc__.startswith("单步 Runge-Kutta 方法枚举。")
    assert MultistepMethod.__doc__.startswith("显式多步方法。与 `RkMethod` 分开，因为多步方法携带历史缓冲，\n不能共享无状态的单步入口。")


class Index:
    def __index__(self):
        return 2


@pytest.mark.parametrize("left, right, equal", [
    (RkMethod.PD78, 1, True), (1, RkMethod.PD78, True), (RkMethod.PD78, True, True),
    (RkMethod.RK89, Index(), True), (RkMethod.PD45, 0.0, False), (RkMethod.PD45, "PD45", False),
    (RkMethod.PD45, 2**64, False), (RkMethod.PD45, MultistepMethod.ABM, False),
    (MultistepMethod.ABM, 0, True), (MultistepMethod.ABM, 1, False),
    (MultistepMethod.ABM, MultistepMethod.ABM, True), (RkMethod.PD45, RkMethod.PD78, False),
])
def test_enum_equality(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)


def test_enum_ordering_and_hash_refused():
    with pytest.raises(TypeError):
        RkMethod.RK89 < RkMethod.PD45
    with pytest.raises(TypeError):
        RkMethod.PD45 >= 0
    for member in (RkMethod.PD45, MultistepMethod.ABM):
        with pytest.raises(TypeError):
            hash(member)


def test_int_is_not_a_method():
    with pytest.raises(TypeError) as caught:
        _integrators.rk_step(1, 0.0, [1.0], 0.1, 1e-6, lambda t, y: y)
    assert caught.value.args[0] == "argument 'method': 'int' object cannot be converted to 'RkMethod'"


# ---- progress drainer ----

@pytest.mark.parametrize("parallel", [False, True])
def test_drainer_delivers_exactly_the_increments(probe, parallel):
    calls = []
    assert probe.drain(calls.append, 2000, parallel) == 2000
    assert sum(calls) == 2000 and all(c >= 1 for c in calls)


def test_drainer_without_callback_and_with_a_raising_callback(probe):
    assert probe.drain(None, 100, True) == 100

    def raises(n):
        raise ValueError("ignored")
    assert probe.drain(raises, 100, True) == 100


def test_drainer_survives_a_panic_of_the_work(probe):
    seen = []
    with pytest.raises(BaseException) as caught:
        probe.drain(seen.append, 1000, True, panic_after=500)
    assert type(caught.value).__name__ == "PanicException"
    assert _integrators.hello_integrators() == "hello from orvik-integrators"
    assert sum(seen) <= 1000


def test_drainer_callback_runs_on_another_thread(probe):
    threads = set()
    probe.drain(lambda n: threads.add(threading.get_ident()), 10, False)
    assert threads and threading.get_ident() not in threads


# ---- constants submodule ----

CONSTANTS = [
    ("universal.speed_of_light_kms", 299792.458),
    ("universal.gravitational_constant", 6.6743e-20),
    ("universal.au_km", 149597870.7),
    ("universal.seconds_per_day", 86400.0),
    ("universal.days_per_julian_year", 365.25),
    ("universal.days_per_julian_century", 36525.0),
    ("universal.km_to_m", 1000.0),
    ("universal.solar_flux_w_m2", 1367.0),
    ("universal.solar_flux_tsi_w_m2", 1361.0),
    ("universal.rad_per_deg", 0.017453292519943295),
    ("universal.solar_pressure_1au", 4.559821181358738e-06),
    ("datum.DE421.sun_gm", 132712428000.0),
    ("datum.DE421.mu", 0.012150585350562453),
    ("datum.DE421.char_length_km", 384400.0),
    ("datum.DE421.earth_gm", 398600.4415),
    ("datum.DE421.moon_gm", 4902.8005821478),
    ("datum.DE421.emb_gm", 403503.242083),
    ("datum.DE421.char_time_s", 375190.2588926273),
    ("datum.DE440.earth_gm", 398600.435507),
    ("datum.DE440.emb_gm", 403503.235502),
    ("datum.DE440.moon_gm", 4902.800118),
    ("datum.DE440.mu", 0.012150584394709708),
    ("datum.DE440.sun_gm", 132712440018.0),
    ("datum.WGS84.earth_radius_km", 6378.137),
    ("datum.WGS84.earth_gm", 398600.4418),
    ("datum.WGS84.earth_flattening", 0.0033528106647474805),
    ("body.URANUS.mean_radius_km", 25559.0),
    ("body.URANUS.naif_id", 799.0),
    ("body.URANUS.gm.DE440", 5794556.4),
    ("body.NEPTUNE.mean_radius_km", 24764.0),
    ("body.NEPTUNE.naif_id", 899.0),
    ("body.NEPTUNE.gm.DE440", 6836527.10058),
    ("body.PLUTO.mean_radius_km", 1188.3),
    ("body.PLUTO.naif_id", 999.0),
    ("body.PLUTO.gm.DE440", 975.5),
    ("body.EMB.naif_id", 3.0),
    ("body.EMB.gm.DE440", 403503.235502),
    ("body.EMB.gm.DE421", 403503.242083),
    ("body.EARTH.mean_radius_km", 6378.137),
    ("body.EARTH.gravity_ref_radius_km", 6378.1363),
    ("body.EARTH.flattening", 0.0033528106647474805),
    ("body.EARTH.rotation_rate_iers_rad_s", 7.292115146706979e-05),
    ("body.EARTH.rotation_rate_gmat_rad_s", 7.2921158553e-05),
    ("body.EARTH.naif_id", 399.0),
    ("body.EARTH.gm.WGS84", 398600.4418),
    ("body.EARTH.gm.DE440", 398600.435507),
    ("body.EARTH.gm.DE421", 398600.4415),
    ("body.JUPITER.mean_radius_km", 71492.0),
    ("body.JUPITER.naif_id", 599.0),
    ("body.JUPITER.gm.DE440", 126712764.1),
    ("body.MOON.mean_radius_km", 1737.4),
    ("body.MOON.gravity_ref_radius_km", 1738.0),
    ("body.MOON.naif_id", 301.0),
    ("body.MOON.gm.DE440", 4902.800118),
    ("body.MOON.gm.DE421", 4902.8005821478),
    ("body.MARS.mean_radius_km", 3396.19),
    ("body.MARS.naif_id", 499.0),
    ("body.MARS.gm.DE440", 42828.375816),
    ("body.SUN.mean_radius_km", 696000.0),
    ("body.SUN.naif_id", 10.0),
    ("body.SUN.gm.DE440", 132712440018.0),
    ("body.MERCURY.mean_radius_km", 2440.53),
    ("body.MERCURY.naif_id", 199.0),
    ("body.MERCURY.gm.DE440", 22031.868551),
    ("body.VENUS.mean_radius_km", 6051.8),
    ("body.VENUS.naif_id", 299.0),
    ("body.VENUS.gm.DE440", 324858.592),
    ("body.SATURN.mean_radius_km", 60268.0),
    ("body.SATURN.naif_id", 699.0),
    ("body.SATURN.gm.DE440", 37940584.8418),
]


def test_the_whole_constants_table():
    assert len(CONSTANTS) == 70
    for key, value in CONSTANTS:
        got = constant_value_py(key)
        assert type(got) is float and got == value, key


@pytest.mark.parametrize("key", ["UNIVERSAL.au_km", " universal.au_km", "universal.au_km ", "universal", ""])
def test_unknown_constant_keys(key):
    with pytest.raises(KeyError) as caught:
        constant_value_py(key)
    assert caught.value.args == (f"unknown constant key: {key}",)


def test_constant_argument_errors():
    assert constant_value_py(type("K", (str,), {})("body.SUN.naif_id")) == 10.0
    assert constant_value_py(key="body.EARTH.gm.WGS84") == constant_value_py("datum.WGS84.earth_gm") == 398600.4418
    with pytest.raises(TypeError) as caught:
        constant_value_py(b"universal.au_km")
    assert caught.value.args[0] == "argument 'key': 'bytes' object cannot be converted to 'PyString'"
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'key'"):
        constant_value_py()
    with pytest.raises(TypeError, match=r"got an unexpected keyword argument 'name'"):
        constant_value_py(name="x")
