#include "core/spice/cspice_lock.hpp"

#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>

#include "core/spice/c_text.hpp"
#include "core/support/panic.hpp"

namespace orvik::cspice {

namespace {

struct SpiceLock {
    std::atomic<std::thread::id> owner{};  // read without the lock by every acquiring thread
    std::uint64_t count = 0;               // scopes open on the owner; touched only by the owner
    std::atomic<bool> locked{false};
};

SpiceLock SPICE_LOCK;

void acquire_spice_lock() {
    auto self = std::this_thread::get_id();
    // Only the holder can find its own identity here.
    if (SPICE_LOCK.owner.load(std::memory_order_relaxed) == self) {
        if (SPICE_LOCK.count == std::numeric_limits<std::uint64_t>::max()) panic("SPICE lock count overflow");
        ++SPICE_LOCK.count;
        return;
    }
    bool expected = false;
    if (!SPICE_LOCK.locked.compare_exchange_strong(expected, true, std::memory_order_acquire,
                                                   std::memory_order_relaxed))
        panic(std::string(CONTENTION_MESSAGE));
    SPICE_LOCK.owner.store(self, std::memory_order_relaxed);
    SPICE_LOCK.count = 1;
}

void release_spice_lock() {
    if (--SPICE_LOCK.count > 0) return;
    SPICE_LOCK.owner.store(std::thread::id(), std::memory_order_relaxed);
    SPICE_LOCK.locked.store(false, std::memory_order_release);
}

void init_spice_error_handling() {
    // The setters open nested scopes on this thread; the flag is already set, so they do not recurse.
    if (auto done = set_error_action(ErrorAction::Return); !done)
        panic("setting the CSPICE error action failed: " + done.error().debug());
    if (auto done = set_error_device({ErrorDevice::Null, {}}); !done)
        panic("setting the CSPICE error device failed: " + done.error().debug());
}

}  // namespace

SpiceScope::Hold::Hold() { acquire_spice_lock(); }

SpiceScope::Hold::~Hold() { release_spice_lock(); }

SpiceScope::SpiceScope() {
    auto& state = toolkit_.state();
    if (state.wrapper_initialized || !state.table) return;
    state.wrapper_initialized = true;  // first, and never retried
    init_spice_error_handling();
}

Result<const spice::Toolkit*, Error> SpiceScope::toolkit() const {
    const auto& table = toolkit_.table();
    if (table) return &*table;
    return std::unexpected(Error{"TOOLKIT_NOT_LOADED", "The module's private CSPICE copy could not be loaded.",
                                 table.error(), ""});
}

std::string scope_text(std::string_view text) {
    auto copy = spice::c_text(text);
    if (!copy) panic("a text passed to CSPICE holds a " + copy.error());
    return std::move(*copy);
}

}  // namespace orvik::cspice
