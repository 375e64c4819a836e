/*
 * Runs each toolkit query under the toolkit lock: an optional kernel check first, then the call,
 * then a poll of the error status. query holds ToolkitLock for the whole sequence, so no other
 * thread's call can land between a toolkit call and its poll. It writes the result into a
 * value-initialised output, and check_error turns a pending toolkit failure into one joined text.
 * Name texts are copied before the lock is taken, so a NUL-byte panic never reaches the toolkit.
 * register_bodies_once sets the error handling and defines the ten names once per toolkit, under
 * the same lock.
 */
#include "core/spice/spice_ffi.hpp"

#include <array>
#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include "core/spice/c_text.hpp"
#include "core/spice/toolkit.hpp"
#include "core/support/format.hpp"
#include "core/support/panic.hpp"

namespace orvik::spice_ffi {

namespace {

using spice::Toolkit;

// Relaxed ordering: the counter is only a tally read by ffi_call_count and orders no other memory.
std::atomic<std::uint64_t> FFI_CALL_COUNT{0};

// Lengths handed to getmsg_c, qcktrc_c and et2utc_c as the size of their output buffers;
// buffer_text then takes the text out of each buffer.
constexpr int SHORT_LEN = 256;
constexpr int LONG_LEN = 2048;
constexpr int TRACE_LEN = 2048;
constexpr int UTC_LEN = 64;

struct Body {
    const char* name;
    int code;
};

// boddef_c binds each name to its code; the planets other than the Earth are tied to barycentre
// codes, while EARTH, MOON and SUN keep body codes.
constexpr std::array<Body, 10> BODIES = {{{"MERCURY", 1}, {"VENUS", 2}, {"EARTH", 399}, {"MARS", 4},
                                          {"JUPITER", 5}, {"SATURN", 6}, {"URANUS", 7}, {"NEPTUNE", 8},
                                          {"MOON", 301}, {"SUN", 10}}};

void count_call() { FFI_CALL_COUNT.fetch_add(1, std::memory_order_relaxed); }

// A NUL inside a name would cut the C string short, so it panics rather than returning an error.
std::string name_text(std::string_view text) {
    auto copy = spice::c_text(text);
    if (!copy) panic("CSPICE name contains null byte: " + copy.error());
    return std::move(*copy);
}

// Returns nothing while failed_c reports no error. Otherwise it joins the non-empty short message,
// long message and traceback with blank lines, the traceback prefixed; with only the short message
// and a traceback, the result is "short\n\nTraceback:\n...".
std::optional<SpiceFfiError> check_error(const Toolkit& t) {
    if (t.failed_c() == 0) return std::nullopt;
    std::vector<char> short_message(SHORT_LEN), long_message(LONG_LEN), traceback(TRACE_LEN);
    t.getmsg_c("SHORT", SHORT_LEN, short_message.data());
    t.getmsg_c("LONG", LONG_LEN, long_message.data());
    t.qcktrc_c(TRACE_LEN, traceback.data());
    std::vector<std::string> parts;
    if (auto text = spice::buffer_text(short_message); !text.empty()) parts.push_back(std::move(text));
    if (auto text = spice::buffer_text(long_message); !text.empty()) parts.push_back(std::move(text));
    if (auto text = spice::buffer_text(traceback); !text.empty()) parts.push_back("Traceback:\n" + text);
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? "\n\n" : "") + parts[i];
    // The reset comes after the messages are read, because it clears them; without it, failed_c
    // would stay set for every later query.
    t.reset_c();
    return SpiceFfiError{std::move(joined)};
}

// ktotal_c with "ALL" counts kernels of every kind; its own failure is polled, so it is reported
// in place of a count.
Result<std::int32_t, SpiceFfiError> count_kernels(const Toolkit& t) {
    int count = 0;
    t.ktotal_c("ALL", &count);
    if (auto error = check_error(t)) return std::unexpected(std::move(*error));
    return count;
}

enum class Guard { KernelCheck, None };

// One query with the toolkit held throughout, so that no other thread's call lands between the
// toolkit call and the poll of its error status. With the kernel check, a query that passes it is
// counted.
template <class T, class Call>
Result<T, SpiceFfiError> query(Guard guard, Call&& call) {
    spice::ToolkitLock lock;
    const auto& table = lock.table();
    // When the toolkit is unavailable, the lock's error text becomes the result before any toolkit
    // call is made.
    if (!table) return std::unexpected(SpiceFfiError{table.error()});
    if (guard == Guard::KernelCheck) {
        auto kernels = count_kernels(*table);
        if (!kernels) return std::unexpected(std::move(kernels.error()));
        // A refusal for zero kernels is returned before count_call, so it is never counted.
        if (*kernels == 0) return std::unexpected(SpiceFfiError{std::string(NO_KERNEL_MESSAGE)});
        count_call();
    }
    // Value-initialised, so anything the call leaves unwritten reads as zero.
    T out{};
    call(*table, out);
    // The poll runs while the lock is still held, so it sees this call's status and no other
    // thread's.
    if (auto error = check_error(*table)) return std::unexpected(std::move(*error));
    return out;
}

void register_bodies(const Toolkit& t) {
    char action[] = "RETURN";
    char device[] = "NULL";
    // RETURN makes a toolkit error return to its caller, where check_error polls it, instead of
    // halting the process; NULL suppresses printing of messages.
    t.erract_c("SET", 0, action);
    t.errdev_c("SET", 0, device);
    for (const Body& body : BODIES) t.boddef_c(body.name, body.code);
}

}  // namespace

