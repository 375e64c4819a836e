"""The module frame: start-up, registry, argument matching and kinds, panics, failure mapping."""
import math
import os
import sys

import pytest

import _integrators
from conftest import run_python
from registry_table import REGISTRY

FUNCTIONS = [(name, sig) for name, kind, sig in REGISTRY if kind == "function"]
CLASSES = [name for name, kind, _ in REGISTRY if kind == "class"]

# ---- start-up and registry ----

def test_all_holds_the_104_names_in_registration_order():
    assert _integrators.__all__ == [name for name, _, _ in REGISTRY]
    assert _integrators.__doc__ == ""


@pytest.mark.parametrize("name, signature", FUNCTIONS)
def test_text_signature_and_docstring(name, signature):
    function = getattr(_integrators, name)
    assert function.__name__ == name
    assert function.__module__ == "_integrators"
    assert function.__text_signature__ == signature[len(name):]
    assert function.__doc__  # the help text follows the signature block


def test_housekeeping_functions():
    assert _integrators._py_abi_version() == 22
    assert _integrators.hello_integrators() == "hello from orvik-integrators"
    assert len(_integrators.hello_integrators()) == 28
    assert _integrators.hello_integrators.__doc__ == "占位函数，用于验证 FFI 路径端到端通畅。"
    with pytest.raises(TypeError):
        _integrators.hello_integrators(1)


@pytest.mark.parametrize("name", CLASSES)
def test_classes_have_no_constructor_and_no_subclasses(name):
    cls = getattr(_integrators, name)
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (name, name, "builtins")
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_submodule_is_an_attribute_only():
    sub = _integrators._propagation_constants
    assert sub.__all__ == ["constant_value_py"]
    assert "_propagation_constants" not in sys.modules
    assert not any(key.endswith("_propagation_constants") for key in sys.modules)


def test_reimport_gives_the_same_module_object():
    module = sys.modules.pop("_integrators")
    try:
        import _integrators as again
        assert again is module
    finally:
        sys.modules["_integrators"] = module


SUBINTERPRETER = """
import sys
try:
    import _xxsubinterpreters as interpreters
except ImportError:
    print("no-subinterpreters"); sys.exit(0)
import tempfile, os
out = tempfile.mktemp()
code = f'''
try:
    import _integrators
    result = "imported"
except ImportError as e:
    result = "ImportError: " + str(e)
open({out!r}, "w").write(result)
'''
def in_sub():
    sub = interpreters.create()
    try:
        interpreters.run_string(sub, code)
    finally:
        interpreters.destroy(sub)
    return open(out).read()
if MAIN_FIRST:
    import _integrators
    print(in_sub())
else:
    print(in_sub())
    import _integrators
    print(_integrators.hello_integrators())
"""


@pytest.mark.parametrize("main_first", [True, False])
def test_only_the_main_interpreter_may_import(main_first):
    done = run_python(f"MAIN_FIRST = {main_first}\n" + SUBINTERPRETER)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    if lines == ["no-subinterpreters"]:
        pytest.skip("this interpreter has no sub-interpreter module")
    assert lines[0].startswith("ImportError: ") and "sub-interpreters" in lines[0]
    if not main_first:
        assert lines[1] == "hello from orvik-integrators"


# ---- argument matching (rk_step: six required and one optional positional parameter) ----

