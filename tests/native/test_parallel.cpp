/*
 * Tests the parallel helpers built on TBB. map_indexed must store each result at its own index, so
 * that a serial reduction afterwards is bit-identical to a plain loop. run_in_pool must cap
 * concurrency at its requested size, clamped to the TBB global limit, and nested regions must stay
 * inside the enclosing pool. try_map_indexed must report the lowest failing index, and thrown
 * exceptions must reach the caller only after every task has ended. Finally, parallel_switch must
 * resolve an explicit choice, an environment variable and a default in that order.
 */
#include "core/support/panic.hpp"
#include "core/support/parallel.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace orvik {
namespace {

std::size_t scheduler_cap() {
    // This is the process-wide TBB thread limit, which bounds every pool size expected below.
    return tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
}

void pause_us(long us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

// Terms of wildly different magnitude, so that any change of summation order changes the sum.
double term(std::size_t i) {
    // Every third term is scaled by 1e8 and the rest by 1e-8, so the small terms' contribution
    // depends on when they are added.
    double scale = i % 3 == 0 ? 1e8 : 1e-8;
    return scale * std::sin(0.37 * static_cast<double>(i)) * std::exp(-1e-4 * static_cast<double>(i)) /
           (1.0 + static_cast<double>(i));
}

double sum_in_order(const std::vector<double>& terms) {
    double sum = 0.0;
    for (double t : terms) sum += t;
    return sum;
}

TEST(Parallel, MapThenSerialReductionIsBitIdenticalToAPlainLoop) {
    const std::size_t n = 10007;
    double expected = 0.0, reversed = 0.0;
    for (std::size_t i = 0; i < n; ++i) expected += term(i);
    for (std::size_t i = n; i-- > 0;) reversed += term(i);
    // This guards the test's premise: if reversing the loop did not change the bits, an
    // order-insensitive sum could pass unnoticed.
    ASSERT_NE(std::bit_cast<std::uint64_t>(expected), std::bit_cast<std::uint64_t>(reversed));

    auto serial = map_indexed(n, false, term);
    auto parallel = map_indexed(n, true, term);
    auto pooled = run_in_pool(3, [&] { return map_indexed(n, true, term); });
    ASSERT_TRUE(pooled);
    for (const auto* terms : {&serial, &parallel, &*pooled}) {
        ASSERT_EQ(terms->size(), n);
        // Comparing bit patterns rather than values catches last-bit differences.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(sum_in_order(*terms)), std::bit_cast<std::uint64_t>(expected));
    }
}

struct Tagged {
    // Tagged has no default constructor, so map_indexed must build its results without
    // default-constructing them.
    explicit Tagged(std::size_t i) : index(i) {}
    std::size_t index;
};

TEST(Parallel, ResultsLandByIndexWhateverTheCompletionOrder) {
    const std::size_t n = 48;
    // Low indices finish last.
    auto tagged = map_indexed(n, true, [n](std::size_t i) {
        // Index 0 sleeps 48·200 = 9600 µs and index 47 sleeps 200 µs, so completion runs roughly
        // in reverse index order.
        pause_us(static_cast<long>(n - i) * 200);
        return Tagged(i);
    });
    // A bool result type is checked as well.
    auto flags = map_indexed(n, true, [](std::size_t i) { return i % 3 == 0; });
    ASSERT_EQ(tagged.size(), n);
    ASSERT_EQ(flags.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(tagged[i].index, i);
        EXPECT_EQ(flags[i], i % 3 == 0);
    }
    EXPECT_TRUE(map_indexed(0, true, term).empty());
}

TEST(Parallel, OneOffPoolRunsOnAtMostItsThreads) {
    const std::size_t cap = scheduler_cap();
    const std::size_t max_workers = std::numeric_limits<std::size_t>::max();
    for (std::size_t n_workers : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, max_workers}) {
        SCOPED_TRACE(n_workers);
        // Zero workers counts as one, and any request is clamped to the global cap. With a cap of
        // 8, requests of 0, 3 and max give 1, 3 and 8.
        const int expected = static_cast<int>(std::min(std::max<std::size_t>(n_workers, 1), cap));
        std::mutex mutex;
        std::set<std::thread::id> threads;
        auto seen = run_in_pool(n_workers, [&] {
            return map_indexed(64, true, [&](std::size_t) {
                pause_us(100);
                std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
                // Each task reports the concurrency of the arena it runs in, which must equal the
                // pool size.
                return tbb::this_task_arena::max_concurrency();
            });
        });
        ASSERT_TRUE(seen);
        for (int concurrency : *seen) EXPECT_EQ(concurrency, expected);
        EXPECT_LE(threads.size(), static_cast<std::size_t>(expected));
        // With a single thread, the work runs on the calling thread itself.
        if (expected == 1) {
            EXPECT_EQ(*threads.begin(), std::this_thread::get_id());
        }
    }
    // With no size given, no pool of its own is made and the arena seen is the global one.
    auto global = run_in_pool(std::nullopt, [] { return tbb::this_task_arena::max_concurrency(); });
    ASSERT_TRUE(global);
    EXPECT_EQ(static_cast<std::size_t>(*global), cap);
}

TEST(Parallel, NestedRegionsStayInTheirPoolAndKeepTheirOrder) {
    auto outer = [](bool parallel) {
        return map_indexed(8, parallel, [parallel](std::size_t i) {
            auto inner = map_indexed(50, parallel, [i](std::size_t j) {
                // Inner tasks report their arena's concurrency. Inside the two-thread pool, even
                // the inner level must see min(2, cap).
                return std::pair{term(i * 50 + j), tbb::this_task_arena::max_concurrency()};
            });
            double sum = 0.0;
            int concurrency = 0;
            for (auto [t, c] : inner) {
                sum += t;
                concurrency = std::max(concurrency, c);
            }
            return std::pair{sum, concurrency};
        });
    };
    auto serial = outer(false);
    auto pooled = run_in_pool(2, [&] { return outer(true); });
    ASSERT_TRUE(pooled);
    const int expected = static_cast<int>(std::min<std::size_t>(2, scheduler_cap()));
    for (std::size_t i = 0; i < 8; ++i) {
        // Each outer sum must match the serial run bit for bit, so the inner sums are combined in
        // index order too.
        EXPECT_EQ(std::bit_cast<std::uint64_t>((*pooled)[i].first), std::bit_cast<std::uint64_t>(serial[i].first));
        EXPECT_EQ((*pooled)[i].second, expected);
    }
}

TEST(Parallel, TryMapReportsTheLowestFailingIndex) {
    const std::size_t n = 200;
    struct Case {
        std::set<std::size_t> failing;
        std::optional<std::size_t> reported;
    };
    // Each case pairs the failing indices with the one expected in the error. For {150, 37, 199},
    // the expected index is 37.
    const Case cases[] = {{{}, std::nullopt}, {{0}, 0}, {{199}, 199}, {{150, 37, 199}, 37}, {{5, 6, 7}, 5}};
    for (const auto& c : cases) {
        for (bool parallel : {false, true}) {
            for (int rep = 0; rep < (parallel ? 10 : 1); ++rep) {
                SCOPED_TRACE(testing::Message() << "parallel " << parallel << " first " << c.reported.value_or(n));
                // The flags are atomic because parallel tasks set them concurrently.
                std::vector<std::atomic<bool>> ran(n);
                auto result = try_map_indexed(n, parallel, [&](std::size_t i) -> Result<std::size_t> {
                    ran[i] = true;
                    if (!c.failing.contains(i)) return i * i;
                    // The lowest failure is the slowest to be recorded.
                    if (c.reported == i) pause_us(2000);
                    return fail("fail " + std::to_string(i));
                });
                if (!c.reported) {
                    ASSERT_TRUE(result);
                    ASSERT_EQ(result->size(), n);
                    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ((*result)[i], i * i);
                    continue;
                }
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error(), "fail " + std::to_string(*c.reported));
                // Every index below the reported failure ran. The serial run stops at the first
                // failure, so nothing above it ran.
                for (std::size_t i = 0; i < *c.reported; ++i) EXPECT_TRUE(ran[i]) << i;
                if (!parallel) {
                    for (std::size_t i = *c.reported + 1; i < n; ++i) EXPECT_FALSE(ran[i]) << i;
                }
            }
        }
    }
}

