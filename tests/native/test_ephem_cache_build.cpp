// Building, enabling and falling back to SPICE, against a fake toolkit that answers with analytic
// values, records every query with its epoch, and fails on request.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "core/spice/cspice.hpp"
#include "core/spice/ephem_cache_build.hpp"
#include "core/spice/ephem_cache_lookup.hpp"
#include "core/spice/spice_ffi.hpp"
#include "core/spice/third_body.hpp"
#include "core/spice/toolkit.hpp"

using namespace orvik;
using namespace orvik::spice;

namespace {
namespace fake {

// Guards every fake field below, since the build may query the toolkit from more than one thread
// and the tests read the log afterwards.
std::mutex mutex;
// Each entry is the call name followed by its string arguments joined by spaces, so a whole build
// can be compared against an expected list in one assertion.
std::vector<std::string> queries;  // "spkezr MOON J2000 NONE EARTH" and the like, one per query
std::vector<double> epochs;        // the epoch of each query
// Reported by ktotal_c; the kernel-count case sets it to 0 so the build stops before its first
// query.
int kernels = 1;
bool failed = false;
std::string short_message, long_message, explanation;

// Clears the log and the failure flag but keeps the last messages; they are rewritten by the next
// raise before anything reads them.
void reset() {
    std::lock_guard lock(mutex);
    queries.clear();
    epochs.clear();
    kernels = 1;
    failed = false;
}

void record(std::string query, double et) {
    std::lock_guard lock(mutex);
    queries.push_back(std::move(query));
    epochs.push_back(et);
}

// Sets the flag that failed_c reports and stores the three texts that getmsg_c hands back, the way
// the toolkit's error state is polled after a call.
void raise(std::string s, std::string e, std::string l) {
    std::lock_guard lock(mutex);
    failed = true;
    short_message = std::move(s);
    explanation = std::move(e);
    long_message = std::move(l);
}

// Distinct, non-trivial values per name, component and epoch.
double value(const char* name, int k, double et) {
    // The result depends on the name only through its length, so "301" and "ERR" give the same
    // values; each query is checked against the name it was sent with, e.g. value("301", c, t) for
    // the MOON-from-SUN pair.
    return std::sin(1e-5 * et + k + std::strlen(name)) * (k + 1) * 1000.0 + 1e-3 * et;
}

// Truncates to lenout - 1 characters and always writes the terminator, so it assumes lenout is at
// least 1.
void copy_out(const std::string& text, int lenout, char* out) {
    std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(lenout - 1));
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

int failed_c() {
    std::lock_guard lock(mutex);
    return failed;
}
void reset_c() {
    std::lock_guard lock(mutex);
    failed = false;
}
// "SHORT" and "EXPLAIN" select their texts and any other option returns the long message.
void getmsg_c(const char* option, int lenout, char* msg) {
    std::string_view o = option;
    copy_out(o == "SHORT" ? short_message : o == "EXPLAIN" ? explanation : long_message, lenout, msg);
}
void qcktrc_c(int len, char* trace) { copy_out("", len, trace); }
void erract_c(const char*, int, char*) {}
void errdev_c(const char*, int, char*) {}
void furnsh_c(const char*) {}
void unload_c(const char*) {}
void ktotal_c(const char*, int* count) {
    std::lock_guard lock(mutex);
    *count = kernels;
}
void spkezr_c(const char* target, double et, const char* ref, const char* abcorr, const char* observer,
              double* state, double* lt) {
    // The query is logged before the ERR check, so a failing query still appears last in the log,
    // as the failure cases expect.
    record(std::string("spkezr ") + target + " " + ref + " " + abcorr + " " + observer, et);
    if (std::string_view(target) == "ERR") return raise("SPICE(IDCODENOTFOUND)", "An ID code could not be found.",
                                                        "The target, 'ERR', is not a \"name\".");
    // Light time is fixed at 1.0 and is not compared by any test here.
    for (int i = 0; i < 6; ++i) state[i] = value(target, i, et);
    *lt = 1.0;
}
void pxform_c(const char* from, const char* to, double et, double* rotate) {
    record(std::string("pxform ") + from + " " + to, et);
    if (std::string_view(from) == "ERR") return raise("SPICE(UNKNOWNFRAME)", "", "Unknown frame 'ERR'.");
    // The failing path returns before the output is written, leaving rotate untouched.
    for (int k = 0; k < 9; ++k) rotate[k] = value(from, k, et);
}
void sxform_c(const char* from, const char* to, double et, double* xform) {
    record(std::string("sxform ") + from + " " + to, et);
    // Offsets k by 9 so an sxform never repeats the pxform values for the same frame name.
    for (int k = 0; k < 36; ++k) xform[k] = value(from, k + 9, et);
}
void et2utc_c(double, const char*, int, int lenout, char* utcstr) { copy_out("", lenout, utcstr); }
void boddef_c(const char*, int) {}

// Positional aggregate initialisation: the entries must follow the order of Toolkit's members, or
// calls reach the wrong fake.
const Toolkit TABLE = {failed_c, reset_c,  getmsg_c, qcktrc_c, erract_c, errdev_c, furnsh_c,
                       unload_c, ktotal_c, spkezr_c, pxform_c, sxform_c, et2utc_c, boddef_c};

// Returns a copy under the lock, so comparisons never race a build that is still writing.
std::vector<std::string> recorded() {
    std::lock_guard lock(mutex);
    return queries;
}

}  // namespace fake

const double NaN = std::numeric_limits<double>::quiet_NaN();

// Installs the fake before clearing the cache and drops strict mode, so each test starts with no
// cache and a fallback path available; TearDown undoes this in reverse.
class FakeSpiceCache : public testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        install_toolkit(&fake::TABLE);
        clear_ephem_cache();
        set_ephem_cache_strict(false);
    }
    void TearDown() override {
        clear_ephem_cache();
        set_ephem_cache_strict(false);
        install_toolkit(nullptr);
    }
};

