/*
 * Runs the transfer grid search over flat inputs. checked_shape validates rows of six values and
 * the point count, and flat point k maps to departure row k / n_alpha and alpha k mod n_alpha.
 * Each point goes to evaluate_point. The serial driver walks k in order and ticks after each
 * departure's last alpha. The parallel driver maps k on the pool and keeps one atomic counter per
 * departure, so whichever worker finishes a departure's last point sends that departure's tick.
 * Both return records in k order.
 */
#include "core/transfer/transfer_grid.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

#include "core/support/checked.hpp"
#include "core/support/format.hpp"
#include "core/support/panic.hpp"
#include "core/support/parallel.hpp"

namespace orvik {

namespace {

// The grid's n_dep and point count after the drivers' input checks.
struct GridShape {
    std::size_t n_dep;
    std::size_t n_alpha;
    // n_dep · n_alpha, already checked against overflow.
    std::size_t n_points;
};

GridShape checked_shape(std::span<const double> dep_states, std::span<const double> dep_times,
                        std::span<const double> alpha_grid, std::span<const double> arrival_states) {
    // Every check panics before any point is evaluated.
    if (dep_states.size() % 6 != 0)
        panic(fill("dep_states 展平长度必须是 6 的倍数，得到 {}", {std::to_string(dep_states.size())}));
    const std::size_t n_dep = dep_states.size() / 6;
    if (dep_times.size() != n_dep)
        panic(fill("dep_times 长度 ({}) 须等于 n_dep ({})", {std::to_string(dep_times.size()), std::to_string(n_dep)}));
    if (arrival_states.size() % 6 != 0)
        panic(fill("arrival_states 展平长度必须是 6 的倍数，得到 {}", {std::to_string(arrival_states.size())}));
    if (arrival_states.empty()) panic("arrival_states 不能为空");
    // An empty alpha grid gives 0 points. Neither driver then evaluates anything or ticks, so the
    // divisions by n_alpha are never reached.
    const std::optional<std::size_t> n_points = checked_mul(n_dep, alpha_grid.size());
    if (!n_points) panic("n_dep * n_alpha 溢出");
    return {n_dep, alpha_grid.size(), *n_points};
}

// Point k: departure k / n_alpha with alpha k mod n_alpha.
TransferPointResult evaluate_flat(std::size_t k, const GridShape& shape, std::span<const double> dep_states,
                                  std::span<const double> dep_times, std::span<const double> alpha_grid,
                                  std::span<const double> arrival_states, const TransferGridConfig& config) {
    const std::size_t i = k / shape.n_alpha, j = k % shape.n_alpha;
    State6 departure;
    // Departure row i starts at flat offset 6·i.
    std::copy_n(dep_states.begin() + static_cast<std::ptrdiff_t>(6 * i), 6, departure.begin());
    return evaluate_point(departure, dep_times[i], alpha_grid[j], arrival_states, config);
}

}  // namespace

std::vector<TransferPointResult> transfer_grid_search_serial(std::span<const double> dep_states,
                                                             std::span<const double> dep_times,
                                                             std::span<const double> alpha_grid,
                                                             std::span<const double> arrival_states,
                                                             const TransferGridConfig& config,
                                                             const ProgressSender& progress) {
    const GridShape shape = checked_shape(dep_states, dep_times, alpha_grid, arrival_states);
    std::vector<TransferPointResult> out;
    out.reserve(shape.n_points);
    for (std::size_t k = 0; k < shape.n_points; ++k) {
        out.push_back(evaluate_flat(k, shape, dep_states, dep_times, alpha_grid, arrival_states, config));
        // For example, with n_alpha = 3 the ticks follow k = 2, 5, 8 and so on.
        if (k % shape.n_alpha == shape.n_alpha - 1) progress.send(1);
    }
    return out;
}

std::vector<TransferPointResult> transfer_grid_search_parallel(std::span<const double> dep_states,
                                                               std::span<const double> dep_times,
                                                               std::span<const double> alpha_grid,
                                                               std::span<const double> arrival_states,
                                                               const TransferGridConfig& config,
                                                               const ProgressSender& progress) {
    const GridShape shape = checked_shape(dep_states, dep_times, alpha_grid, arrival_states);
    // One counter per departure: the worker that finishes its last point sends its tick.
    const auto done = std::make_unique<std::atomic<std::size_t>[]>(shape.n_dep);
    return map_indexed(shape.n_points, true, [&](std::size_t k) {
        TransferPointResult r = evaluate_flat(k, shape, dep_states, dep_times, alpha_grid, arrival_states, config);
        // fetch_add returns the previous count, so only the single increment that reaches n_alpha
        // sends the tick. That holds whatever order the workers finish in, though the ticks may
        // come out in a different departure order than in the serial driver.
        if (done[k / shape.n_alpha].fetch_add(1) + 1 == shape.n_alpha) progress.send(1);
        return r;
    });
}

}  // namespace orvik