enum class Thrown { Panic, StdError, NotAnException };

// std::abort is reached only for a value outside the three enumerators, since each case throws.
[[noreturn]] void throw_one(Thrown kind) {
    switch (kind) {
        case Thrown::Panic: panic("worker broke");
        case Thrown::StdError: throw std::runtime_error("worker failed");
        case Thrown::NotAnException: throw 42;
    }
    std::abort();
}

template <class Run>
std::string caught(Run run) {
    try {
        run();
    } catch (const Panic& p) {
        return "Panic: " + p.message();
    } catch (const std::runtime_error& e) {
        return std::string("runtime_error: ") + e.what();
    } catch (int value) {
        return "int: " + std::to_string(value);
    }
    return "nothing";
}

TEST(Parallel, AnExceptionOnAWorkerReachesTheCallerAfterEveryTaskEnded) {
    const std::pair<Thrown, std::string> kinds[] = {{Thrown::Panic, "Panic: worker broke"},
                                                    {Thrown::StdError, "runtime_error: worker failed"},
                                                    {Thrown::NotAnException, "int: 42"}};
    for (const auto& [kind, text] : kinds) {
        for (std::optional<std::size_t> pool : {std::optional<std::size_t>(), std::optional<std::size_t>(4)}) {
            for (bool parallel : {false, true}) {
                SCOPED_TRACE(text + (parallel ? " parallel" : " serial") + (pool ? " pool" : ""));
                // active counts tasks that have started but not yet returned.
                std::atomic<int> active{0};
                int active_at_catch = -1;
                std::string got = caught([&] {
                    try {
                        (void)run_in_pool(pool, [&] {
                            return try_map_indexed(64, parallel, [&](std::size_t i) -> Result<int> {
                                ++active;
                                pause_us(1000);
                                // Index 9 throws after its 1000 µs pause, while other tasks may
                                // still be running.
                                if (i == 9) throw_one(kind);
                                --active;
                                return 0;
                            });
                        });
                    } catch (...) {
                        active_at_catch = active.load() - 1;  // the thrower never decremented
                        throw;
                    }
                });
                EXPECT_EQ(got, text);
                // Zero means every other task had finished before the exception reached the
                // caller.
                EXPECT_EQ(active_at_catch, 0);
            }
        }
    }
}

