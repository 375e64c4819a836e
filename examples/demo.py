"""A first look at the native core: the registry, a constant, and the method enums."""
import _integrators as native

print(native.hello_integrators())
print("interface version:", native._py_abi_version())
print("registered names:", len(native.__all__))
constants = native._propagation_constants
for key in ("universal.au_km", "datum.DE440.mu", "body.EARTH.gm.DE440"):
    print(f"{key} = {constants.constant_value_py(key)!r}")
print("Runge-Kutta methods:", native.RkMethod.PD45, native.RkMethod.PD78, native.RkMethod.RK89)

try:
    step = native.rk_step(native.RkMethod.PD45, 0.0, [1.0], 0.1, 1e-8, lambda t, y: [y[0]])
    print("one PD45 step of y' = y from y(0) = 1 with h = 0.1:", step)
except NotImplementedError as missing:
    print(missing)
