// Progress callbacks for work that runs without the interpreter lock: workers send increments
// over a channel, one drainer thread takes the lock and calls the callback with their sum.
#pragma once

#include "core/support/progress_channel.hpp"
#include "python/frame/py.hpp"

#include <optional>
#include <thread>

namespace orvik::py {

// Owns the drainer thread. Construct it after the interpreter lock has been released (the
// callback reference is taken before, while the lock is held); it closes the channel and joins
// the thread when it goes out of scope, also when the work fails, before the lock is re-acquired.
class ProgressDrainer {
public:
    explicit ProgressDrainer(std::optional<Ref> callback);
    ~ProgressDrainer();
    ProgressDrainer(const ProgressDrainer&) = delete;
    ProgressDrainer& operator=(const ProgressDrainer&) = delete;

    // What workers send through; a default sender (no callback) drops every increment.
    const ProgressSender& sender() const { return sender_; }

private:
    ProgressSender sender_;
    std::optional<Ref> callback_;
    std::thread thread_;
};

}  // namespace orvik::py
