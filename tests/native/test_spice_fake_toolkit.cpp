// The toolkit layers against a fake toolkit: a table of plain functions that records every call,
// keeps a kernel count and a pending error like CSPICE, and notices calls that overlap in time.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/spice/batch_queries.hpp"
#include "core/spice/cspice.hpp"
#include "core/spice/cspice_lock.hpp"
#include "core/spice/kernel_list.hpp"
#include "core/spice/spice_ffi.hpp"
#include "core/spice/spice_queries.hpp"
#include "core/spice/toolkit.hpp"
#include "core/support/panic.hpp"

using namespace orvik;

namespace {
namespace fake {

// The four texts one toolkit error carries. The fake keeps one set as its pending error, and
// getmsg_c and qcktrc_c read from that set.
struct ErrorTexts {
    std::string short_message, explanation, long_message, traceback;
};

// Only the log and the error, kernel and UTC state sit behind this lock. The inside counter is
// atomic and is checked outside the lock, so the lock cannot hide two calls that are in the
// toolkit at the same moment.
std::mutex mutex;  // keeps the fake itself free of data races even if calls overlap
// Holds one text per fake call in the order the calls entered, for example "furnsh a.tk" or
// "failed". Tests compare it with exact sequences, so status polls count as calls too.
std::vector<std::string> log;
ErrorTexts pending;
// Imitates CSPICE's error status. raise sets it, and only reset_c (or reset between tests) clears
// it, so a later query sees a failure until someone resets it.
bool failed = false;
// ktotal_c reports this count. furnsh_c raises it, unload_c lowers it but never below zero, and
// sxform_c fails while it is zero.
int kernels = 0;
ErrorTexts spkezr_error;              // raised by spkezr_c for target "ERR" or et 666
std::map<double, std::string> utc;    // texts of et2utc_c by epoch; others get DEFAULT_UTC
const std::string DEFAULT_UTC = "2000-01-01T11:58:56";

// Counts the fake calls now in progress. A call that enters while this is above zero sets
// overlapped, and the whole test run must never do that.
std::atomic<int> inside{0};
std::atomic<bool> overlapped{false};
// These two flags form a handshake. furnsh_c on "hold.tk" sets holding and spins until release is
// set, which lets a test keep one thread parked inside a toolkit call.
std::atomic<bool> holding{false}, release{false};

// Restores every piece of fake state between tests. This includes spkezr_error, because some tests
// overwrite it with their own texts.
void reset() {
    std::lock_guard lock(mutex);
    log.clear();
    pending = {};
    failed = false;
    kernels = 0;
    spkezr_error = {"SPICE(IDCODENOTFOUND)", "An ID code could not be found.",
                    "The target, 'ERR', is not a recognized name.", "spkezr_c --> SPKEZR"};
    utc.clear();
    inside = 0;
    overlapped = false;
    holding = false;
    release = false;
}

// Returns a copy taken under the lock, so a test can inspect the log while other threads keep
// appending to it.
std::vector<std::string> calls() {
    std::lock_guard lock(mutex);
    return log;
}

void clear_calls() {
    std::lock_guard lock(mutex);
    log.clear();
}

// Marks one toolkit call: records it and widens the window in which an overlapping call is seen.
struct Entry {
    // fetch_add returns the count from before the increment, so any value above zero means another
    // call was already inside. The check happens before taking the mutex, so the mutex itself
    // never serializes the check.
    explicit Entry(std::string call) {
        if (inside.fetch_add(1) > 0) overlapped = true;
        std::lock_guard lock(mutex);
        log.push_back(std::move(call));
    }
    // Yields a few times before leaving. This widens the window in which the counter stays raised,
    // so a call that overlaps from another thread is more likely to be caught.
    ~Entry() {
        for (int i = 0; i < 3; ++i) std::this_thread::yield();
        inside.fetch_sub(1);
    }
};

// Overwrites any pending texts rather than keeping the first error. A second raise before reset_c
// therefore replaces the message.
void raise(const ErrorTexts& texts) {
    std::lock_guard lock(mutex);
    failed = true;
    pending = texts;
}

// Copies at most lenout - 1 bytes and always terminates the result, the way CSPICE fills output
// strings. For example, "abcdef" with lenout 4 becomes "abc" followed by a NUL.
void copy_out(const std::string& text, int lenout, char* out) {
    std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(lenout - 1));
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// Each fake function logs through Entry before it touches any state, so even status polls appear
// in the log as "failed".
int failed_c() {
    Entry e("failed");
    std::lock_guard lock(mutex);
    return failed;
}
void reset_c() {
    Entry e("reset");
    std::lock_guard lock(mutex);
    failed = false;
    pending = {};
}
// Chooses the text by option: "SHORT" gives the short message, "EXPLAIN" gives the explanation,
// and any other option gives the long message. The option and buffer length go into the log as
// well.
void getmsg_c(const char* option, int lenout, char* msg) {
    Entry e(std::string("getmsg ") + option + " " + std::to_string(lenout));
    std::lock_guard lock(mutex);
    std::string_view o = option;
    copy_out(o == "SHORT" ? pending.short_message : o == "EXPLAIN" ? pending.explanation : pending.long_message,
             lenout, msg);
}
void qcktrc_c(int len, char* trace) {
    Entry e("qcktrc " + std::to_string(len));
    std::lock_guard lock(mutex);
    copy_out(pending.traceback, len, trace);
}
// These two only record their arguments, for example "erract SET RETURN". They change no fake
// state.
void erract_c(const char* op, int, char* action) { Entry e(std::string("erract ") + op + " " + action); }
void errdev_c(const char* op, int, char* device) { Entry e(std::string("errdev ") + op + " " + device); }
// "hold.tk" blocks while Entry is alive, so it counts as inside. Paths starting with "bad" raise
// an error and load nothing. Every other path adds one kernel.
void furnsh_c(const char* file) {
    Entry e(std::string("furnsh ") + file);
    std::string_view path = file;
    if (path == "hold.tk") {
        holding = true;
        while (!release) std::this_thread::yield();
    }
    if (path.starts_with("bad")) {
        raise({"SPICE(NOSUCHFILE)", "A file does not exist.", "The first file 'bad' does not exist.",
               "furnsh_c --> FURNSH --> ZZLDKER"});
        return;
    }
    std::lock_guard lock(mutex);
    ++kernels;
}
// Paths starting with "stuck" fail and keep their count. Unloading a path that was never loaded
// still succeeds, and leaves the count at zero.
void unload_c(const char* file) {
    Entry e(std::string("unload ") + file);
    if (std::string_view(file).starts_with("stuck")) {
        raise({"SPICE(UNLOADFAILED)", "", "cannot unload", "unload_c"});
        return;
    }
    std::lock_guard lock(mutex);
    if (kernels > 0) --kernels;
}
// The kind appears only in the log; every kind gets the same total.
void ktotal_c(const char* kind, int* count) {
    Entry e(std::string("ktotal ") + kind);
    std::lock_guard lock(mutex);
    *count = kernels;
}
// Target "ERR" or epoch 666 raises the current spkezr_error. Otherwise each state component is
// 10·et + i, so et 2.0 gives 20 to 25, and the light time is always 0.25.
void spkezr_c(const char* target, double et, const char* ref, const char* abcorr, const char* observer,
              double* state, double* lt) {
    Entry e(std::string("spkezr ") + target + " " + ref + " " + abcorr + " " + observer);
    if (std::string_view(target) == "ERR" || et == 666.0) {
        raise(spkezr_error);
        return;
    }
    for (int i = 0; i < 6; ++i) state[i] = 10.0 * et + i;
    *lt = 0.25;
}
// On success, element k is k + et, so et 1.0 gives 1 to 9.
void pxform_c(const char* from, const char* to, double et, double* rotate) {
    Entry e(std::string("pxform ") + from + " " + to);
    if (std::string_view(from) == "ERR") {
        raise({"SPICE(UNKNOWNFRAME)", "", "Unknown frame 'ERR'.", "pxform_c"});
        return;
    }
    for (int k = 0; k < 9; ++k) rotate[k] = k + et;
}
// Reads the kernel count in its own scope and releases the lock before raise. raise takes the same
// non-recursive mutex, so holding it there would deadlock.
void sxform_c(const char* from, const char* to, double et, double* xform) {
    Entry e(std::string("sxform ") + from + " " + to);
    bool no_data;
    {
        std::lock_guard lock(mutex);
        no_data = kernels == 0;
    }
    if (no_data) {
        raise({"SPICE(FRAMEDATANOTFOUND)", "", "No frame data.", "sxform_c --> SXFORM"});
        return;
    }
    // Element k is k - et. Unlike the other queries, this fake fails only when no kernels are
    // loaded.
    for (int k = 0; k < 36; ++k) xform[k] = k - et;
}
// Looks up the exact epoch as a map key. Any epoch without an entry gets DEFAULT_UTC.
void et2utc_c(double et, const char* format, int prec, int lenout, char* utcstr) {
    Entry e(std::string("et2utc ") + format + " " + std::to_string(prec) + " " + std::to_string(lenout));
    std::lock_guard lock(mutex);
    auto found = utc.find(et);
    copy_out(found == utc.end() ? DEFAULT_UTC : found->second, lenout, utcstr);
}
void boddef_c(const char* name, int code) { Entry e(std::string("boddef ") + name + " " + std::to_string(code)); }

// Aggregate initialization fills spice::Toolkit's members in declaration order, so this list must
// follow that order one for one.
const spice::Toolkit TABLE = {failed_c, reset_c,  getmsg_c, qcktrc_c, erract_c, errdev_c, furnsh_c,
                              unload_c, ktotal_c, spkezr_c, pxform_c, sxform_c, et2utc_c, boddef_c};

// Pretends kernels are loaded without a furnsh entry in the log.
void set_kernels(int n) {
    std::lock_guard lock(mutex);
    kernels = n;
}

}  // namespace fake
}  // namespace

