/*
 * Loads the module's private CSPICE copy, the file named by ORVIK_CSPICE_FILE in the module's own
 * directory, and runs every toolkit use behind one recursive mutex. The first ToolkitLock after
 * startup or after install_toolkit rebuilds the shared ToolkitState from the installed table or
 * that copy, and sets toolkit errors to return silently.
 */
#include "core/spice/toolkit.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <optional>
#include <type_traits>

#ifndef ORVIK_CSPICE_FILE
#error "ORVIK_CSPICE_FILE must name the private toolkit copy that the build puts beside the module"
#endif

namespace orvik::spice {

namespace {

// Deep binding keeps the copy's own symbols first, so another CSPICE in the process (the host's)
// never serves its calls. The sanitizers' interceptors do not survive it.
#ifdef ORVIK_CSPICE_NO_DEEPBIND
constexpr int DEEP_BIND = 0;
#else
constexpr int DEEP_BIND = RTLD_DEEPBIND;
#endif

std::recursive_mutex toolkit_mutex;
ToolkitState toolkit_state;            // guarded by toolkit_mutex
bool started = false;                  // guarded by toolkit_mutex
// Set only by install_toolkit; when empty, start uses the private copy.
std::optional<Toolkit> installed;      // guarded by toolkit_mutex

// dladdr on this address names the shared object holding this code.
const char module_anchor = 0;  // an address inside the module, to find the module's own file

std::string loader_text() {
    const char* text = dlerror();
    return text ? text : "unknown dynamic loader failure";
}

Result<std::string> private_copy_path() {
    Dl_info info{};
    if (dladdr(&module_anchor, &info) == 0 || info.dli_fname == nullptr)
        return fail("cannot locate the module's own file to load " ORVIK_CSPICE_FILE);
    std::error_code ec;
    auto self = std::filesystem::absolute(info.dli_fname, ec);
    if (ec) return fail("cannot locate the module's own file to load " ORVIK_CSPICE_FILE ": " + ec.message());
    // A relative dli_fname is resolved against the current directory.
    return (self.parent_path() / ORVIK_CSPICE_FILE).string();
}

const Result<Toolkit>& private_copy() {
    // Loaded once per process; a failure is kept too, so later starts return the same error
    // without retrying.
    static const Result<Toolkit> copy = [] {
        auto path = private_copy_path();
        return path ? load_toolkit(*path) : Result<Toolkit>(fail(path.error()));
    }();
    return copy;
}

void start(ToolkitState& state) {
    // Clears wrapper_initialized and bodies_registered, so those settings run again against the
    // new table.
    state = ToolkitState{};
    state.table = installed ? Result<Toolkit>(*installed) : private_copy();
    if (!state.table) return;
    // Until these run, a toolkit error aborts the process.
    char action[] = "RETURN";
    char device[] = "NULL";
    state.table->erract_c("SET", 0, action);
    state.table->errdev_c("SET", 0, device);
}

}  // namespace

ToolkitLock::ToolkitLock() : lock_(toolkit_mutex), state_(&toolkit_state) {
    // lock_ is initialised first, so started is read under the mutex; a re-entrant holder finds it
    // true.
    if (started) return;
    start(toolkit_state);
    started = true;
}

Result<Toolkit> load_toolkit(const std::string& path) {
    // Clears any stale message so loader_text reports this call's failure.
    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | DEEP_BIND);
    if (handle == nullptr) return fail(loader_text());
    Toolkit table{};
    std::string missing;
    auto resolve = [&](auto& slot, const char* name) {
        // Resolution stops at the first missing symbol, so the error names that one.
        if (!missing.empty()) return;
        void* symbol = dlsym(handle, name);
        if (symbol == nullptr) {
            missing = loader_text();
            return;
        }
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
    };
    resolve(table.failed_c, "failed_c");
    resolve(table.reset_c, "reset_c");
    resolve(table.getmsg_c, "getmsg_c");
    resolve(table.qcktrc_c, "qcktrc_c");
    resolve(table.erract_c, "erract_c");
    resolve(table.errdev_c, "errdev_c");
    resolve(table.furnsh_c, "furnsh_c");
    resolve(table.unload_c, "unload_c");
    resolve(table.ktotal_c, "ktotal_c");
    resolve(table.spkezr_c, "spkezr_c");
    resolve(table.pxform_c, "pxform_c");
    resolve(table.sxform_c, "sxform_c");
    resolve(table.et2utc_c, "et2utc_c");
    resolve(table.boddef_c, "boddef_c");
    if (!missing.empty()) return fail(missing);
    return table;
}

void install_toolkit(const Toolkit* table) {
    std::lock_guard lock(toolkit_mutex);
    installed = table ? std::optional<Toolkit>(*table) : std::nullopt;
    // The next ToolkitLock restarts the state with the new table.
    started = false;
}

}  // namespace orvik::spice
