/*
 * Wraps three toolkit entry points, each inside one SpiceScope. The arguments are copied as C
 * texts, the loaded toolkit is fetched, the call is made, and any pending toolkit error is
 * collected into an Error before returning. furnsh and unload share one helper through a pointer
 * to the entry-point member.
 */
#include "core/spice/cspice.hpp"

#include <array>

#include "core/spice/cspice_lock.hpp"

namespace orvik::cspice {

namespace {

// furnsh and unload: one path, one entry point, nothing returned but the error.
Result<void, Error> kernel_call(void (*spice::Toolkit::*entry)(const char*), std::string_view path) {
    // The scope is opened before the text copy and the toolkit lookup, so the lock covers all of
    // them; fetch_error then opens a nested scope on the same thread.
    SpiceScope scope;
    std::string file = scope_text(path);
    auto toolkit = scope.toolkit();
    if (!toolkit) return std::unexpected(toolkit.error());
    ((*toolkit)->*entry)(file.c_str());
    if (auto error = fetch_error()) return std::unexpected(std::move(*error));
    return {};
}

}  // namespace

const char* text(Aberration aberration) {
    static constexpr std::array<const char*, 9> TEXTS = {"NONE", "LT", "LT+S", "CN", "CN+S",
                                                          "XLT", "XLT+S", "XCN", "XCN+S"};
    // The table is indexed by the enum value, so its order must match the declaration order of
    // Aberration.
    return TEXTS[static_cast<std::size_t>(aberration)];
}

Result<spice::SpkState, Error> spkezr(std::string_view target, double et, std::string_view frame,
                                      Aberration aberration, std::string_view observer) {
    SpiceScope scope;
    std::string target_text = scope_text(target);
    std::string frame_text = scope_text(frame);
    std::string observer_text = scope_text(observer);
    auto toolkit = scope.toolkit();
    if (!toolkit) return std::unexpected(toolkit.error());
    // The toolkit writes the six state components and the light time straight into out.
    spice::SpkState out;
    (*toolkit)->spkezr_c(target_text.c_str(), et, frame_text.c_str(), text(aberration), observer_text.c_str(),
                         out.state.data(), &out.light_time);
    if (auto error = fetch_error()) return std::unexpected(std::move(*error));
    return out;
}

Result<void, Error> furnsh(std::string_view path) { return kernel_call(&spice::Toolkit::furnsh_c, path); }

Result<void, Error> unload(std::string_view path) { return kernel_call(&spice::Toolkit::unload_c, path); }

}  // namespace orvik::cspice