std::vector<NamePair> pairs(std::initializer_list<NamePair> items) { return items; }

// The queries of a build, each repeated once per grid point, in order.
std::vector<std::string> each_point(std::initializer_list<std::string> queries, std::size_t points) {
    // Groups by query rather than by point: all 13 samples of the first query, then all of the
    // next, which is the order a build asks in.
    std::vector<std::string> out;
    for (const auto& q : queries) out.insert(out.end(), points, q);
    return out;
}

}  // namespace

TEST_F(FakeSpiceCache, BuildSamplesInOrderCountsFramesAndIsExactAtTheKnots) {
    auto targets = pairs({{"MOON", "EARTH"}, {"301", "SUN"}});
    auto frames = pairs({{"J2000", "IAU_EARTH"}});
    auto sxforms = pairs({{"ITRF93", "J2000"}});
    spice_ffi::reset_ffi_call_count();
    // A 0 to 7200 s span at 3600 s is padded by five steps on each side, giving [-18000, 25200]
    // and (25200 + 18000) / 3600 + 1 = 13 points.
    auto built = enable_ephem_cache(targets, frames, sxforms, 0.0, 7200.0, 3600.0);
    ASSERT_TRUE(built.has_value()) << built.error();
    // Only the frame queries raise the counter: 13 pxform plus 13 sxform calls give 26.
    EXPECT_EQ(spice_ffi::ffi_call_count(), 26u) << "13 points x (1 frame + 1 sxform); bodies uncounted";
    EXPECT_EQ(fake::recorded(), each_point({"spkezr MOON J2000 NONE EARTH", "spkezr 301 J2000 NONE SUN",
                                            "pxform J2000 IAU_EARTH", "sxform ITRF93 J2000"},
                                           13));
    EXPECT_EQ(ephem_cache_coverage(), std::pair(-18000.0, 25200.0));

    // Clearing the log here lets the last check prove every lookup below came from the cache.
    fake::reset();
    for (int i = 0; i <= 12; ++i) {
        const double t = i * 3600.0 - 18000.0;
        for (int c = 0; c < 3; ++c) {
            // Exact equality at the knots: interpolation must reproduce the sampled values bit for
            // bit there.
            EXPECT_EQ(cached_body_position("MOON", "EARTH", t).value().value()[c], fake::value("MOON", c, t));
            EXPECT_EQ(cached_body_velocity("MOON", "EARTH", t).value().value()[c], fake::value("MOON", c + 3, t));
            // The pair registered as ("301", "SUN") answers a lookup by the name MOON, and its
            // values are those sampled for "301".
            EXPECT_EQ(cached_body_position("MOON", "SUN", t).value().value()[c], fake::value("301", c, t));
        }
        auto rotation = cached_pxform("J2000", "IAU_EARTH", t).value().value();
        for (int k = 0; k < 9; ++k) EXPECT_EQ(rotation[k], fake::value("J2000", k, t)) << t;
        auto xform = cached_sxform("ITRF93", "J2000", t).value().value();
        for (int k = 0; k < 36; ++k) EXPECT_EQ(xform[k], fake::value("ITRF93", k + 9, t)) << t;
        // Half a step past a knot is off the grid, so only closeness to the analytic value is
        // checked, within 0.5.
        auto between = cached_body_position("MOON", "EARTH", t + 1800.0);
        // At i = 12 the point t + 1800 is 27000, past the upper coverage of 25200.
        if (i < 12) {
            EXPECT_NEAR(between.value().value()[0], fake::value("MOON", 0, t + 1800.0), 0.5);
        }
    }
    EXPECT_TRUE(fake::recorded().empty()) << "lookups never call the toolkit";
    EXPECT_EQ(spice_ffi::ffi_call_count(), 26u);
}