std::string SpiceFfiError::display() const { return "CSPICE failure: " + message; }

std::string SpiceFfiError::debug() const { return "Failed(" + quote_text(message) + ")"; }

Result<spice::SpkState, SpiceFfiError> spkezr(std::string_view target, double et, std::string_view frame,
                                              std::string_view abcorr, std::string_view observer) {
    std::string target_text = name_text(target);
    std::string frame_text = name_text(frame);
    std::string abcorr_text = name_text(abcorr);
    std::string observer_text = name_text(observer);
    return query<spice::SpkState>(Guard::KernelCheck, [&](const Toolkit& t, spice::SpkState& out) {
        t.spkezr_c(target_text.c_str(), et, frame_text.c_str(), abcorr_text.c_str(), observer_text.c_str(),
                   out.state.data(), &out.light_time);
    });
}

Result<spice::Mat3, SpiceFfiError> pxform(std::string_view from, std::string_view to, double et) {
    std::string from_text = name_text(from);
    std::string to_text = name_text(to);
    return query<spice::Mat3>(Guard::KernelCheck, [&](const Toolkit& t, spice::Mat3& out) {
        t.pxform_c(from_text.c_str(), to_text.c_str(), et, out.data());
    });
}

Result<spice::Mat6, SpiceFfiError> sxform(std::string_view from, std::string_view to, double et) {
    // The count comes first, before the texts are copied and without a kernel check, so it is
    // taken however the query ends.
    count_call();
    std::string from_text = name_text(from);
    std::string to_text = name_text(to);
    return query<spice::Mat6>(Guard::None, [&](const Toolkit& t, spice::Mat6& out) {
        t.sxform_c(from_text.c_str(), to_text.c_str(), et, out.data());
    });
}

Result<std::string, SpiceFfiError> et2utc(double et, std::int32_t precision) {
    return query<std::string>(Guard::KernelCheck, [&](const Toolkit& t, std::string& out) {
        // Zero-filled, with UTC_LEN bounding what et2utc_c writes into it.
        std::array<char, UTC_LEN> buffer{};
        t.et2utc_c(et, "ISOC", precision, UTC_LEN, buffer.data());
        out = spice::buffer_text(buffer);
    });
}

// Takes the lock itself rather than going through query, so it is neither kernel-checked nor
// counted.
Result<std::int32_t, SpiceFfiError> kernel_count() {
    spice::ToolkitLock lock;
    const auto& table = lock.table();
    if (!table) return std::unexpected(SpiceFfiError{table.error()});
    return count_kernels(*table);
}

void register_bodies_once() {
    spice::ToolkitLock lock;
    auto& state = lock.state();
    // Without a table nothing is done and the flag stays false, so a later call can still register
    // the names. Errors of the registration calls are not polled here.
    if (state.bodies_registered || !state.table) return;
    state.bodies_registered = true;
    register_bodies(*state.table);
}

std::uint64_t ffi_call_count() { return FFI_CALL_COUNT.load(std::memory_order_relaxed); }

void reset_ffi_call_count() { FFI_CALL_COUNT.store(0, std::memory_order_relaxed); }

}  // namespace orvik::spice_ffi