namespace {

// Returns the Panic message, or "<no panic>" if the call finished normally. Exceptions of any
// other type propagate to the test.
std::string panic_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const Panic& p) {
        return p.message();
    }
    return "<no panic>";
}

// Counts log entries that begin with the prefix; each bool match adds 0 or 1.
int count_of(const std::vector<std::string>& calls, std::string_view prefix) {
    int n = 0;
    for (const auto& c : calls) n += c.starts_with(prefix);
    return n;
}

// Another thread inside a wrapped call (a furnsh that waits in the toolkit until released).
class HeldWrapper {
public:
    // Starts a thread in the wrapped furnsh of "hold.tk" and waits for the fake's signal. When the
    // constructor returns, that thread is still inside the wrapped call.
    HeldWrapper() : thread_([] { (void)cspice::furnsh("hold.tk"); }) {
        while (!fake::holding) std::this_thread::yield();
    }
    // Setting release before join is required. Joining first would wait forever for a thread that
    // spins until release.
    ~HeldWrapper() {
        fake::release = true;
        thread_.join();
    }

private:
    std::thread thread_;
};

// Each test starts from a fresh fake with its table installed. TearDown installs nullptr so no
// later test sees this table.
class FakeToolkit : public testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        spice::install_toolkit(&fake::TABLE);
    }
    void TearDown() override { spice::install_toolkit(nullptr); }

    // Starts the toolkit and the wrapper's one-time settings, then forgets their calls.
    static void warm_up() {
        (void)spice_ffi::kernel_count();
        (void)cspice::fetch_error();
        // Clearing here leaves only the test's own calls in the log for later checks.
        fake::clear_calls();
    }
};