// Each case checks that the build fails with one exact message, which queries reached the toolkit,
// and how many calls were counted.
TEST_F(FakeSpiceCache, FailuresEndTheBuildBeforeLaterQueries) {
    const std::string body_error =
        "cspice read: Error { short_message: \"SPICE(IDCODENOTFOUND)\", explanation: \"An ID code could not be "
        "found.\", long_message: \"The target, 'ERR', is not a \\\"name\\\".\", traceback: \"\" }";
    const std::string grid_too_large = GRID_TOO_LARGE;
    struct Case {
        std::vector<NamePair> targets, frames;
        double start, end, dt;
        int kernels;
        std::string error;
        std::vector<std::string> queries;
        std::uint64_t counted;
    };
    const Case cases[] = {
        {pairs({{"MOON", "EARTH"}, {"ERR", "EARTH"}}), pairs({{"J2000", "IAU_EARTH"}}), 0.0, 7200.0, 3600.0, 1,
         body_error, [] {
             // Every MOON sample is taken, then the first ERR query fails and no second ERR query
             // follows; bodies are not counted, so the count stays 0.
             auto q = each_point({"spkezr MOON J2000 NONE EARTH"}, 13);
             q.push_back("spkezr ERR J2000 NONE EARTH");
             return q;
         }(), 0},
        {{}, pairs({{"J2000", "IAU_EARTH"}, {"ERR", "J2000"}}), 0.0, 7200.0, 3600.0, 1,
         "SPICE(UNKNOWNFRAME)\n\nUnknown frame 'ERR'.", [] {
             // Counted as 14: the 13 good pxform calls plus the failing one.
             auto q = each_point({"pxform J2000 IAU_EARTH"}, 13);
             q.push_back("pxform ERR J2000");
             return q;
         }(), 14},
        {{}, pairs({{"J2000", "IAU_EARTH"}}), 0.0, 7200.0, 3600.0, 0, std::string(spice_ffi::NO_KERNEL_MESSAGE), {}, 0},
        // Refused before the first sample, so no NaN epoch and no impossible grid reaches SPICE.
        {pairs({{"MOON", "EARTH"}}), {}, NaN, 7200.0, 3600.0, 1, "t_grid 至少需要 2 个采样点", {}, 0},
        {pairs({{"MOON", "EARTH"}}), {}, 0.0, 7200.0, NaN, 1, "t_grid 至少需要 2 个采样点", {}, 0},
        {pairs({{"MOON", "EARTH"}}), {}, 0.0, 7200.0, 1e-12, 1, grid_too_large, {}, 0},
        {pairs({{"MOON", "EARTH"}}), {}, 0.0, std::numeric_limits<double>::infinity(), 60.0, 1, grid_too_large, {}, 0},
        {pairs({{"MOON", "EARTH"}}), {}, 10.0, 0.0, 0.0, 1, "et_end must be > et_start", {}, 0},
        {pairs({{"MOON", "EARTH"}}), {}, 0.0, 10.0, 0.0, 1, "dt must be positive", {}, 0},
    };
    for (const Case& c : cases) {
        fake::reset();
        // Set after reset, because reset restores the count to 1.
        fake::kernels = c.kernels;
        spice_ffi::reset_ffi_call_count();
        // No sxform pairs are passed, so only body and frame queries can occur.
        auto cache = build_ephem_cache(c.targets, c.frames, {}, c.start, c.end, c.dt);
        ASSERT_FALSE(cache.has_value()) << c.error;
        EXPECT_EQ(cache.error(), c.error);
        EXPECT_EQ(fake::recorded(), c.queries) << c.error;
        EXPECT_EQ(spice_ffi::ffi_call_count(), c.counted) << c.error;
    }
}

