// Stand-ins for the models that are not built yet: each fails with its own name, so a force list
// that needs one is refused at its first evaluation, never evaluated wrongly.
#include "core/forces/models.hpp"

namespace orvik::forces {

namespace {

std::unexpected<SpiceFfiError> not_built(const char* function) {
    return std::unexpected(SpiceFfiError{std::string(function) + " is not built yet"});
}

}  // namespace

ModelResult<Vec3> gravity_field_accel(const GravityField&, double, const Vec3&) {
    return not_built("gravity_field_accel");
}

ModelResult<spice::AccelGradient> gravity_field_jacobian(const GravityField&, double, const Vec3&) {
    return not_built("gravity_field_jacobian");
}

ModelResult<Vec3> srp_cannonball_accel(double, const Vec3&, double, double, double, std::span<const std::string>,
                                       std::string_view) {
    return not_built("srp_cannonball_accel");
}

ModelResult<Vec3> ecom_srp_accel(double, const Vec3&, const std::array<double, 9>&, std::span<const std::string>,
                                 std::string_view) {
    return not_built("ecom_srp_accel");
}

ModelResult<Vec3> relativistic_accel(const Relativistic&, double, const State6&) {
    return not_built("relativistic_accel");
}

ModelResult<Vec3> drag_accel(double, const State6&, double, double, double, double, double, std::string_view) {
    return not_built("drag_accel");
}

ModelResult<AccelJacobian> drag_jacobian(double, const State6&, double, double, double, double, double,
                                         std::string_view) {
    return not_built("drag_jacobian");
}

}  // namespace orvik::forces
