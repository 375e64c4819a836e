/*
 * Tests a progress channel in which senders add uint64 increments, and a receive returns the sum
 * of everything pending. A receive blocks while the channel is empty, and returns nullopt once
 * every sender handle is closed or gone and nothing is left. Copied senders share one channel,
 * which stays open until the last copy closes. drain_into runs the receive loop on a thread and
 * accumulates totals. The tests cover many concurrent producers, coalescing, wake-up on the last
 * close, sends with no receiver, and one tick per item from pool workers.
 */
#include "core/support/parallel.hpp"
#include "core/support/progress_channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

namespace orvik {
namespace {

struct Drained {
    std::uint64_t total = 0;
    std::size_t receives = 0;
};

// The drainer's loop without Python: receive until the channel is closed and empty.
std::thread drain_into(ProgressReceiver receiver, Drained& out) {
    // The receiver is moved into the thread, and the loop stops only at nullopt, so join returns
    // after every sender is done.
    return std::thread([receiver = std::move(receiver), &out]() mutable {
        while (auto sum = receiver.receive()) {
            out.total += *sum;
            ++out.receives;
        }
    });
}

TEST(ProgressChannel, EveryIncrementOfManyProducersArrives) {
    const std::uint64_t producers = 8, sends = 20000;
    auto [sender, receiver] = progress_channel();
    Drained drained;
    std::thread drainer = drain_into(std::move(receiver), drained);
    std::vector<std::thread> threads;
    for (std::uint64_t p = 0; p < producers; ++p)
        threads.emplace_back([copy = sender, p, sends] {
            for (std::uint64_t k = 0; k < sends; ++k) copy.send((k * 7 + p) % 5);
        });
    sender.close();
    for (auto& t : threads) t.join();
    drainer.join();
    std::uint64_t expected = 0;
    for (std::uint64_t p = 0; p < producers; ++p)
        for (std::uint64_t k = 0; k < sends; ++k) expected += (k * 7 + p) % 5;
    // Receives may merge many sends, so only the total is exact. The count of receives lies
    // between 1 and 8·20000.
    EXPECT_EQ(drained.total, expected);
    EXPECT_GE(drained.receives, 1u);
    EXPECT_LE(drained.receives, producers * sends);
}

TEST(ProgressChannel, AReceiveTakesEverythingWaitingAndZeroIsStillAMessage) {
    auto [sender, receiver] = progress_channel();
    sender.send(3);
    sender.send(0);
    sender.send(4);
    // 3 + 0 + 4 = 7 arrive in one receive. A lone 0 is still delivered as a value, not as the end
    // of the channel.
    EXPECT_EQ(receiver.receive(), std::optional<std::uint64_t>(7));
    sender.send(0);
    EXPECT_EQ(receiver.receive(), std::optional<std::uint64_t>(0));
    sender.send(5);
    sender.close();
    // Data queued before the close is delivered first, and every later receive returns nullopt.
    EXPECT_EQ(receiver.receive(), std::optional<std::uint64_t>(5));  // queued before the close
    EXPECT_EQ(receiver.receive(), std::nullopt);
    EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(ProgressChannel, ClosingTheLastSenderWakesAWaitingReceiver) {
    auto [sender, receiver] = progress_channel();
    std::vector<std::optional<std::uint64_t>> got;
    std::thread waiter([&receiver, &got] {
        do got.push_back(receiver.receive());
        while (got.back());
    });
    ProgressSender second = sender;
    // Give the waiter time to block, so the wake-up path is the one exercised.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Closing one of two handles leaves the channel open, so the waiter keeps blocking.
    sender.close();  // one sender left: the channel stays open
    second.send(2);
    // Overwriting with a default-constructed sender releases the last live handle. That ends the
    // channel and wakes the waiter with nullopt.
    second = ProgressSender();
    waiter.join();
    EXPECT_EQ(got, (std::vector<std::optional<std::uint64_t>>{2, std::nullopt}));
}

TEST(ProgressChannel, SendsGoNowhereWithoutAReceiver) {
    // A default-constructed sender has no channel, and the test only requires these sends to
    // return without blocking or crashing.
    ProgressSender detached;
    detached.send(1);
    auto channel = progress_channel();
    ProgressSender orphan = channel.sender;
    { ProgressReceiver gone = std::move(channel.receiver); }
    orphan.send(9);
    orphan.close();
    orphan.send(1);  // a closed sender drops it too
}

TEST(ProgressChannel, PoolWorkersReportOneTickPerItem) {
    const std::size_t n = 1000;
    for (bool parallel : {false, true}) {
        auto [sender, receiver] = progress_channel();
        Drained drained;
        std::thread drainer = drain_into(std::move(receiver), drained);
        // The work runs inside run_in_pool with 3 threads, both serially and in parallel. Each
        // item sends 1, so the drained total must equal n in both modes.
        auto out = run_in_pool(3, [&, &sender = sender] {
            return map_indexed(n, parallel, [&sender](std::size_t i) {
                sender.send(1);
                return i;
            });
        });
        sender.close();
        drainer.join();
        ASSERT_TRUE(out);
        EXPECT_EQ(drained.total, n);
    }
}

}  // namespace
}  // namespace orvik