// The calls expected at the start of body-name registration: the two error settings, then ten
// boddef calls. Tests also count ten boddef entries to show registration happened once.
const std::vector<std::string> REGISTRATION = {
    "erract SET RETURN", "errdev SET NULL", "boddef MERCURY 1", "boddef VENUS 2",  "boddef EARTH 399",
    "boddef MARS 4",     "boddef JUPITER 5", "boddef SATURN 6", "boddef URANUS 7", "boddef NEPTUNE 8",
    "boddef MOON 301",   "boddef SUN 10"};

}  // namespace

// Each entry point gets a fresh fake and a fresh install, so each one is the first use of its
// toolkit. Unloading a path that was never loaded must not touch the toolkit. Every other entry
// point must issue erract and errdev before anything else.
TEST_F(FakeToolkit, FirstUseMakesErrorsReturnBeforeAnyOtherCall) {
    const std::vector<std::pair<std::string, std::function<void()>>> first_uses = {
        {"spice_unload", [] { (void)spice::spice_unload("never-loaded.tk"); }},  // no toolkit use at all
        {"sxform", [] { (void)spice_ffi::sxform("J2000", "IAU_EARTH", 0.0); }},
        {"kernel_count", [] { (void)spice_ffi::kernel_count(); }},
        {"register_bodies", [] { spice_ffi::register_bodies_once(); }},
        {"cspice::furnsh", [] { (void)cspice::furnsh("a.tk"); }},
    };
    for (const auto& [name, call] : first_uses) {
        fake::reset();
        // Installing the table again lets this entry point make the one-time settings afresh,
        // which is what the next checks look for.
        spice::install_toolkit(&fake::TABLE);
        call();
        auto calls = fake::calls();
        if (name == "spice_unload") {
            EXPECT_TRUE(calls.empty()) << name;
            continue;
        }
        // Guards the two index reads that follow.
        ASSERT_GE(calls.size(), 2u) << name;
        EXPECT_EQ(calls[0], "erract SET RETURN") << name;
        EXPECT_EQ(calls[1], "errdev SET NULL") << name;
    }
    // The last loop install has already made its settings. A second use therefore logs only its
    // own call and the status poll.
    fake::clear_calls();
    fake::set_kernels(1);
    (void)spice_ffi::sxform("J2000", "IAU_EARTH", 0.0);
    EXPECT_EQ(fake::calls(), (std::vector<std::string>{"sxform J2000 IAU_EARTH", "failed"})) << "set once per toolkit";
}

// The direct layer's earlier settings do not count for the wrapper. Its first scope issues both
// settings again, each followed by a failed poll. Later scopes issue only their own call and one
// poll.
TEST_F(FakeToolkit, FirstWrappedScopeSetsErrorHandlingOnce) {
    (void)spice_ffi::kernel_count();
    fake::clear_calls();
    ASSERT_TRUE(cspice::furnsh("a.tk").has_value());
    EXPECT_EQ(fake::calls(), (std::vector<std::string>{"erract SET RETURN", "failed", "errdev SET NULL", "failed",
                                                        "furnsh a.tk", "failed"}));
    fake::clear_calls();
    ASSERT_TRUE(cspice::unload("a.tk").has_value());
    EXPECT_EQ(fake::calls(), (std::vector<std::string>{"unload a.tk", "failed"}));
}

