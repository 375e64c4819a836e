// The real private toolkit copy beside the test binary, with the hand-written fixture kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "core/spice/batch_queries.hpp"
#include "core/spice/kernel_list.hpp"
#include "core/spice/spice_ffi.hpp"
#include "core/spice/spice_queries.hpp"
#include "core/spice/toolkit.hpp"

using namespace orvik;

namespace {

// Finds the toolkit library by the build-time file name ORVIK_CSPICE_FILE in the directory of the
// running test binary, which Linux exposes through the /proc/self/exe link, so the result does not
// depend on the working directory.
std::filesystem::path private_copy() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / ORVIK_CSPICE_FILE;
}

std::string fixture(const char* name) {
    // Goes two directories up from this source file, then into fixtures/kernels, so the fixtures
    // resolve from any working directory.
    return (std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / "kernels" / name).string();
}

// The frame-transformation matrix of a turn by `angle` about axis z (2) or x (0).
spice::Mat3 turn(int axis, double angle) {
    // The matrix is row-major and passive: for z at angle pi/2 the first row (c, s, 0) maps the
    // old y axis onto the new x axis.
    double c = std::cos(angle), s = std::sin(angle);
    if (axis == 2) return {c, s, 0, -s, c, 0, 0, 0, 1};
    // Any axis other than 2 gives the turn about x.
    return {1, 0, 0, 0, c, s, 0, -s, c};
}

class RealToolkit : public testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so install_toolkit is never reached when the copy is
        // missing.
        if (!std::filesystem::exists(private_copy())) GTEST_SKIP() << "no toolkit copy at " << private_copy();
        spice::install_toolkit(nullptr);
    }
};

}  // namespace

TEST_F(RealToolkit, LeapsecondsFixtureGivesTheUtcOfJ2000) {
    // Only when no kernel is loaded yet must a query fail with the no-kernel message; kernels left
    // loaded by another test skip this check.
    if (spice_ffi::kernel_count().value() == 0) {
        EXPECT_EQ(spice::spice_pxform("J2000", "J2000", 0.0).error(),
                  "CSPICE failure: " + std::string(spice_ffi::NO_KERNEL_MESSAGE));
    }
    const std::string lsk = fixture("leapseconds.tls");
    ASSERT_TRUE(spice::spice_furnsh(lsk).has_value());

    // J2000 is TT 2000-01-01 12:00:00, 32.184 s + 32 leap seconds after UTC; 2018-01-01 12:00 TT
    // (6575 days later) is 37 leap seconds after. TDB - TT stays below 2 ms.
    EXPECT_EQ(spice_ffi::et2utc(0.0, 3).value(), "2000-01-01T11:58:55.816");
    auto utc = spice::batch_et_to_utc(std::vector<double>{0.0, 6575.0 * 86400.0});
    ASSERT_TRUE(utc.has_value()) << utc.error();
    EXPECT_EQ(utc->years, (std::vector<std::int32_t>{2000, 2018}));
    EXPECT_EQ(utc->months, (std::vector<std::int32_t>{1, 1}));
    EXPECT_EQ(utc->days, (std::vector<std::int32_t>{1, 1}));
    EXPECT_EQ(utc->hours, (std::vector<std::int32_t>{11, 11}));
    EXPECT_EQ(utc->minutes, (std::vector<std::int32_t>{58, 58}));
    // These are 55.816 and 50.816 (12:00 - 69.184 s with 37 leap seconds) rounded to whole
    // seconds.
    EXPECT_EQ(utc->seconds, (std::vector<double>{56.0, 51.0}));

    // Unloading keeps later tests from seeing this kernel.
    ASSERT_TRUE(spice::spice_unload(lsk).has_value());
}

