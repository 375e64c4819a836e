/*
 * Keeps a bounded, evenly spaced subset of the (time, values) states a march reports. Each record
 * call keeps a state only when its call number is a multiple of the stride. Whenever the kept
 * count goes over the budget, the code drops every other kept state and doubles the stride.
 * keep_last, called once after the final record, adds the final state if the stride skipped it.
 */
#include "core/hjb/recorder.hpp"

#include <algorithm>

#include "core/support/panic.hpp"

namespace orvik::hjb {

SnapshotRecorder::SnapshotRecorder(std::uint64_t snapshot_len)
    : max_snapshots_(std::min<std::uint64_t>(std::max<std::uint64_t>((std::uint64_t{1} << 32) / (8 * snapshot_len), 2),
                                             64)),
      snapshot_len_(snapshot_len) {}

void SnapshotRecorder::record(double t, std::span<const double> values) {
    ensure(values.size() == snapshot_len_, "snapshot of the wrong length");
    last_kept_ = calls_ % stride_ == 0;
    if (last_kept_) {
        times_.push_back(t);
        blocks_.emplace_back(values.begin(), values.end());
        if (times_.size() > max_snapshots_) {
            stride_ *= 2;
            // Compaction keeps even indices, so the newest, at index size − 1, survives only when
            // that index is even.
            last_kept_ = (times_.size() - 1) % 2 == 0;  // an odd budget drops the newest
            std::size_t kept = 0;
            for (std::size_t i = 0; i < times_.size(); i += 2, ++kept) {
                if (kept == i) continue;  // a vector moved onto itself would empty
                times_[kept] = times_[i];
                blocks_[kept] = std::move(blocks_[i]);
            }
            times_.resize(kept);
            blocks_.resize(kept);
        }
    }
    ++calls_;
}

void SnapshotRecorder::keep_last(double t, std::span<const double> values) {
    // Returns without change when record was never called or its last call was already kept, so
    // repeated calls do not add duplicates.
    if (calls_ == 0 || last_kept_) return;
    if (times_.size() < max_snapshots_) {
        times_.push_back(t);
        blocks_.emplace_back(values.begin(), values.end());
    } else {
        times_.back() = t;
        blocks_.back().assign(values.begin(), values.end());
    }
    last_kept_ = true;
}

}  // namespace orvik::hjb
