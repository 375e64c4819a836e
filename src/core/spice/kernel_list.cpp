#include "core/spice/kernel_list.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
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

const char* file_kind(std::filesystem::file_type type) {
    switch (type) {
        case std::filesystem::file_type::directory: return "a directory";
        case std::filesystem::file_type::character: return "a character device";
        case std::filesystem::file_type::block: return "a block device";
        case std::filesystem::file_type::fifo: return "a FIFO";
        case std::filesystem::file_type::socket: return "a socket";
        default: return "not a regular file";
    }
}

// The toolkit reads a kernel until the data ends: /dev/zero or a FIFO would keep it reading for
// ever with the SPICE lock held. Only a regular file that is not empty, or a link to one, is handed
// over. A path that names nothing is left to the toolkit to report, and a text with a NUL to the
// wrapper. The toolkit drops trailing blanks from a file name, so the check looks at the name
// without them.
std::optional<cspice::Error> not_a_kernel_file(std::string_view path) {
    const std::string name(path.substr(0, path.find_last_not_of(' ') + 1));
    if (name.find('\0') != std::string::npos) return std::nullopt;
    std::error_code error;
    const std::filesystem::file_type type = std::filesystem::status(name, error).type();
    if (error) return std::nullopt;
    if (type != std::filesystem::file_type::regular)
        return cspice::Error{"NOT_A_REGULAR_FILE", "A kernel must be a regular file or a symbolic link to one.",
                             "\"" + name + "\" is " + file_kind(type) + "; it was not handed to the toolkit.", ""};
    // procfs and sysfs report their files as regular and empty, yet /proc/self/pagemap reads on for
    // tens of gigabytes and /proc/kmsg blocks. The toolkit fails on a truly empty kernel anyway, so
    // refusing every file reported empty turns no real kernel away.
    if (std::filesystem::file_size(name, error) == 0 && !error)
        return cspice::Error{"EMPTY_FILE", "A kernel file must not be empty.",
                             "\"" + name + "\" is reported as empty; it was not handed to the toolkit.", ""};
    return std::nullopt;
}

}  // namespace

Result<void> spice_furnsh(std::string_view path) {
    spice_ffi::register_bodies_once();
    if (auto refused = not_a_kernel_file(path)) return fail("furnsh failed: " + refused->debug());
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