// Without kernels, each of the three queries asks ktotal once and returns the no-kernel message,
// and none of them is counted. sxform has no kernel check, so it reaches the toolkit and is
// counted.
TEST_F(FakeToolkit, DirectQueriesAreCountedOnlyPastTheKernelCheck) {
    warm_up();
    auto before = spice_ffi::ffi_call_count();
    const std::string no_kernel(spice_ffi::NO_KERNEL_MESSAGE);
    EXPECT_EQ(spice_ffi::spkezr("MOON", 0.0, "J2000", "NONE", "EARTH").error().message, no_kernel);
    EXPECT_EQ(spice_ffi::pxform("J2000", "IAU_EARTH", 0.0).error().message, no_kernel);
    EXPECT_EQ(spice_ffi::et2utc(0.0, 0).error().message, no_kernel);
    EXPECT_EQ(spice_ffi::ffi_call_count(), before);
    EXPECT_EQ(count_of(fake::calls(), "ktotal ALL"), 3);
    auto calls = fake::calls();
    EXPECT_EQ(count_of(calls, "spkezr") + count_of(calls, "pxform") + count_of(calls, "et2utc"), 0);

    auto sx = spice_ffi::sxform("J2000", "IAU_EARTH", 0.0);  // no kernel check: the toolkit's own error
    EXPECT_EQ(spice_ffi::ffi_call_count(), before + 1);
    // The joined form is: short message, blank line, long message, blank line, then "Traceback:"
    // and the traceback. The explanation is left out.
    EXPECT_EQ(sx.error().message, "SPICE(FRAMEDATANOTFOUND)\n\nNo frame data.\n\nTraceback:\nsxform_c --> SXFORM");

    fake::set_kernels(1);
    EXPECT_FALSE(spice_ffi::pxform("ERR", "J2000", 0.0).has_value());
    EXPECT_FALSE(spice_ffi::pxform("ERR", "J2000", 0.0).has_value());
    // Two failing pxform calls bring the count to before + 3. A failure past the kernel check is
    // still counted.
    EXPECT_EQ(spice_ffi::ffi_call_count(), before + 3);
    auto state = spice_ffi::spkezr("MOON", 2.0, "J2000", "NONE", "EARTH");
    ASSERT_TRUE(state.has_value());
    // At et 2.0 the fake gives 10·2 + i, which is 20 to 25.
    EXPECT_EQ(state->state, (std::array<double, 6>{20, 21, 22, 23, 24, 25}));
    EXPECT_EQ(state->light_time, 0.25);
    auto rotation = spice_ffi::pxform("J2000", "IAU_EARTH", 1.0);
    ASSERT_TRUE(rotation.has_value());
    EXPECT_EQ(*rotation, (spice::Mat3{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(spice_ffi::et2utc(0.0, 0).value(), fake::DEFAULT_UTC);
    EXPECT_EQ(spice_ffi::kernel_count().value(), 1);
    // spkezr, pxform and et2utc add three more, giving before + 6. kernel_count does not change
    // the counter.
    EXPECT_EQ(spice_ffi::ffi_call_count(), before + 6);
    spice_ffi::reset_ffi_call_count();
    EXPECT_EQ(spice_ffi::ffi_call_count(), 0u);
}

// Each case checks how the texts are joined. The explanation never appears. An empty long message
// drops its block, and an empty traceback drops the Traceback block. An empty short and long with
// no traceback give an empty message. The last case has malformed bytes, and those come back
// replaced.
TEST_F(FakeToolkit, ToolkitErrorsAreJoinedAndThenCleared) {
    struct Case {
        fake::ErrorTexts texts;
        std::string joined;
    };
    const Case cases[] = {
        {{"S", "E", "L", "T"}, "S\n\nL\n\nTraceback:\nT"},
        {{"S", "E", "", "T"}, "S\n\nTraceback:\nT"},
        {{"S", "E", "L", ""}, "S\n\nL"},
        {{"", "E", "", ""}, ""},
        {{"S\xFF", "", "bad \xE2\x82", "T"}, "S\xEF\xBF\xBD\n\nbad \xEF\xBF\xBD\n\nTraceback:\nT"},
    };
    warm_up();
    fake::set_kernels(1);
    for (const auto& c : cases) {
        fake::spkezr_error = c.texts;
        auto direct = spice_ffi::spkezr("ERR", 0.0, "J2000", "NONE", "EARTH");
        ASSERT_FALSE(direct.has_value());
        EXPECT_EQ(direct.error().message, c.joined);
        // A successful call straight after a failure shows the failure status was reset and not
        // left pending.
        EXPECT_TRUE(spice_ffi::spkezr("MOON", 0.0, "J2000", "NONE", "EARTH").has_value()) << "status left pending";
    }
    fake::spkezr_error = {"SPICE(IDCODENOTFOUND)", "An ID code could not be found.", "The target...", "spkezr_c"};
    // The wrapper keeps the four texts as separate fields instead of joining them.
    auto wrapped = cspice::spkezr("ERR", 0.0, "J2000", cspice::Aberration::None, "EARTH");
    ASSERT_FALSE(wrapped.has_value());
    EXPECT_EQ(wrapped.error().short_message, "SPICE(IDCODENOTFOUND)");
    EXPECT_EQ(wrapped.error().explanation, "An ID code could not be found.");
    EXPECT_EQ(wrapped.error().long_message, "The target...");
    EXPECT_EQ(wrapped.error().traceback, "spkezr_c");
    fake::clear_calls();
    EXPECT_TRUE(cspice::spkezr("MOON", 0.0, "J2000", cspice::Aberration::XcnS, "EARTH").has_value());
    // Aberration::XcnS reaches the toolkit as "XCN+S". A clean call polls once and never asks for
    // message texts.
    EXPECT_EQ(fake::calls(), (std::vector<std::string>{"spkezr MOON J2000 XCN+S EARTH", "failed"}))
        << "a clean call polls once and fetches no message";
}

// While another thread is inside the wrapper, every wrapped entry point on this thread panics with
// the contention message at once instead of waiting. None of them reaches the toolkit.
TEST_F(FakeToolkit, SecondThreadIsRefusedAtOnceWhileTheWrapperIsHeld) {
    warm_up();
    fake::set_kernels(1);
    // Pins the exact length of the contention message.
    ASSERT_EQ(cspice::CONTENTION_MESSAGE.size(), 120u);
    const std::string contention(cspice::CONTENTION_MESSAGE);
    {
        HeldWrapper held;
        auto before = fake::calls().size();
        EXPECT_EQ(panic_of([] { (void)cspice::spkezr("MOON", 0.0, "J2000", cspice::Aberration::None, "EARTH"); }),
                  contention);
        EXPECT_EQ(panic_of([] { (void)cspice::furnsh("x.tk"); }), contention);
        EXPECT_EQ(panic_of([] { (void)cspice::unload("x.tk"); }), contention);
        EXPECT_EQ(panic_of([] { (void)spice::spice_poc_body_position(0.0, "MOON", "EARTH"); }), contention);
        EXPECT_EQ(fake::calls().size(), before) << "a refused call reaches no toolkit entry";
    }
    EXPECT_TRUE(cspice::spkezr("MOON", 0.0, "J2000", cspice::Aberration::None, "EARTH").has_value())
        << "the lock is free again";
}

// The wrapper on one thread and direct queries on three others: the toolkit is entered by one
// thread at a time, and no thread ever sees another thread's pending error.
TEST_F(FakeToolkit, ToolkitCallsNeverOverlapAcrossLayers) {
    warm_up();
    fake::set_kernels(1);
    // Each of the four threads makes ROUNDS rounds, and each direct round makes three queries.
    constexpr int ROUNDS = 300;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // The wrapper thread alternates failing and good targets. has_value() == bad catches both a
    // failure that was expected but missing and a good call that failed.
    threads.emplace_back([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            bool bad = i % 2 == 0;
            auto r = cspice::spkezr(bad ? "ERR" : "MOON", 1.0, "J2000", cspice::Aberration::None, "EARTH");
            if (r.has_value() == bad) ++wrong;
        }
    });
    // A direct thread picking up the wrapper's pending error would fail a good query. At et 1.0
    // the fake's first state component must be 10.
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < ROUNDS; ++i) {
                auto s = spice_ffi::spkezr("MOON", 1.0, "J2000", "NONE", "EARTH");
                auto p = spice_ffi::pxform("J2000", "IAU_EARTH", 1.0);
                auto x = spice_ffi::sxform("J2000", "IAU_EARTH", 1.0);
                if (!s || !p || !x || s->state[0] != 10.0) ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    // The fake's inside counter never saw two calls at once across all 1200 rounds.
    EXPECT_FALSE(fake::overlapped);
    EXPECT_EQ(wrong, 0);
}

// Every text holding a NUL must be refused before the toolkit is touched. The message names the
// byte's index and lists all bytes of the text.
TEST_F(FakeToolkit, TextsWithNulAreRefusedBeforeAnyToolkitCall) {
    warm_up();
    const std::string_view nul("EA\0RTH", 6);
    auto before = spice_ffi::ffi_call_count();
    const std::vector<std::function<void()>> wrapped = {
        [&] { (void)cspice::furnsh(nul); },
        [&] { (void)cspice::unload(nul); },
        [&] { (void)cspice::spkezr(nul, 0.0, "J2000", cspice::Aberration::None, "EARTH"); },
        [&] { (void)cspice::spkezr("MOON", 0.0, nul, cspice::Aberration::None, "EARTH"); },
        [&] { (void)cspice::spkezr("MOON", 0.0, "J2000", cspice::Aberration::None, nul); },
        [&] { (void)spice::spice_furnsh(nul); },
        [&] { (void)spice::spice_poc_body_position(0.0, nul, "EARTH"); },
    };
    const std::vector<std::function<void()>> direct = {
        [&] { (void)spice_ffi::spkezr(nul, 0.0, "J2000", "NONE", "EARTH"); },
        [&] { (void)spice_ffi::spkezr("MOON", 0.0, nul, "NONE", "EARTH"); },
        [&] { (void)spice_ffi::spkezr("MOON", 0.0, "J2000", nul, "EARTH"); },
        [&] { (void)spice_ffi::spkezr("MOON", 0.0, "J2000", "NONE", nul); },
        [&] { (void)spice_ffi::pxform(nul, "J2000", 0.0); },
        [&] { (void)spice_ffi::pxform("J2000", nul, 0.0); },
        [&] { (void)spice::batch_body_states("MOON", nul, std::vector<double>{0.0}); },
    };
    // Registering bodies first and then clearing the log keeps later callers from adding boddef
    // calls. The log can then stay empty.
    spice_ffi::register_bodies_once();
    fake::clear_calls();
    for (const auto& call : wrapped)
        EXPECT_NE(panic_of(call).find("nul byte at position 2 in [69, 65, 0, 82, 84, 72]"), std::string::npos);
    for (const auto& call : direct) {
        auto message = panic_of(call);
        EXPECT_TRUE(message.starts_with("CSPICE name contains null byte: nul byte at position 2")) << message;
    }
    EXPECT_TRUE(fake::calls().empty()) << fake::calls().front();
    EXPECT_EQ(spice_ffi::ffi_call_count(), before);
    EXPECT_TRUE(panic_of([&] { (void)spice_ffi::sxform(nul, "J2000", 0.0); })
                    .starts_with("CSPICE name contains null byte"));
    // sxform is counted before its texts are checked, so its refused call still moves the counter
    // by one.
    EXPECT_EQ(spice_ffi::ffi_call_count(), before + 1) << "sxform is counted before its texts are converted";
    EXPECT_TRUE(fake::calls().empty());
    // A furnsh on another thread succeeding shows the refused wrapped calls released the lock.
    std::thread other([] { EXPECT_TRUE(cspice::furnsh("after-nul.tk").has_value()) << "the lock is free"; });
    other.join();
}

// A failed furnsh reports the wrapper's error fields in a debug-like form, and its path is never
// recorded. The later unload of that path reaches no toolkit call.
TEST_F(FakeToolkit, FailedLoadLeavesTheListUnchanged) {
    auto loaded = spice::spice_furnsh("bad-1.tk");
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(),
              "furnsh failed: Error { short_message: \"SPICE(NOSUCHFILE)\", explanation: \"A file does not exist.\", "
              "long_message: \"The first file 'bad' does not exist.\", "
              "traceback: \"furnsh_c --> FURNSH --> ZZLDKER\" }");
    // Loading registers body names first, so ten boddef calls appear even though the load fails.
    EXPECT_EQ(count_of(fake::calls(), "boddef"), 10) << "body names are registered even when the load fails";
    fake::clear_calls();
    EXPECT_TRUE(spice::spice_unload("bad-1.tk").has_value());
    EXPECT_TRUE(fake::calls().empty()) << "the failed path was never listed";

    // A wrapper failure (here a NUL in the path) leaves nothing behind either.
    const std::string_view nul("nul\0.tk", 7);
    // Panicking on a NUL path also records nothing, so unloading the same path makes no toolkit
    // call.
    EXPECT_NE(panic_of([&] { (void)spice::spice_furnsh(nul); }), "<no panic>");
    EXPECT_TRUE(spice::spice_unload(nul).has_value());
    EXPECT_EQ(count_of(fake::calls(), "unload"), 0);
}

// Each load is listed separately. The unload texts that differ from the loaded path by any byte
// find nothing to unload. Both real unloads reach the toolkit, and the fake's count ends at zero.
TEST_F(FakeToolkit, LoadTwiceUnloadOnce) {
    ASSERT_TRUE(spice::spice_furnsh("twice.tk").has_value());
    ASSERT_TRUE(spice::spice_furnsh("twice.tk").has_value());
    EXPECT_EQ(count_of(fake::calls(), "furnsh twice.tk"), 2);
    fake::clear_calls();
    for (auto other : {"./twice.tk", "TWICE.tk", "twice.tk/", "never.tk"})
        EXPECT_TRUE(spice::spice_unload(other).has_value());
    EXPECT_TRUE(fake::calls().empty()) << "paths match byte for byte";
    ASSERT_TRUE(spice::spice_unload("twice.tk").has_value());
    ASSERT_TRUE(spice::spice_unload("twice.tk").has_value());
    EXPECT_EQ(fake::calls(), (std::vector<std::string>{"unload twice.tk", "failed", "unload twice.tk", "failed"}))
        << "the toolkit holds one copy per load: both are unloaded, the second call finds nothing";
    EXPECT_EQ(spice_ffi::kernel_count().value(), 0);
}

// When the toolkit refuses an unload, the path stays listed. The next unload therefore asks the
// toolkit again instead of succeeding silently.
TEST_F(FakeToolkit, FailedUnloadKeepsTheEntry) {
    ASSERT_TRUE(spice::spice_furnsh("stuck.tk").has_value());
    auto unloaded = spice::spice_unload("stuck.tk");
    ASSERT_FALSE(unloaded.has_value());
    EXPECT_EQ(unloaded.error(), "unload failed: Error { short_message: \"SPICE(UNLOADFAILED)\", explanation: \"\", "
                                "long_message: \"cannot unload\", traceback: \"unload_c\" }");
    fake::clear_calls();
    EXPECT_FALSE(spice::spice_unload("stuck.tk").has_value());
    EXPECT_EQ(count_of(fake::calls(), "unload stuck.tk"), 1) << "still listed, so the toolkit is asked again";
}

// An unload refused for contention panics without changing the list. After release, the entry is
// still there and unloads with exactly one toolkit call.
TEST_F(FakeToolkit, RefusedUnloadNeitherPoisonsNorChangesTheList) {
    ASSERT_TRUE(spice::spice_furnsh("contended.tk").has_value());
    {
        HeldWrapper held;
        EXPECT_EQ(panic_of([] { (void)spice::spice_unload("contended.tk"); }), std::string(cspice::CONTENTION_MESSAGE));
    }
    fake::clear_calls();
    ASSERT_TRUE(spice::spice_unload("contended.tk").has_value());
    EXPECT_EQ(count_of(fake::calls(), "unload contended.tk"), 1);
    ASSERT_TRUE(spice::spice_furnsh("after.tk").has_value()) << "the list is still usable";
    ASSERT_TRUE(spice::spice_unload("after.tk").has_value());
}

// Unload and the body position query never register names. spice_spkezr registers them first, in
// the REGISTRATION order. The position must equal the first three state components at the same
// epoch.
TEST_F(FakeToolkit, BodyNamesAreRegisteredOnceAndOnlyByTheirCallers) {
    fake::set_kernels(1);
    (void)spice::spice_unload("never.tk");
    auto poc = spice::spice_poc_body_position(3.0, "MOON", "EARTH");
    ASSERT_TRUE(poc.has_value());
    EXPECT_EQ(count_of(fake::calls(), "boddef"), 0);
    fake::clear_calls();
    auto state = spice::spice_spkezr("MOON", 3.0, "J2000", "NONE", "EARTH");
    ASSERT_TRUE(state.has_value());
    auto calls = fake::calls();
    ASSERT_GE(calls.size(), REGISTRATION.size());
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + REGISTRATION.size()), REGISTRATION);
    EXPECT_EQ(*poc, (std::array<double, 3>{state->state[0], state->state[1], state->state[2]}));
    (void)spice::spice_pxform("J2000", "J2000", 0.0);
    (void)spice::spice_furnsh("bodies.tk");
    (void)spice::batch_body_states("MOON", "EARTH", std::vector<double>{0.0});
    (void)spice::batch_et_to_utc(std::vector<double>{0.0});
    // The log was not cleared after spice_spkezr, so these ten are that one registration. The
    // later callers add none.
    EXPECT_EQ(count_of(fake::calls(), "boddef"), 10);
    (void)spice::spice_unload("bodies.tk");
}

