// Kernels loaded through this module: the cores of spice_furnsh and spice_unload. The list holds
// the paths exactly as given, in load order, once per successful load; it only decides whether an
// unload reaches the toolkit. Lock order: the list, then SPICE_LOCK, then the toolkit mutex.
#pragma once

#include <string_view>

#include "core/support/result.hpp"

namespace orvik::spice {

// Registers the body names once, loads `path` through the locked wrapper and records it. A path
// that names something other than a regular file (a directory, a device, a FIFO) never reaches the
// toolkit: it fails as NOT_A_REGULAR_FILE. Error "furnsh failed: {Error debug form}". The list is
// unchanged whenever the call fails (a Panic of the wrapper included), and a kernel the toolkit
// loaded is always recorded.
Result<void> spice_furnsh(std::string_view path);

// Unloads `path` when the list holds it (equal byte for byte) and then removes every entry equal
// to it; a path not listed is skipped silently, without a toolkit call. Error "unload failed:
// {Error debug form}"; the list is unchanged whenever the call fails.
Result<void> spice_unload(std::string_view path);

}  // namespace orvik::spice
