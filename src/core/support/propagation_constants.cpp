/*
 * Holds the module's 70 named constants in a fixed-size table and looks one up by exact key with a
 * linear scan. Each row pairs a dotted key with a double, so integer-valued rows such as the
 * naif_id ones are stored as doubles too: body.EARTH.naif_id reads back as 399.0. Several values
 * appear under two keys, for example 398600.435507 as both datum.DE440.earth_gm and
 * body.EARTH.gm.DE440. The table stores such rows separately, so changing one leaves the other as
 * it was.
 */
#include "core/support/propagation_constants.hpp"

#include <string>

namespace orvik {

// Each value is written as the shortest decimal that reads back to the stored double. The row
// count is part of the type: a row lost or added does not compile.
const std::array<PropagationConstant, 70> PROPAGATION_CONSTANTS = std::to_array<PropagationConstant>({
    {"universal.speed_of_light_kms", 299792.458},
    {"universal.gravitational_constant", 6.6743e-20},
    {"universal.au_km", 149597870.7},
    {"universal.seconds_per_day", 86400.0},
    {"universal.days_per_julian_year", 365.25},
    {"universal.days_per_julian_century", 36525.0},
    {"universal.km_to_m", 1000.0},
    {"universal.solar_flux_w_m2", 1367.0},
    {"universal.solar_flux_tsi_w_m2", 1361.0},
    {"universal.rad_per_deg", 0.017453292519943295},
    {"universal.solar_pressure_1au", 4.559821181358738e-06},
    {"datum.DE421.sun_gm", 132712428000.0},
    {"datum.DE421.mu", 0.012150585350562453},
    {"datum.DE421.char_length_km", 384400.0},
    {"datum.DE421.earth_gm", 398600.4415},
    {"datum.DE421.moon_gm", 4902.8005821478},
    {"datum.DE421.emb_gm", 403503.242083},
    {"datum.DE421.char_time_s", 375190.2588926273},
    {"datum.DE440.earth_gm", 398600.435507},
    {"datum.DE440.emb_gm", 403503.235502},
    {"datum.DE440.moon_gm", 4902.800118},
    {"datum.DE440.mu", 0.012150584394709708},
    {"datum.DE440.sun_gm", 132712440018.0},
    {"datum.WGS84.earth_radius_km", 6378.137},
    {"datum.WGS84.earth_gm", 398600.4418},
    {"datum.WGS84.earth_flattening", 0.0033528106647474805},
    {"body.URANUS.mean_radius_km", 25559.0},
    {"body.URANUS.naif_id", 799.0},
    {"body.URANUS.gm.DE440", 5794556.4},
    {"body.NEPTUNE.mean_radius_km", 24764.0},
    {"body.NEPTUNE.naif_id", 899.0},
    {"body.NEPTUNE.gm.DE440", 6836527.10058},
    {"body.PLUTO.mean_radius_km", 1188.3},
    {"body.PLUTO.naif_id", 999.0},
    {"body.PLUTO.gm.DE440", 975.5},
    {"body.EMB.naif_id", 3.0},
    {"body.EMB.gm.DE440", 403503.235502},
    {"body.EMB.gm.DE421", 403503.242083},
    {"body.EARTH.mean_radius_km", 6378.137},
    {"body.EARTH.gravity_ref_radius_km", 6378.1363},
    {"body.EARTH.flattening", 0.0033528106647474805},
    {"body.EARTH.rotation_rate_iers_rad_s", 7.292115146706979e-05},
    {"body.EARTH.rotation_rate_gmat_rad_s", 7.2921158553e-05},
    {"body.EARTH.naif_id", 399.0},
    {"body.EARTH.gm.WGS84", 398600.4418},
    {"body.EARTH.gm.DE440", 398600.435507},
    {"body.EARTH.gm.DE421", 398600.4415},
    {"body.JUPITER.mean_radius_km", 71492.0},
    {"body.JUPITER.naif_id", 599.0},
    {"body.JUPITER.gm.DE440", 126712764.1},
    {"body.MOON.mean_radius_km", 1737.4},
    {"body.MOON.gravity_ref_radius_km", 1738.0},
    {"body.MOON.naif_id", 301.0},
    {"body.MOON.gm.DE440", 4902.800118},
    {"body.MOON.gm.DE421", 4902.8005821478},
    {"body.MARS.mean_radius_km", 3396.19},
    {"body.MARS.naif_id", 499.0},
    {"body.MARS.gm.DE440", 42828.375816},
    {"body.SUN.mean_radius_km", 696000.0},
    {"body.SUN.naif_id", 10.0},
    {"body.SUN.gm.DE440", 132712440018.0},
    {"body.MERCURY.mean_radius_km", 2440.53},
    {"body.MERCURY.naif_id", 199.0},
    {"body.MERCURY.gm.DE440", 22031.868551},
    {"body.VENUS.mean_radius_km", 6051.8},
    {"body.VENUS.naif_id", 299.0},
    {"body.VENUS.gm.DE440", 324858.592},
    {"body.SATURN.mean_radius_km", 60268.0},
    {"body.SATURN.naif_id", 699.0},
    {"body.SATURN.gm.DE440", 37940584.8418},
});

// Scans the rows in table order and returns on the first equal key, so a lookup costs at most 70
// comparisons. There is no hashing or sorting, so the rows may stand in any order without breaking
// lookups. The found double becomes a successful Result implicitly through the return.
Result<double> propagation_constant(std::string_view key) {
    for (const auto& constant : PROPAGATION_CONSTANTS)
        if (constant.key == key) return constant.value;
    // The key is copied into a std::string because the message is built by concatenation with a
    // literal, which a string_view alone does not support. The finished string is then moved into
    // the error of the Result.
    return fail("unknown constant key: " + std::string(key));
}

}  // namespace orvik