// The query layer prefixes "CSPICE failure: " to the joined message. The body position query
// instead shows the wrapper's error fields under "cspice spkezr failed: ".
TEST_F(FakeToolkit, QueryFailuresCarryTheDisplayForm) {
    auto no_kernel = "CSPICE failure: " + std::string(spice_ffi::NO_KERNEL_MESSAGE);
    EXPECT_EQ(spice::spice_spkezr("MOON", 0.0, "J2000", "NONE", "EARTH").error(), no_kernel);
    EXPECT_EQ(spice::spice_pxform("J2000", "J2000", 0.0).error(), no_kernel);
    fake::set_kernels(1);
    EXPECT_EQ(spice::spice_pxform("ERR", "J2000", 0.0).error(),
              "CSPICE failure: SPICE(UNKNOWNFRAME)\n\nUnknown frame 'ERR'.\n\nTraceback:\npxform_c");
    EXPECT_EQ(spice::spice_poc_body_position(0.0, "ERR", "EARTH").error(),
              "cspice spkezr failed: Error { short_message: \"SPICE(IDCODENOTFOUND)\", explanation: \"An ID code "
              "could not be found.\", long_message: \"The target, 'ERR', is not a recognized name.\", traceback: "
              "\"spkezr_c --> SPKEZR\" }");
}

