#include "core/spice/kernel_list.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/spice/cspice.hpp"
#include "core/spice/spice_ffi.hpp"

namespace orvik::spice {

namespace {

// A plain mutex: a failure while it is held unwinds through the guard, releases it and leaves the
// list as it was, so the list stays usable.
std::mutex loaded_kernels_mutex;
std::vector<std::string> LOADED_KERNELS;  // guarded by loaded_kernels_mutex

// Removes the first `count` entries equal to `path`, keeping the order of the others.
void forget(std::string_view path, std::size_t count) {
    auto kept = std::remove_if(LOADED_KERNELS.begin(), LOADED_KERNELS.end(),
                               [&](const std::string& entry) { return entry == path && count > 0 && count-- > 0; });
    LOADED_KERNELS.erase(kept, LOADED_KERNELS.end());
}

}  // namespace

Result<void> spice_furnsh(std::string_view path) {
    spice_ffi::register_bodies_once();
    std::lock_guard lock(loaded_kernels_mutex);
    // Everything that can fail is done before the toolkit loads the kernel.
    std::string entry(path);
    if (LOADED_KERNELS.size() == LOADED_KERNELS.capacity()) LOADED_KERNELS.reserve(2 * LOADED_KERNELS.size() + 4);
    if (auto loaded = cspice::furnsh(path); !loaded) return fail("furnsh failed: " + loaded.error().debug());
    LOADED_KERNELS.push_back(std::move(entry));
    return {};
}

// The toolkit keeps one copy of a file per load, so every recorded load is unloaded: otherwise a
// kernel loaded twice would stay in the pool after the list has forgotten it.
Result<void> spice_unload(std::string_view path) {
    std::lock_guard lock(loaded_kernels_mutex);
    const auto loads = static_cast<std::size_t>(std::count(LOADED_KERNELS.begin(), LOADED_KERNELS.end(), path));
    for (std::size_t done = 0; done < loads; ++done) {
        if (auto unloaded = cspice::unload(path); !unloaded) {
            forget(path, done);
            return fail("unload failed: " + unloaded.error().debug());
        }
    }
    forget(path, loads);
    return {};
}

}  // namespace orvik::spice