TEST(Parallel, AnExceptionInANestedRegionCrossesBothLevels) {
    std::string got = caught([] {
        (void)map_indexed(4, true, [](std::size_t i) {
            return map_indexed(16, true, [i](std::size_t j) {
                // Only the task at outer index 2 and inner index 11 panics, so the panic must pass
                // through both map_indexed levels.
                if (i == 2 && j == 11) panic("inner broke");
                return j;
            });
        });
    });
    EXPECT_EQ(got, "Panic: inner broke");
}

struct EnvCase {
    std::optional<bool> parallel;
    // Fields: an explicit choice, the value to set (nullptr means unset), the default used when
    // the variable is unset or unusable, and the expected switch.
    const char* value;  // nullptr: unset
    bool default_parallel;
    bool expected;
};

TEST(Parallel, SwitchReadsTheVariableOnlyWithoutAnExplicitChoice) {
    const ParallelEnv env_on{"ORVIK_TEST_SWITCH_PARALLEL", true};
    // An explicit choice wins over the variable. Among valid UTF-8 values, only "0" turns the
    // switch off: "", "00", "false", " 0" and "0 " turn it on. An invalid UTF-8 value falls back
    // to the default.
    const EnvCase cases[] = {
        {true, "0", false, true},      {false, nullptr, true, false}, {false, "1", true, false},
        {std::nullopt, nullptr, true, true}, {std::nullopt, nullptr, false, false},
        {std::nullopt, "0", true, false},    {std::nullopt, "1", false, true},
        {std::nullopt, "", false, true},     {std::nullopt, "00", false, true},
        {std::nullopt, "false", false, true}, {std::nullopt, " 0", false, true},
        {std::nullopt, "0 ", false, true},   {std::nullopt, "中", false, true},
        // Not valid UTF-8: stray byte, overlong NUL, surrogate, truncated sequence, above U+10FFFF.
        {std::nullopt, "\xff", true, true},  {std::nullopt, "\xff", false, false},
        {std::nullopt, "\xc0\x80", false, false}, {std::nullopt, "\xed\xa0\x80", false, false},
        {std::nullopt, "\xe4\xb8", false, false}, {std::nullopt, "\xf4\x90\x80\x80", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "explicit " << (c.parallel ? int(*c.parallel) : -1) << " value "
                                        << (c.value ? testing::PrintToString(std::string(c.value)) : "unset")
                                        << " default " << c.default_parallel);
        if (c.value)
            setenv(env_on.name, c.value, 1);
        else
            unsetenv(env_on.name);
        EXPECT_EQ(parallel_switch(c.parallel, {env_on.name, c.default_parallel}), c.expected);
    }
    // The variable is removed afterwards so later tests see it unset.
    unsetenv(env_on.name);
}

TEST(Parallel, OnlyTheManifoldVariableDefaultsToSerial) {
    const std::pair<ParallelEnv, bool> envs[] = {{ORVIK_WSB_PARALLEL, true},    {ORVIK_LOW_ENERGY_PARALLEL, true},
                                                 {ORVIK_MANIFOLD_PARALLEL, false}, {ORVIK_MS_PARALLEL, true},
                                                 {ORVIK_SEARCH_PARALLEL, true}, {ORVIK_PORKCHOP_PARALLEL, true}};
    for (const auto& [env, unset_parallel] : envs) {
        SCOPED_TRACE(env.name);
        // Any value already set outside the test is saved and restored at the end of the loop.
        const char* saved = std::getenv(env.name);
        std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
        unsetenv(env.name);
        EXPECT_EQ(parallel_switch(std::nullopt, env), unset_parallel);
        setenv(env.name, "0", 1);
        EXPECT_FALSE(parallel_switch(std::nullopt, env));
        setenv(env.name, "1", 1);
        EXPECT_TRUE(parallel_switch(std::nullopt, env));
        if (restore)
            setenv(env.name, restore->c_str(), 1);
        else
            unsetenv(env.name);
    }
}

}  // namespace
}  // namespace orvik