// With no epochs, body states touch nothing. The UTC batch still registers body names but makes no
// et2utc call.
TEST_F(FakeToolkit, EmptyBatchesMakeNoQuery) {
    auto states = spice::batch_body_states("MOON", "EARTH", {});
    ASSERT_TRUE(states.has_value());
    EXPECT_TRUE(states->empty());
    EXPECT_TRUE(fake::calls().empty()) << "no kernel loaded, and still no toolkit use at all";
    auto utc = spice::batch_et_to_utc({});
    ASSERT_TRUE(utc.has_value());
    EXPECT_TRUE(utc->years.empty() && utc->seconds.empty());
    EXPECT_EQ(count_of(fake::calls(), "boddef"), 10);
    EXPECT_EQ(count_of(fake::calls(), "et2utc"), 0);
}

// Without kernels, both batches fail without being counted. Epochs 0, 1.5 and -2 give the rows
// 0..5, 15..20 and -20..-15 from 10·et + i.
TEST_F(FakeToolkit, BatchBodyStatesAreWholeOrNothing) {
    auto before = spice_ffi::ffi_call_count();
    auto no_kernel = "CSPICE failure: " + std::string(spice_ffi::NO_KERNEL_MESSAGE);
    EXPECT_EQ(spice::batch_body_states("MOON", "EARTH", std::vector<double>{0.0}).error(), no_kernel);
    EXPECT_EQ(spice::batch_et_to_utc(std::vector<double>{0.0}).error(), no_kernel);
    EXPECT_EQ(spice_ffi::ffi_call_count(), before);

    fake::set_kernels(1);
    auto states = spice::batch_body_states("MOON", "EARTH", std::vector<double>{0.0, 1.5, -2.0});
    ASSERT_TRUE(states.has_value());
    EXPECT_EQ(*states, (std::vector<double>{0, 1, 2, 3, 4, 5, 15, 16, 17, 18, 19, 20, -20, -19, -18, -17, -16, -15}));
    EXPECT_EQ(count_of(fake::calls(), "spkezr MOON J2000 NONE EARTH"), 3);
    EXPECT_EQ(spice_ffi::ffi_call_count(), before + 3);
    auto failing = spice::batch_body_states("MOON", "EARTH", std::vector<double>{0.0, 666.0, 2.0});
    ASSERT_FALSE(failing.has_value());
    EXPECT_TRUE(failing.error().starts_with("CSPICE failure: SPICE(IDCODENOTFOUND)"));
    // Epoch 0 succeeds and 666 fails, so epoch 2 is never queried. The count grows by 2 beyond the
    // earlier 3, giving before + 5.
    EXPECT_EQ(spice_ffi::ffi_call_count(), before + 5) << "stops at the first failing epoch";
}

