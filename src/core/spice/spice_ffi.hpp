// The direct CSPICE call layer: body states, frame rotations, state transformations and UTC texts,
// each query counted and its toolkit error joined into one text. It takes no SPICE_LOCK; like every
// toolkit user it holds the toolkit mutex for the whole of each query.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/spice/spice_types.hpp"
#include "core/support/result.hpp"

namespace orvik::spice_ffi {

// The layer's error (its single kind, Failed): the toolkit's messages joined into one text.
struct SpiceFfiError {
    std::string message;

    std::string display() const;  // "CSPICE failure: {message}"
    std::string debug() const;    // Failed("{message}"), the message escaped
};

// The refusal of spkezr, pxform and et2utc while no kernel is loaded.
inline constexpr std::string_view NO_KERNEL_MESSAGE =
    "SPICE(NOLOADEDKERNELS) CSPICE 实例无内核加载——请经 SPICEManager.load_kernel 加载";

// Texts holding a NUL byte are a Panic ("CSPICE name contains null byte: ..."), raised before the
// toolkit or the counter is touched. Kernel check and counting as documented per query.

// Kernel check; counted once the check passes.
Result<spice::SpkState, SpiceFfiError> spkezr(std::string_view target, double et, std::string_view frame,
                                              std::string_view abcorr, std::string_view observer);
// Rotation from frame `from` to frame `to`. Kernel check; counted once the check passes.
Result<spice::Mat3, SpiceFfiError> pxform(std::string_view from, std::string_view to, double et);
// No kernel check; always counted.
Result<spice::Mat6, SpiceFfiError> sxform(std::string_view from, std::string_view to, double et);
// "ISOC" calendar text with `precision` decimals of seconds. Kernel check; counted once it passes.
Result<std::string, SpiceFfiError> et2utc(double et, std::int32_t precision);
// Loaded kernels of every kind. Not counted.
Result<std::int32_t, SpiceFfiError> kernel_count();

// Error action "RETURN", error device "NULL" and the ten body names (planets other than the Earth
// to their barycentres), once per toolkit; later calls, and callers arriving meanwhile, wait and
// do nothing. Toolkit errors of these calls stay pending for the next poll.
void register_bodies_once();

std::uint64_t ffi_call_count();
void reset_ffi_call_count();

}  // namespace orvik::spice_ffi
