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

}  // namespace orvik::forces