TEST_F(FakeToolkit, UtcTextsParseIntoCalendarComponents) {
    struct Case {
        std::string text;
        std::array<std::int32_t, 5> fields;
        double seconds;
    };
    // Each field may carry one sign, seconds may be 60 or fractional, and years may have other
    // than four digits.
    const Case good[] = {
        {"2000-01-01T11:58:56", {2000, 1, 1, 11, 58}, 56.0},
        {"2016-12-31T23:59:60", {2016, 12, 31, 23, 59}, 60.0},
        {"2000-01-01T11:58:55.816", {2000, 1, 1, 11, 58}, 55.816},
        {"+200-04-09T07:05:09", {200, 4, 9, 7, 5}, 9.0},
        {"-001-+1--1T00:00:+1", {-1, 1, -1, 0, 0}, 1.0},
    };
    const std::string bad[] = {
        "2000-01-01T11:58",        // shorter than the minute field's end
        "2000-01-01T11:58:",       // empty seconds
        "2000-01-01T11:5",         // minute field out of the text
        "2000-1-01T11:58:56",      // shifted fields
        "2000-01-01T11:58:5x",     // not a number
        "2000-01-01T11:58:56 ",    // trailing blank
        "2000-01-01T11:58:+-5",    // two signs
        "2000-01-01T11:58:+",      // a sign alone
        "+-00-01-01T11:58:56",     // two signs in an integer field
        "2\xC3\xA9" "0-01-01T11:58:56",  // a multi-byte character inside the year
        "2000-01-01T11:58:\xC3\xA9",     // a multi-byte character as seconds
    };
    fake::set_kernels(1);
    std::vector<double> ets;
    // Epoch i maps to the i-th good text, so results can be matched back by index.
    for (std::size_t i = 0; i < std::size(good); ++i) {
        fake::utc[static_cast<double>(i)] = good[i].text;
        ets.push_back(static_cast<double>(i));
    }
    auto utc = spice::batch_et_to_utc(ets);
    ASSERT_TRUE(utc.has_value()) << utc.error();
    for (std::size_t i = 0; i < std::size(good); ++i) {
        std::array<std::int32_t, 5> got = {utc->years[i], utc->months[i], utc->days[i], utc->hours[i], utc->minutes[i]};
        EXPECT_EQ(got, good[i].fields) << good[i].text;
        EXPECT_EQ(utc->seconds[i], good[i].seconds) << good[i].text;
    }
    for (const auto& text : bad) {
        // The bad text is placed after a good epoch, so one bad entry must fail the whole batch.
        fake::utc[100.0] = text;
        auto result = spice::batch_et_to_utc(std::vector<double>{0.0, 100.0});
        ASSERT_FALSE(result.has_value()) << text;
        EXPECT_EQ(result.error(), "et2utc 输出格式异常: \"" + text + "\"");
    }
    // Control characters in the quoted text are shown escaped, for example a tab as \t.
    fake::utc[100.0] = "2000-01-01T11:58:5\t";
    EXPECT_EQ(spice::batch_et_to_utc(std::vector<double>{100.0}).error(),
              "et2utc 输出格式异常: \"2000-01-01T11:58:5\\t\"");
}

// A path that cannot be loaded gives an error naming that path. A library that loads but lacks the
// toolkit's functions gives an error naming failed_c.
TEST(SpiceToolkitLoader, AMissingLibraryIsAnErrorCarryingTheLoadersText) {
    auto missing = spice::load_toolkit("/nonexistent/dir/liborvik_cspice.so");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("/nonexistent/dir/liborvik_cspice.so"), std::string::npos) << missing.error();
    auto wrong = spice::load_toolkit("libm.so.6");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_NE(wrong.error().find("failed_c"), std::string::npos) << wrong.error();
}
