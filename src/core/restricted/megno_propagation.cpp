/*
 * Wraps the CR3BP and BCR4BP MEGNO loops so that their recorded outputs become the columns of a
 * MegnoTrajectory. Each entry builds the 14-component start state and hands the loop a recording
 * callback through record_megno. It then copies the loop's step counts into the result. A loop
 * failure is passed on with its message, and the partial trajectory is dropped.
 */
#include "core/restricted/megno_propagation.hpp"

#include "core/restricted/megno.hpp"
#include "core/restricted/restricted_loops.hpp"

namespace orvik {

// Gives each of the five columns room for n outputs, so append can grow them together without
// reallocating for up to n records.
void MegnoTrajectory::reserve(std::size_t n) {
    states.reserve(n);
    deltas.reserve(n);
    y.reserve(n);
    ybar.reserve(n);
    time.reserve(n);
}

void MegnoTrajectory::append(double t_out, double tau, std::span<const double, 14> s) {
    State6& state = states.emplace_back();
    State6& delta = deltas.emplace_back();
    // Components 0-5 go to states and 6-11 go to deltas. The accumulators in components 12 and 13
    // are stored only as Y and Ȳ.
    for (std::size_t l = 0; l < 6; ++l) {
        state[l] = s[l];
        delta[l] = s[6 + l];
    }
    // At τ = 0, as for an output matched at the start, Y and Ȳ are recorded as 0 instead of being
    // divided by zero.
    const MegnoValues v = megno_values(s[12], s[13], tau);
    y.push_back(v.y);
    ybar.push_back(v.ybar);
    time.push_back(t_out);
}

namespace {

// The MEGNO state at the start: the tangent starts as initial_delta or (1, 0, 0, 0, 0, 0).
MegnoState megno_start(const State6& initial_state, const std::optional<State6>& initial_delta) {
    MegnoState s0{};
    const State6 delta0 = initial_delta.value_or(State6{1.0, 0.0, 0.0, 0.0, 0.0, 0.0});
    for (std::size_t l = 0; l < 6; ++l) {
        s0[l] = initial_state[l];
        s0[6 + l] = delta0[l];
    }
    return s0;
}

// Runs loop(record) with a recording policy that fills a MegnoTrajectory.
template <class Loop>
Result<MegnoTrajectory> record_megno(double t0, std::size_t n_out, Loop&& loop) {
    MegnoTrajectory out;
    out.reserve(n_out);
    // The loop reports the output label `time` and the stage time t separately. τ = t − t0 is
    // negative for a backward run, and megno_values divides by it unchanged.
    auto record = [&](double time, double t, std::span<const double, 14> s) { out.append(time, t - t0, s); };
    auto counts = loop(RecordRef<14>(record));
    if (!counts) return fail(std::move(counts.error().message));
    out.n_steps = counts->n_steps;
    out.n_rejected = counts->n_rejected;
    return out;
}

}  // namespace

Result<MegnoTrajectory> propagate_cr3bp_megno(double mu, double t0, double t1, std::span<const double> t_eval,
                                              const State6& initial_state, const std::optional<State6>& initial_delta,
                                              double rtol, [[maybe_unused]] double atol,
                                              std::optional<double> max_step,
                                              std::optional<std::uint64_t> max_steps) {
    return record_megno(t0, t_eval.size(), [&](RecordRef<14> record) {
        return cr3bp_megno_loop(mu, megno_start(initial_state, initial_delta),
                                {t0, t1, t_eval, rtol, max_step, max_steps}, record);
    });
}

Result<MegnoTrajectory> propagate_bcr4bp_megno(const Bcr4bpParams& params, double t0, double t1,
                                               std::span<const double> t_eval, const State6& initial_state,
                                               const std::optional<State6>& initial_delta, double rtol,
                                               [[maybe_unused]] double atol, std::optional<double> max_step,
                                               std::optional<std::uint64_t> max_steps) {
    return record_megno(t0, t_eval.size(), [&](RecordRef<14> record) {
        return bcr4bp_megno_loop(params, megno_start(initial_state, initial_delta),
                                 {t0, t1, t_eval, rtol, max_step, max_steps}, record);
    });
}

}  // namespace orvik
