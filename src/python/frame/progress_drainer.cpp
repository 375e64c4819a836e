#include "python/frame/progress_drainer.hpp"

#include "core/support/panic.hpp"

#include <system_error>

namespace orvik::py {

namespace {

void drain_progress(ProgressReceiver receiver, PyObject* callback) noexcept {
    try {
        while (std::optional<std::uint64_t> sum = receiver.receive()) {
            PyGILState_STATE state = PyGILState_Ensure();
            {
                LockScope scope;
                PyObject* result = PyObject_CallFunction(callback, "K", static_cast<unsigned long long>(*sum));
                // A failing callback must not disturb the computation it reports on.
                if (result) Py_DECREF(result);
                else PyErr_Clear();
            }
            PyGILState_Release(state);
        }
    } catch (...) {
        // The waiter ignores a failure of the drainer itself.
    }
}

}  // namespace

ProgressDrainer::ProgressDrainer(std::optional<Ref> callback) : callback_(std::move(callback)) {
    if (!callback_) return;
    ProgressChannel channel = progress_channel();
    try {
        thread_ = std::thread(drain_progress, std::move(channel.receiver), callback_->get());
    } catch (const std::system_error&) {
        panic("failed to spawn thread");
    }
    sender_ = std::move(channel.sender);
}

ProgressDrainer::~ProgressDrainer() {
    sender_.close();
    if (thread_.joinable()) thread_.join();
    // callback_ is released here without the lock: queued, and carried out when the lock returns.
}

}  // namespace orvik::py
