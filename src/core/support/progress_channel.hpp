// Progress ticks from pool workers to the one thread that reports them. The channel is unbounded:
// a send never waits for the receiver, and a receive hands over, as one sum, everything that
// arrived since the previous receive.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace orvik {

namespace detail {

struct ProgressState {
    std::mutex mutex;
    std::condition_variable arrived;
    std::uint64_t pending = 0;  // sum of the increments not yet received
    bool has_pending = false;   // an increment of 0 is still a message
    std::size_t senders = 1;
    bool receiver_alive = true;
};

}  // namespace detail

struct ProgressChannel;
ProgressChannel progress_channel();

// A sending end. Copies are further senders; the channel closes when the last one is closed or
// destroyed. A default-constructed sender belongs to no channel and drops what it is given.
class ProgressSender {
public:
    ProgressSender() = default;
    ProgressSender(const ProgressSender& other) : state_(other.state_) {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    ProgressSender(ProgressSender&& other) noexcept : state_(std::move(other.state_)) {}
    ProgressSender& operator=(ProgressSender other) noexcept {
        close();
        state_ = std::move(other.state_);
        return *this;
    }
    ~ProgressSender() { close(); }

    // Safe from any number of threads at once; ignored once the receiver is gone.
    void send(std::uint64_t increment) const {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return;
            state_->pending += increment;
            state_->has_pending = true;
        }
        state_->arrived.notify_one();
    }

    // This sender is done; the last one to close wakes the receiver for the end of the stream.
    void close() noexcept {
        if (!state_) return;
        bool last;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->arrived.notify_all();
        state_.reset();
    }

private:
    friend ProgressChannel progress_channel();
    explicit ProgressSender(std::shared_ptr<detail::ProgressState> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ProgressState> state_;
};

// The receiving end, owned by one thread.
class ProgressReceiver {
public:
    ProgressReceiver(ProgressReceiver&&) noexcept = default;
    ProgressReceiver& operator=(ProgressReceiver&&) = delete;
    ~ProgressReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->pending = 0;
        state_->has_pending = false;
    }

    // Waits, without a time limit, for an increment, and returns it plus every other one already
    // waiting; nullopt once every sender is closed and nothing is left.
    std::optional<std::uint64_t> receive() {
        std::unique_lock lock(state_->mutex);
        state_->arrived.wait(lock, [this] { return state_->has_pending || state_->senders == 0; });
        if (!state_->has_pending) return std::nullopt;
        state_->has_pending = false;
        return std::exchange(state_->pending, 0);
    }

private:
    friend ProgressChannel progress_channel();
    explicit ProgressReceiver(std::shared_ptr<detail::ProgressState> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ProgressState> state_;
};

struct ProgressChannel {
    ProgressSender sender;
    ProgressReceiver receiver;
};

inline ProgressChannel progress_channel() {
    auto state = std::make_shared<detail::ProgressState>();
    return {ProgressSender(state), ProgressReceiver(state)};
}

}  // namespace orvik