@pytest.mark.parametrize("args, kwargs, message", [
    ((1, 2, 3, 4, 5, 6, 7, 8), {}, "rk_step() takes from 6 to 7 positional arguments but 8 were given"),
    ((1, 2, 3), {}, "rk_step() missing 3 required positional arguments: 'h', 'tol', and 'f'"),
    ((1, 2, 3, 4), {}, "rk_step() missing 2 required positional arguments: 'tol' and 'f'"),
    ((1, 2, 3, 4, 5), {}, "rk_step() missing 1 required positional argument: 'f'"),
    ((1,), {"bogus": 1, "also": 2}, "rk_step() got an unexpected keyword argument 'bogus'"),
    ((1,), {"method": 2}, "rk_step() got multiple values for argument 'method'"),
    ((1, 2, 3, 4, 5, 6), {"state_error_dim": 1, "zz": 0}, "rk_step() got an unexpected keyword argument 'zz'"),
])
def test_argument_matching(args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        _integrators.rk_step(*args, **kwargs)
    assert caught.value.args[0] == message


def test_matching_of_keyword_only_parameters():
    call = _integrators.low_energy_patch_py
    with pytest.raises(TypeError, match=r"takes 4 positional arguments but 5 were given"):
        call(1, 2, 3, 4, 5)
    # Matching succeeds; the first conversion then refuses the int.
    with pytest.raises(TypeError, match=r"^argument 'states_a': "):
        call(1, 2, 3, 4, parallel=None, n_workers=None, progress_callback=None)


# ---- argument kinds, one row per accepted or refused object ----

class Floaty:
    def __float__(self):
        return 2.5


class Indexy:
    def __index__(self):
        return 7


TYPE = TypeError
ACCEPTED = [
    ("kind_float", 1, 1.0), ("kind_float", True, 1.0), ("kind_float", Floaty(), 2.5), ("kind_float", Indexy(), 7.0),
    ("kind_u64", 2**64 - 1, 2**64 - 1), ("kind_u64", True, 1), ("kind_u64", Indexy(), 7),
    ("kind_u32", 2**32 - 1, 2**32 - 1), ("kind_u8", 255, 255),
    ("kind_i64", -2**63, -2**63), ("kind_i32", -2**31, -2**31),
    ("kind_bool", True, True), ("kind_bool", False, False),
    ("kind_str", "π ok", "π ok"), ("kind_str", type("S", (str,), {})("sub"), "sub"),
    ("kind_float_list", [1, 2.5], [1.0, 2.5]), ("kind_float_list", (1.0,), [1.0]),
    ("kind_float_list", range(3), [0.0, 1.0, 2.0]), ("kind_float_list", [], []),
    ("kind_u64_list", [1, 2], [1, 2]), ("kind_bool_list", [True, False], [True, False]),
    ("kind_str_list", ("a", "b"), ["a", "b"]), ("kind_i32_list", [-1], [-1]),
    ("kind_float_rows", [[1], (2, 3)], [[1.0], [2.0, 3.0]]),
    ("kind_pair", (0.0, 1), (0.0, 1.0)), ("kind_str_tuple", ("J2000", "IAU_EARTH"), ("J2000", "IAU_EARTH")),
    ("kind_pair_list", [("a", 1.0), ("b", 2)], [("a", 1.0), ("b", 2.0)]),
    ("kind_dict", {"x": 1, "y": 2.5}, [("x", 1.0), ("y", 2.5)]),
    ("kind_opt_float", None, None), ("kind_opt_float", 3, 3.0),
    ("kind_opt_bool_list", None, None), ("kind_opt_bool_list", [True], [True]),
    ("kind_object_seq", (1, "a"), [1, "a"]),
]


@pytest.mark.parametrize("kind, value, expected", ACCEPTED)
def test_kind_accepts(probe, kind, value, expected):
    assert getattr(probe, kind)(value) == expected


REFUSED = [
    # (kind, value, exception type, exact message or None when the interpreter words it)
    ("kind_float", "1.0", TypeError, None),
    ("kind_float", None, TypeError, None),
    ("kind_float", 10**400, OverflowError, None),
    ("kind_u64", 2.0, TypeError, None),
    ("kind_u64", -1, OverflowError, None),
    ("kind_u64", 2**64, OverflowError, None),
    ("kind_u32", 2**32, OverflowError, "out of range integral type conversion attempted"),
    ("kind_u8", 256, OverflowError, "out of range integral type conversion attempted"),
    ("kind_i32", 2**31, OverflowError, "out of range integral type conversion attempted"),
    ("kind_i64", 2**63, OverflowError, None),
    ("kind_bool", 1, TypeError, "argument 'value': 'int' object cannot be converted to 'PyBool'"),
    ("kind_bool", None, TypeError, "argument 'value': 'NoneType' object cannot be converted to 'PyBool'"),
    ("kind_str", b"bytes", TypeError, "argument 'value': 'bytes' object cannot be converted to 'PyString'"),
    ("kind_str", "\ud800", UnicodeEncodeError, None),
    ("kind_float_list", "abc", TypeError, "argument 'value': a str cannot be converted to a list"),
    ("kind_float_list", (x for x in [1.0]), TypeError,
     "argument 'value': 'generator' object cannot be converted to 'Sequence'"),
    ("kind_float_list", {1.0}, TypeError, "argument 'value': 'set' object cannot be converted to 'Sequence'"),
    ("kind_float_list", {"a": 1.0}, TypeError, "argument 'value': 'dict' object cannot be converted to 'Sequence'"),
    ("kind_float_list", [1.0, "2"], TypeError, "argument 'value': must be real number, not str"),
    ("kind_float_rows", ["ab"], TypeError, "argument 'value': a str cannot be converted to a list"),
    ("kind_pair", [0.0, 1.0], TypeError, "argument 'value': 'list' object cannot be converted to 'PyTuple'"),
    ("kind_pair", (0.0, 1.0, 2.0), ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ("kind_strict_pair", (0.0,), TypeError, "argument 'value': expected tuple of length 2, but got tuple of length 1"),
    ("kind_pair_list", [("a", 1.0, 2.0)], TypeError,
     "argument 'value': expected tuple of length 2, but got tuple of length 3"),
    ("kind_pylist", (1, 2), TypeError, "argument 'value': 'tuple' object cannot be converted to 'PyList'"),
    ("kind_dict", [("x", 1.0)], TypeError, "argument 'value': 'list' object cannot be converted to 'PyDict'"),
    ("kind_dict", {1: 1.0}, TypeError, "argument 'value': 'int' object cannot be converted to 'PyString'"),
    ("kind_opt_bool_list", [1], TypeError, "argument 'value': 'int' object cannot be converted to 'PyBool'"),
    ("kind_defaulted_u64", None, TypeError, None),
    ("kind_object_seq", "abc", TypeError, "argument 'value': a str cannot be converted to a list"),
]


@pytest.mark.parametrize("kind, value, error, message", REFUSED)
def test_kind_refuses(probe, kind, value, error, message):
    with pytest.raises(error) as caught:
        getattr(probe, kind)(value)
    assert type(caught.value) is error
    if message is not None:
        assert caught.value.args[0] == message
    elif error is TypeError:
        assert caught.value.args[0].startswith("argument 'value': ")


def test_type_error_rewrap_keeps_the_cause(probe):
    class Bad:
        def __float__(self):
            try:
                raise KeyError("inner")
            except KeyError as inner:
                raise TypeError("outer") from inner
    with pytest.raises(TypeError) as caught:
        probe.kind_float(Bad())
    assert caught.value.args[0] == "argument 'value': outer"
    assert isinstance(caught.value.__cause__, KeyError)


def test_subclass_of_type_error_and_other_errors_pass_unchanged(probe):
    class MyTypeError(TypeError):
        pass

    class Raises:
        def __init__(self, error):
            self.error = error

        def __float__(self):
            raise self.error

    for error in [MyTypeError("mine"), ValueError("v"), RuntimeError("r")]:
        with pytest.raises(type(error)) as caught:
            probe.kind_float(Raises(error))
        assert caught.value is error


def test_defaulted_and_optional_parameters(probe):
    assert probe.kind_defaulted_u64() is None  # omitted: the binding applies its default
    assert probe.kind_defaulted_u64(5) == 5
    assert probe.kind_opt_float() is None
    assert probe.kind_opt_float(value=None) is None


def test_numpy_bool_is_a_bool(probe):
    np = pytest.importorskip("numpy")
    assert probe.kind_bool(np.bool_(True)) is True
    assert probe.kind_bool_list(np.array([True, False])) == [True, False]
    with pytest.raises(TypeError):
        probe.kind_bool(np.int64(1))


def test_state6_from_vec(probe):
    assert probe.state6([[1, 2, 3, 4, 5, 6]]) == [[1.0, 2.0, 3.0, 4.0, 5.0, 6.0]]
    with pytest.raises(ValueError) as caught:
        probe.state6([[1, 2, 3, 4, 5, 6], [1, 2, 3, 4, 5]])
    assert caught.value.args[0] == "state must have 6 elements"


# ---- hostile objects against every kind ----

class RaisesEverywhere:
    def __float__(self):
        raise ZeroDivisionError("float")

    def __index__(self):
        raise ZeroDivisionError("index")

    def __len__(self):
        raise ZeroDivisionError("len")

    def __getitem__(self, i):
        raise ZeroDivisionError("getitem")

    def __bool__(self):
        raise ZeroDivisionError("bool")


class LiesAboutLength:
    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        if i < 3:
            return 1.0
        raise IndexError(i)


class HugeLength(list):
    def __len__(self):
        return 2**62


def clearing_list():
    items = []

    class ClearsOnConversion:
        def __float__(self):
            items.clear()
            return 1.0

        def __index__(self):
            items.clear()
            return 1

    items.extend([ClearsOnConversion(), ClearsOnConversion(), ClearsOnConversion()])
    return items


def growing_list():
    items = []

    class Grows:
        def __float__(self):
            items.append(Grows())
            return 1.0

    items.append(Grows())
    return items


def hostile_objects():
    return [
        None, float("nan"), float("inf"), -0.0, 2**10000, -2**10000, "", "\ud800", "a\x00b", b"\xff",
        bytearray(b"x"), object(), RaisesEverywhere(), LiesAboutLength(), HugeLength([1.0]), clearing_list(),
        growing_list(), [RaisesEverywhere()], [[RaisesEverywhere()]], [("a", RaisesEverywhere())],
        ("x", RaisesEverywhere()), {"a": RaisesEverywhere()}, [None] * 3, (1.0, 2.0), [float("nan")] * 2,
        {RaisesEverywhere(): 1}, range(-1), iter([1.0]), lambda: 0,
    ]


KIND_NAMES = [row[0] for row in ACCEPTED + REFUSED] + ["kind_object", "kind_pylist", "kind_strict_pair", "state6"]


@pytest.mark.parametrize("kind", sorted(set(KIND_NAMES)))
def test_hostile_objects_never_crash(probe, kind):
    for value in hostile_objects():
        try:
            getattr(probe, kind)(value)
        except Exception:
            pass


def test_dict_mutated_during_conversion_is_a_panic(probe):
    target = {}

    class Mutates:
        def __float__(self):
            target["new"] = 1.0
            return 1.0

    target["a"] = Mutates()
    with pytest.raises(BaseException) as caught:
        probe.kind_dict(target)
    assert type(caught.value).__name__ == "PanicException"
    assert caught.value.args[0] == "dictionary changed size during iteration"


# ---- panics ----

@pytest.mark.parametrize("where", ["panic_here", "panic_released", "panic_on_worker"])
def test_panic_is_not_an_exception(probe, where):
    with pytest.raises(BaseException) as caught:
        try:
            getattr(probe, where)("broken invariant")
        except Exception:  # must not catch it
            pytest.fail("PanicException was caught by `except Exception`")
    panic = caught.value
    assert type(panic).__name__ == "PanicException"
    assert type(panic).__bases__ == (BaseException,)
    assert panic.args == ("broken invariant",)
    assert not hasattr(_integrators, "PanicException")
    assert _integrators.hello_integrators() == "hello from orvik-integrators"  # the process goes on


def test_panic_through_python_resumes_as_a_panic(probe, capfd):
    def callback():
        probe.panic_here("nested failure")

    with pytest.raises(BaseException) as caught:
        probe.call_callable(callback)
    assert type(caught.value).__name__ == "PanicException"
    assert caught.value.args == ("nested failure",)
    assert "Python stack trace below:" in capfd.readouterr().err
    # An ordinary exception from the callable passes unchanged.
    with pytest.raises(ZeroDivisionError):
        probe.call_callable(lambda: 1 / 0)


# ---- quoted texts in messages ----

def test_quoted_form_escapes_exactly_what_unicode_calls_non_printable(probe):
    # Every code point (surrogates cannot be encoded), against Python's own Unicode database.
    def expected(c):
        special = {'"': '\\"', "\\": "\\\\", "\0": "\\0", "\t": "\\t", "\n": "\\n", "\r": "\\r"}
        return special.get(c) or (c if c.isprintable() else "\\u{%x}" % ord(c))

    points = [c for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF]
    for start in range(0, len(points), 65536):
        text = "".join(map(chr, points[start:start + 65536]))
        assert probe.quote_text(text) == '"' + "".join(map(expected, text)) + '"'


# ---- running out of memory ----

# The C++ runtime keeps its exception state in thread-local storage of a library loaded with the
# module. The C library allocates such storage on a thread's first use, and when that first use is
# the unwinding of a failed allocation it cannot allocate it either and ends the process with
# status 127 ("cannot allocate memory for thread-local data"). Each case runs in a fresh
# interpreter whose address space is capped once the module is loaded; the call must raise and
# the process go on. It prints the exception's name and the bytes the native work took before it
# failed: the exhaustion happened there, not before.
EXHAUSTED = """
import importlib, importlib.machinery, importlib.util, os, resource, threading, time
def in_thread(call):
    failure = []
    def run():
        try:
            call()
        except BaseException as e:
            failure.append(e)
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    # join() returns before the thread has ended in the C library, which frees its caches then:
    # nothing may be freed behind a cap.
    while os.path.exists(f"/proc/self/task/{{thread.native_id}}"):
        time.sleep(0.001)
    if failure:
        raise failure[0]
# Imported on another thread, so that the main thread first enters in a later call: the import
# starts the thread pool library, whose start-up happens to prepare the importing thread.
in_thread(lambda: importlib.import_module("_integrators"))
import _integrators as m
SOFT, HARD = resource.getrlimit(resource.RLIMIT_AS)
loader = importlib.machinery.ExtensionFileLoader("_integrators_probe", m.__file__)
probe = importlib.util.module_from_spec(importlib.util.spec_from_loader("_integrators_probe", loader))
loader.exec_module(probe)
def capped():
    size = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, ((size << 10) + (256 << 20), HARD))
def main_thread():
    capped()
    probe.exhaust_memory(False)
def new_thread():
    capped()
    in_thread(lambda: probe.exhaust_memory(False))
def pool_workers():
    # A pool thread's first piece allocates its thread-local storage and opens its malloc arena
    # (64 MiB of address space): all of them before the cap, or a few arenas take the headroom.
    probe.prepare_pool_threads(60.0)
    capped()
    probe.exhaust_memory(True)
def panic_class_without_memory():
    capped()
    probe.panic_without_memory("x" * 1000)
def panic_text_without_memory():
    try:
        probe.panic_here("the panic class exists")
    except BaseException:
        pass
    capped()
    probe.panic_without_memory("x" * 1000)  # beyond Python's small-object pools: malloc is asked
def batch_utc_in_new_thread():
    m.spice_furnsh({lsk!r})
    epochs = [0.0] * 10**7  # their six result lists outgrow the cap
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, HARD))
    in_thread(lambda: m.batch_et_to_utc_py(epochs))
try:
    {case}()
    outcome = "returned"
except BaseException as e:
    outcome = type(e).__name__
resource.setrlimit(resource.RLIMIT_AS, (SOFT, HARD))
print(outcome, probe.exhausted_bytes())
"""


@pytest.mark.skipif(os.environ.get("ORVIK_SANITIZE") == "1",
                    reason="the sanitizer's allocator cannot work under an address-space cap")
@pytest.mark.parametrize("case, raised, exhausts", [
    ("main_thread", ("PanicException",), True),
    ("new_thread", ("PanicException",), True),
    ("pool_workers", ("PanicException",), True),
    # Building the panic exception fails for want of memory: Python's MemoryError instead of an abort.
    ("panic_class_without_memory", ("MemoryError",), True),
    ("panic_text_without_memory", ("MemoryError",), True),
    ("batch_utc_in_new_thread", ("PanicException", "MemoryError"), False),
])
def test_memory_exhaustion_raises_and_the_process_lives(case, raised, exhausts):
    lsk = os.path.join(os.path.dirname(__file__), "..", "fixtures", "kernels", "leapseconds.tls")
    done = run_python(EXHAUSTED.format(lsk=lsk, case=case))
    assert done.returncode == 0, done.stderr
    outcome, taken = done.stdout.split()
    assert outcome in raised, done.stdout
    if exhausts:
        assert int(taken) > 128 << 20  # most of the 256 MiB left under the cap


# ---- failure mapping ----

def test_propagation_failure_from_the_host_package(probe):
    from orvik.exceptions import PropagationFailure
    with pytest.raises(PropagationFailure) as caught:
        probe.propagation_failure("CR3BP propagation failed", "step size collapsed")
    assert caught.value.args == ("CR3BP propagation failed: step size collapsed",)
    with pytest.raises(PropagationFailure) as caught:
        probe.propagation_failure("ctx", "")
    assert caught.value.args == ("ctx: ",)


class FakeExceptions:
    def __init__(self, factory):
        self.PropagationFailure = factory


@pytest.mark.parametrize("module, error, message", [
    (None, RuntimeError, "ctx: detail"),                                     # not importable
    (FakeExceptions(lambda m: ValueError(m)), ValueError, "ctx: detail"),    # a factory returning an instance
    (FakeExceptions(lambda m: KeyError), KeyError, None),                    # a factory returning a class
    (FakeExceptions(lambda m: 42), TypeError, "exceptions must derive from BaseException"),
    (FakeExceptions(lambda m: 1 / 0), RuntimeError, "ctx: detail"),         # construction raises
    (object(), RuntimeError, "ctx: detail"),                                 # no PropagationFailure attribute
])
def test_propagation_failure_fallbacks(probe, monkeypatch, module, error, message):
    monkeypatch.setitem(sys.modules, "orvik.exceptions", module)
    with pytest.raises(error) as caught:
        probe.propagation_failure("ctx", "detail")
    assert type(caught.value) is error
    if message is None:
        assert caught.value.args == ()
    else:
        assert caught.value.args == (message,)
    assert caught.value.__cause__ is None
