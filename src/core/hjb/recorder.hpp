// A bounded, evenly thinned selection of the states a march produces.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvik::hjb {

class SnapshotRecorder {
public:
    // The budget: 2^32 bytes of snapshots, at least 2 and at most 64 of them.
    explicit SnapshotRecorder(std::uint64_t snapshot_len);

    // Keeps (t, values) when the call number is a multiple of the stride; past the budget, drops
    // every other kept snapshot and doubles the stride.
    void record(double t, std::span<const double> values);

    // Keeps (t, values) of the last call when the stride skipped it: appended within the budget,
    // else in place of the newest kept snapshot.
    void keep_last(double t, std::span<const double> values);

    const std::vector<double>& times() const { return times_; }
    std::vector<std::vector<double>>& blocks() { return blocks_; }
    std::uint64_t stride() const { return stride_; }
    std::uint64_t max_snapshots() const { return max_snapshots_; }

private:
    std::vector<double> times_;
    std::vector<std::vector<double>> blocks_;
    std::uint64_t stride_ = 1, calls_ = 0, max_snapshots_, snapshot_len_;
    bool last_kept_ = false;
};

}  // namespace orvik::hjb
