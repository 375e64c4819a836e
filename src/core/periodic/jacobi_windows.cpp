/*
 * Splits one continued orbit family into Jacobi-constant windows. parse_jacobi_windows validates
 * the raw [min, max] pairs, and jacobi_trace_budget sizes a single trace large enough for all
 * windows. generate_family_windows generates that trace once and computes each member's Jacobi
 * constant from its first state. It then hands the same trace and constants to fill_jacobi_window
 * for every window. Windows may overlap, so one member can be copied into several results.
 */
#include "core/periodic/jacobi_windows.hpp"

#include <algorithm>
#include <cmath>

#include "core/periodic/outcome.hpp"
#include "core/support/format.hpp"

namespace orvik {

namespace {

// Lowest trace size for halo, nrho and axial families, however few windows or orbits are asked
// for.
constexpr std::uint64_t COLLINEAR_TRACE_FLOOR = 200;

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    // __builtin_mul_overflow reports wraparound. For example, 2^32 × 2^32 overflows and yields
    // UINT64_MAX instead of 0.
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

}  // namespace

Result<std::vector<JacobiWindow>> parse_jacobi_windows(const std::vector<std::vector<double>>& items) {
    std::vector<JacobiWindow> windows;
    windows.reserve(items.size());
    for (const auto& item : items) {
        // Only the first bad item is reported; later items are not examined.
        if (item.size() != 2) return fail("jacobi_windows 每项须为 [min, max]，当前长度 " + std::to_string(item.size()));
        const double min = item[0], max = item[1];
        // The negated comparison also rejects min == max. NaN is already caught by isfinite.
        if (!std::isfinite(min) || !std::isfinite(max) || !(min < max))
            return fail("jacobi_windows 每项须为有限数且 min < max，当前 [" + fmt_float(min) + ", " + fmt_float(max) +
                        "]");
        windows.push_back({min, max});
    }
    return windows;
}

Result<std::uint64_t> jacobi_trace_budget(const std::string& family_type, std::uint64_t window_count,
                                          std::uint64_t n_orbits) {
    // Example: 3 windows × 10 orbits = 30, so a halo trace gets max(30, 200) = 200 members, while
    // an spo trace gets exactly 30.
    const std::uint64_t budget = saturating_product(window_count, n_orbits);
    if (family_type == "halo" || family_type == "nrho" || family_type == "axial")
        return std::max(budget, COLLINEAR_TRACE_FLOOR);
    if (family_type == "spo" || family_type == "lpo" || family_type == "horseshoe") return budget;
    if (family_type == "lissajous") return fail("Lissajous 族是参数采样而非延拓 trace，不参与 Jacobi 能量窗口");
    return fail("未知 orbit family " + family_type);
}

std::vector<FamilyMember> members_in_window(std::span<const FamilyMember> members,
                                            std::span<const double> jacobi, const JacobiWindow& window,
                                            std::uint64_t n_orbits) {
    std::vector<FamilyMember> selected;
    // jacobi is indexed in step with members and must be at least as long. A NaN constant fails
    // both comparisons and is never selected. With n_orbits = 0 the loop does not run.
    for (std::size_t k = 0; k < members.size() && selected.size() < n_orbits; ++k)
        if (window.min <= jacobi[k] && jacobi[k] <= window.max) selected.push_back(members[k]);
    return selected;
}

FamilyResult fill_jacobi_window(const FamilyResult& trace, std::span<const double> jacobi,
                                const JacobiWindow& window, std::uint64_t n_orbits) {
    std::vector<FamilyMember> selected = members_in_window(trace.members, jacobi, window, n_orbits);
    // Only a non-empty trace that misses the window becomes infeasible. An empty trace falls
    // through and keeps the trace's own status with no members.
    if (selected.empty() && !trace.members.empty())
        return family_result_with_outcome(trace.family_type, trace.periodicity, n_orbits, {}, status::INFEASIBLE,
                                          cause::CONSTRAINT_VIOLATION,
                                          "Jacobi 窗口 [" + fmt_float(window.min) + ", " + fmt_float(window.max) +
                                              "] 内零成员命中：族能量包络未覆盖该区间");
    // A partly filled window, with fewer than n_orbits members, inherits the trace's status, cause
    // and message unchanged.
    return family_result_with_outcome(trace.family_type, trace.periodicity, n_orbits, std::move(selected),
                                      trace.status, trace.cause, trace.message);
}

Result<std::vector<FamilyResult>> generate_family_windows(const FamilyGenerationContext& context,
                                                          const FamilyRequest& request,
                                                          std::span<const JacobiWindow> windows,
                                                          std::uint64_t n_orbits) {
    auto trace = generate_family(context, request);
    if (!trace) return fail(std::move(trace.error()));
    std::vector<double> jacobi;
    jacobi.reserve(trace->members.size());
    // Computed once per member here so every window reuses the same values instead of recomputing
    // them.
    for (const FamilyMember& member : trace->members) jacobi.push_back(jacobi_constant(context.mu, member.states[0]));
    std::vector<FamilyResult> out;
    out.reserve(windows.size());
    for (const JacobiWindow& window : windows) out.push_back(fill_jacobi_window(*trace, jacobi, window, n_orbits));
    return out;
}

}  // namespace orvik