// A failing enable, whether it fails in a query or on the grid, must leave the installed cache
// answering as before.
TEST_F(FakeSpiceCache, FailedEnableKeepsTheEarlierCache) {
    ASSERT_TRUE(enable_ephem_cache(pairs({{"MOON", "EARTH"}}), {}, {}, 0.0, 7200.0, 3600.0).has_value());
    const auto before = cached_body_position("MOON", "EARTH", 100.0).value().value();
    EXPECT_FALSE(enable_ephem_cache({}, pairs({{"ERR", "J2000"}}), {}, 0.0, 1e5, 60.0).has_value());
    EXPECT_FALSE(enable_ephem_cache(pairs({{"SUN", "EARTH"}}), {}, {}, NaN, 1e5, 60.0).has_value());
    // Still the first cache's padded span [-18000, 25200].
    EXPECT_EQ(ephem_cache_coverage(), std::pair(-18000.0, 25200.0));
    EXPECT_EQ(cached_body_position("MOON", "EARTH", 100.0).value().value(), before);

    // 0 to 10 s at 1 s pads by 5 s on each side, giving [-5, 15]; the MOON pair is gone because an
    // enable replaces the whole cache.
    ASSERT_TRUE(enable_ephem_cache(pairs({{"SUN", "EARTH"}}), {}, {}, 0.0, 10.0, 1.0).has_value());
    EXPECT_EQ(ephem_cache_coverage(), std::pair(-5.0, 15.0));
    EXPECT_EQ(ephem_cache_error_message(cached_body_position("MOON", "EARTH", 1.0).error()),
              "ephem cache key not registered: (MOON, EARTH)");
}

