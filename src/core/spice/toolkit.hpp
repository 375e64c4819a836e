// The module's private CSPICE: its fourteen entry points, loaded at the first use from the copy
// that sits beside the module, and the one mutex behind which every toolkit call runs.
#pragma once

#include <mutex>
#include <string>

#include "core/support/result.hpp"

namespace orvik::spice {

// Our own declarations of the entry points we call (SpiceInt and SpiceBoolean are `int`,
// matrices are passed as their first row-major element).
struct Toolkit {
    int (*failed_c)();
    void (*reset_c)();
    void (*getmsg_c)(const char* option, int lenout, char* msg);
    void (*qcktrc_c)(int trclen, char* trace);
    void (*erract_c)(const char* op, int lenout, char* action);
    void (*errdev_c)(const char* op, int lenout, char* device);
    void (*furnsh_c)(const char* file);
    void (*unload_c)(const char* file);
    void (*ktotal_c)(const char* kind, int* count);
    void (*spkezr_c)(const char* target, double et, const char* ref, const char* abcorr,
                     const char* observer, double* state, double* lt);
    void (*pxform_c)(const char* from, const char* to, double et, double* rotate);
    void (*sxform_c)(const char* from, const char* to, double et, double* xform);
    void (*et2utc_c)(double et, const char* format, int prec, int lenout, char* utcstr);
    void (*boddef_c)(const char* name, int code);
};

// One started toolkit: its entry points (or the loader's text) and the settings made once in it.
struct ToolkitState {
    Result<Toolkit> table = fail("toolkit not started");
    bool wrapper_initialized = false;  // the locked wrapper's first scope has run its settings
    bool bodies_registered = false;    // register_bodies has run
};

// Holds the toolkit for the calling thread: the toolkit keeps one error status and one kernel pool
// for the whole process, so one thread at a time may call it, and a call and the poll of its error
// status must not be split. Blocks while another thread holds it; re-entrant on one thread. The
// first holder in the process loads the toolkit and at once makes a toolkit error return to its
// caller silently instead of aborting the process.
class ToolkitLock {
public:
    ToolkitLock();
    ToolkitLock(const ToolkitLock&) = delete;
    ToolkitLock& operator=(const ToolkitLock&) = delete;

    ToolkitState& state() { return *state_; }
    const Result<Toolkit>& table() const { return state_->table; }

private:
    std::unique_lock<std::recursive_mutex> lock_;
    ToolkitState* state_;
};

// Opens `path` with local, deep binding and resolves the fourteen entry points; never unloaded.
// A failure carries the loader's text.
Result<Toolkit> load_toolkit(const std::string& path);

// Replaces the toolkit for the rest of the process: `table`, or the private copy when null. The
// next use starts it as a newly loaded toolkit. For native tests with a fake table.
void install_toolkit(const Toolkit* table);

}  // namespace orvik::spice
