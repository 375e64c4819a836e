// Data-parallel work on the oneTBB pool. Results land in slots by index, never in completion
// order, and a serial run executes the same per-index code in index order, so both modes agree
// bit for bit. Reductions are the caller's, done serially in index order afterwards.
#pragma once

#include "core/support/result.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvik {

// An environment variable that chooses serial or parallel execution, and its meaning when unset.
struct ParallelEnv {
    const char* name;
    bool default_parallel;
};

inline constexpr ParallelEnv ORVIK_WSB_PARALLEL{"ORVIK_WSB_PARALLEL", true};
inline constexpr ParallelEnv ORVIK_LOW_ENERGY_PARALLEL{"ORVIK_LOW_ENERGY_PARALLEL", true};
inline constexpr ParallelEnv ORVIK_MANIFOLD_PARALLEL{"ORVIK_MANIFOLD_PARALLEL", false};
inline constexpr ParallelEnv ORVIK_MS_PARALLEL{"ORVIK_MS_PARALLEL", true};
inline constexpr ParallelEnv ORVIK_SEARCH_PARALLEL{"ORVIK_SEARCH_PARALLEL", true};
inline constexpr ParallelEnv ORVIK_PORKCHOP_PARALLEL{"ORVIK_PORKCHOP_PARALLEL", true};

// Allocates on the calling thread the thread-local storage that throwing and catching use: the C++
// runtime's exception globals and this library's own thread-locals. Both belong to libraries loaded
// after the process started, whose thread-local blocks the C library allocates on a thread's first
// use; when that first use is the unwinding of a failed allocation, the block cannot be allocated
// either and the C library ends the process. Called when a thread enters from Python and when a
// pool thread starts a piece of a parallel region; cheap after the first call on a thread.
void prepare_thread_for_unwinding();

// An explicit choice wins. Otherwise the variable is read now: unset or not valid UTF-8 gives its
// default, exactly "0" gives serial, any other text (the empty one included) parallel.
bool parallel_switch(std::optional<bool> parallel, ParallelEnv env);

// Threads of a one-off pool for `n_workers`: max(n_workers, 1), capped at the parallelism the
// scheduler allows (beyond it oneTBB adds no thread, only a warning on standard error).
int pool_concurrency(std::size_t n_workers);

// Runs `work` on a one-off pool of pool_concurrency(n_workers) threads, the calling thread among
// them, when `n_workers` is given, else on the current pool (the global one outside any pool).
// Parallel maps inside `work` use that pool; it ends with the call. The error is the text of a
// pool that could not be built, and then `work` does not run.
template <class F>
Result<std::invoke_result_t<F&>> run_in_pool(std::optional<std::size_t> n_workers, F&& work) {
    using R = std::invoke_result_t<F&>;
    std::optional<tbb::task_arena> arena;
    if (n_workers) {
        arena.emplace(pool_concurrency(*n_workers));
        try {
            arena->initialize();
        } catch (const std::exception& e) {
            return fail(std::string(e.what()));
        }
    }
    auto call = [&] { return arena ? arena->execute(work) : work(); };
    if constexpr (std::is_void_v<R>) {
        call();
        return {};
    } else {
        return Result<R>(std::in_place, call());
    }
}

namespace detail {

// body(i) for every i in [0, n): in index order here, or spread over the current pool. A throw
// from any body reaches the caller after every started body has ended.
template <class Body>
void for_each_index(std::size_t n, bool parallel, const Body& body) {
    if (!parallel) {
        for (std::size_t i = 0; i < n; ++i) body(i);
        return;
    }
    // Isolated: a thread waiting for this region never starts an unrelated outer task meanwhile,
    // which could re-enter a thread-owned lock that the waiting task holds.
    tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
            // Pool threads are started by the scheduler, never by a call from Python.
            prepare_thread_for_unwinding();
            for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
        });
    });
}

template <class T, class Take>
auto take_slots(std::vector<std::optional<T>>& slots, Take take) {
    std::vector<std::remove_cvref_t<decltype(take(*slots[0]))>> out;
    out.reserve(slots.size());
    for (auto& slot : slots) out.push_back(take(*slot));
    return out;
}

}  // namespace detail

// [f(0), ..., f(n-1)]: on the current pool when `parallel`, else in index order on this thread.
// f is called concurrently, hence const.
template <class F>
auto map_indexed(std::size_t n, bool parallel, const F& f) {
    using R = std::invoke_result_t<const F&, std::size_t>;
    std::vector<std::optional<R>> slots(n);
    detail::for_each_index(n, parallel, [&](std::size_t i) { slots[i].emplace(f(i)); });
    return detail::take_slots(slots, [](R& r) -> R&& { return std::move(r); });
}

// map_indexed for an f(i) returning std::expected<T, E>: every value in index order, or the error
// of the lowest failing index, which is the serial run's answer whatever the timing. Indices above
// a recorded failure are not started; those below it always run, which is what fixes the answer.
template <class F>
auto try_map_indexed(std::size_t n, bool parallel, const F& f)
    -> std::expected<std::vector<typename std::invoke_result_t<const F&, std::size_t>::value_type>,
                     typename std::invoke_result_t<const F&, std::size_t>::error_type> {
    using R = std::invoke_result_t<const F&, std::size_t>;
    std::vector<std::optional<R>> slots(n);
    std::atomic<std::size_t> first_failure{n};
    detail::for_each_index(n, parallel, [&](std::size_t i) {
        if (i > first_failure.load(std::memory_order_relaxed)) return;
        if (slots[i].emplace(f(i))) return;
        std::size_t seen = first_failure.load(std::memory_order_relaxed);
        while (i < seen && !first_failure.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
        }
    });
    std::size_t failed = first_failure.load();
    if (failed < n) return std::unexpected(std::move(slots[failed]->error()));
    return detail::take_slots(slots, [](R& r) -> typename R::value_type&& { return std::move(*r); });
}

}  // namespace orvik
