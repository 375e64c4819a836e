/*
 * Holds the non-template helpers of the parallel layer: preparing a thread for unwinding, reading
 * the serial-or-parallel switch, and sizing a one-off pool.
 */
#include "core/support/parallel.hpp"

#include "core/support/format.hpp"

#include <oneapi/tbb/global_control.h>

#include <cxxabi.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string_view>

namespace orvik {

namespace {

bool is_utf8(std::string_view text) {
    while (!text.empty()) {
        const std::size_t length = decode_utf8(text).length;
        if (length == 0) return false;
        text.remove_prefix(length);
    }
    return true;
}

// Non-null once this thread is prepared; reading it allocates this library's thread-local block.
thread_local void* exception_globals = nullptr;

}  // namespace

void prepare_thread_for_unwinding() {
    // The runtime call allocates its exception block and the write allocates this library's
    // thread-local one; later calls cost one load.
    if (!exception_globals) exception_globals = abi::__cxa_get_globals();
}

bool parallel_switch(std::optional<bool> parallel, ParallelEnv env) {
    if (parallel) return *parallel;
    const char* value = std::getenv(env.name);
    if (value == nullptr || !is_utf8(value)) return env.default_parallel;
    return std::string_view(value) != "0";
}

int pool_concurrency(std::size_t n_workers) {
    std::size_t cap = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
    cap = std::clamp<std::size_t>(cap, 1, INT_MAX);
    // The cap is clamped to [1, INT_MAX] first so the cast cannot overflow; n_workers 0 gives 1,
    // and 64 under a cap of 8 gives 8.
    return static_cast<int>(std::clamp<std::size_t>(n_workers, 1, cap));
}

}  // namespace orvik