TEST_F(RealToolkit, FixtureFramesRotateAsWritten) {
    const std::string pck = fixture("rotation.tpc"), fk = fixture("tilt.tf");
    ASSERT_TRUE(spice::spice_furnsh(pck).has_value());
    ASSERT_TRUE(spice::spice_furnsh(fk).has_value());
    const double omega = 2.0 * std::numbers::pi / 86400.0;  // the fixture Earth turns once a day
    // The negative epoch checks the sign of the turn angle as well as its size.
    for (double et : {0.0, 12345.678, -3.0e7}) {
        auto earth = spice::spice_pxform("J2000", "IAU_EARTH", et);
        ASSERT_TRUE(earth.has_value()) << earth.error();
        auto want = turn(2, omega * et);
        for (int k = 0; k < 9; ++k) EXPECT_NEAR((*earth)[k], want[k], 1e-12) << et;

        // The tilted frame is a fixed pi/6 turn about x, the same at every epoch.
        auto tilt = spice::spice_pxform("J2000", "TEST_TILT30", et);
        ASSERT_TRUE(tilt.has_value()) << tilt.error();
        auto tilt_want = turn(0, std::numbers::pi / 6.0);
        for (int k = 0; k < 9; ++k) EXPECT_NEAR((*tilt)[k], tilt_want[k], 1e-15);

        // The state transformation holds the rotation twice and its time derivative below it.
        auto xform = spice_ffi::sxform("J2000", "IAU_EARTH", et);
        // The 6x6 result is row-major, so entry (row, col) sits at row * 6 + col.
        ASSERT_TRUE(xform.has_value()) << xform.error().message;
        double c = std::cos(omega * et), s = std::sin(omega * et);
        // These are the time derivatives of turn(2, omega * et): d(cos)/dt = -s * omega and
        // d(sin)/dt = c * omega.
        const double dr[9] = {-s * omega, c * omega, 0, -c * omega, -s * omega, 0, 0, 0, 0};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                EXPECT_NEAR((*xform)[i * 6 + j], want[i * 3 + j], 1e-12);
                EXPECT_NEAR((*xform)[(i + 3) * 6 + j + 3], want[i * 3 + j], 1e-12);
                EXPECT_NEAR((*xform)[(i + 3) * 6 + j], dr[i * 3 + j], 1e-16);
                // The upper-right block must be exactly zero, not just small.
                EXPECT_EQ((*xform)[i * 6 + j + 3], 0.0);
            }
    }
    ASSERT_TRUE(spice::spice_unload(fk).has_value());
    ASSERT_TRUE(spice::spice_unload(pck).has_value());
}

TEST_F(RealToolkit, ToolkitErrorsComeBackAsValues) {
    const std::string lsk = fixture("leapseconds.tls");
    ASSERT_TRUE(spice::spice_furnsh(lsk).has_value());
    auto frame = spice::spice_pxform("J2000", "NO_SUCH_FRAME", 0.0);
    ASSERT_FALSE(frame.has_value());
    // Frame errors carry the fixed prefix and the short message, followed by a traceback after a
    // blank line.
    EXPECT_TRUE(frame.error().starts_with("CSPICE failure: SPICE(UNKNOWNFRAME)")) << frame.error();
    EXPECT_NE(frame.error().find("\n\nTraceback:\n"), std::string::npos) << frame.error();
    // No ephemeris fixture is loaded here, so this query fails too. It reports its error in a
    // different form: a debug-printed error record.
    auto position = spice::spice_poc_body_position(0.0, "MOON", "EARTH");
    ASSERT_FALSE(position.has_value());
    EXPECT_TRUE(position.error().starts_with("cspice spkezr failed: Error { short_message: \"SPICE("))
        << position.error();
    auto missing = spice::spice_furnsh("/nonexistent/kernel.bsp");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("furnsh failed: Error { short_message: \"SPICE(")) << missing.error();
    // A plain query succeeding after three failures shows that each failure cleared the toolkit's
    // error state.
    EXPECT_TRUE(spice::spice_pxform("J2000", "J2000", 0.0).has_value()) << "no error left pending";
    ASSERT_TRUE(spice::spice_unload(lsk).has_value());
}