TEST_F(FakeSpiceCache, ThirdBodyAsksSpiceOnlyWhenNoCacheAndNotStrict) {
    const double mu = 4902.8, et = 50.0;
    const Vec3 sc{7000.0, -300.0, 20.0};
    spice_ffi::reset_ffi_call_count();
    // No cache is installed and strict is off, so the call reaches the toolkit with a single
    // spkezr query.
    auto fallback = third_body_accel(et, "MOON", "EARTH", sc, mu, 1e-6);
    ASSERT_TRUE(fallback.has_value());
    EXPECT_EQ(fake::recorded(), (std::vector<std::string>{"spkezr MOON J2000 NONE EARTH"}));
    EXPECT_EQ(spice_ffi::ffi_call_count(), 0u) << "the locked wrapper is not counted";
    const Vec3 r_b{fake::value("MOON", 0, et), fake::value("MOON", 1, et), fake::value("MOON", 2, et)};
    auto cube = [](double s) { return 1.0 / (s * s * s); };
    const Vec3 d{sc[0] - r_b[0], sc[1] - r_b[1], sc[2] - r_b[2]};
    // The expected value is the direct term on the spacecraft minus the body's pull on the central
    // body: -mu * (r_b / |r_b|^3 + d / |d|^3) with d = sc - r_b.
    const double inv_r3 = cube(std::hypot(r_b[0], r_b[1], r_b[2])), inv_d3 = cube(std::hypot(d[0], d[1], d[2]));
    for (int i = 0; i < 3; ++i) {
        const double expected = -mu * (r_b[i] * inv_r3 + d[i] * inv_d3);
        EXPECT_NEAR((*fallback)[i], expected, 1e-14 * std::abs(expected));
    }

    // A toolkit error on the fallback path comes back as the wrapper's Error, not rewritten into a
    // cache message.
    auto failing = indirect_term_accel(et, "ERR", "EARTH", mu, 1e-6);
    ASSERT_FALSE(failing.has_value());
    EXPECT_EQ(failing.error().short_message, "SPICE(IDCODENOTFOUND)") << "the wrapper's Error, unchanged";

    fake::reset();
    set_ephem_cache_strict(true);
    // Strict mode with no cache fails with EPHEM_CACHE_MISS instead of falling back.
    auto strict = third_body_accel_and_gradient(et, "MOON", "EARTH", sc, mu, 1e-6);
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error().debug(),
              "Error { short_message: \"EPHEM_CACHE_MISS\", explanation: \"ephem cache not enabled\", "
              "long_message: \"\", traceback: \"\" }");
    // An enable with no pairs succeeds and installs a cache that holds no keys, so strict now
    // reports an unregistered key instead of no cache.
    ASSERT_TRUE(enable_ephem_cache({}, {}, {}, 0.0, 100.0, 10.0).has_value());
    fake::reset();
    auto missing = third_body_accel(et, "VENUS", "EARTH", sc, mu, 1e-6);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().short_message, "EPHEM_CACHE_MISS");
    EXPECT_EQ(missing.error().explanation, "ephem cache key not registered: (VENUS, EARTH)");
    EXPECT_TRUE(fake::recorded().empty()) << "a cache error never falls back to SPICE";
}

// The same exactness with the real toolkit and the fixture's analytic Earth rotation.
TEST(RealToolkitCache, FramesAreTheToolkitsOwnAtTheKnots) {
    // Reads /proc/self/exe to find the library copy beside the test binary.
    const auto here = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    if (!std::filesystem::exists(here / ORVIK_CSPICE_FILE)) GTEST_SKIP() << "no toolkit copy beside the binary";
    install_toolkit(nullptr);
    const auto pck =
        std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / "kernels" / "rotation.tpc";
    ASSERT_TRUE(cspice::furnsh(pck.string()).has_value());
    const auto frames = pairs({{"J2000", "IAU_EARTH"}});
    // 1000 to 5000 s at 500 s pads to [-1500, 7500], which is 19 knots, i from 0 to 18.
    ASSERT_TRUE(enable_ephem_cache({}, frames, frames, 1000.0, 5000.0, 500.0).has_value());
    for (int i = 0; i <= 18; ++i) {
        const double t = i * 500.0 - 1500.0;
        // Compared bit for bit with direct calls through the same toolkit at each knot.
        EXPECT_EQ(cached_pxform("J2000", "IAU_EARTH", t).value().value(),
                  spice_ffi::pxform("J2000", "IAU_EARTH", t).value());
        EXPECT_EQ(cached_sxform("J2000", "IAU_EARTH", t).value().value(),
                  spice_ffi::sxform("J2000", "IAU_EARTH", t).value());
    }
    clear_ephem_cache();
    (void)cspice::unload(pck.string());
}
