#include "core/restricted/megno_propagation.hpp"

#include "core/restricted/adaptive_t_eval_loop.hpp"
#include "core/restricted/megno.hpp"

namespace orvik {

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
    for (std::size_t l = 0; l < 6; ++l) {
        state[l] = s[l];
        delta[l] = s[6 + l];
    }
    const MegnoValues v = megno_values(s[12], s[13], tau);
    y.push_back(v.y);
    ybar.push_back(v.ybar);
    time.push_back(t_out);
}

namespace {

template <class Rhs>
Result<MegnoTrajectory> propagate_megno(Rhs&& rhs, double t0, double t1, std::span<const double> t_eval,
                                        const State6& initial_state, const std::optional<State6>& initial_delta,
                                        double rtol, std::optional<double> max_step,
                                        std::optional<std::uint64_t> max_steps) {
    MegnoState s0{};
    const State6 delta0 = initial_delta.value_or(State6{1.0, 0.0, 0.0, 0.0, 0.0, 0.0});
    for (std::size_t l = 0; l < 6; ++l) {
        s0[l] = initial_state[l];
        s0[6 + l] = delta0[l];
    }

    MegnoTrajectory out;
    out.reserve(t_eval.size());
    auto record = [&](double time, double t, std::span<const double, 14> s) { out.append(time, t - t0, s); };
    auto rescale = [](std::span<double, 14> s) { rescale_tangent(s.subspan<6, 6>()); };

    auto counts = adaptive_t_eval_loop<14>(rhs, s0, t0, t1, t_eval, rtol, max_step, max_steps, 6, record, rescale);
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
    auto rhs = [mu, t0](double t, std::span<const double, 14> s, std::span<double, 14> ds) {
        cr3bp_megno_rhs(mu, t, t0, s, ds);
    };
    return propagate_megno(rhs, t0, t1, t_eval, initial_state, initial_delta, rtol, max_step, max_steps);
}

Result<MegnoTrajectory> propagate_bcr4bp_megno(const Bcr4bpParams& params, double t0, double t1,
                                               std::span<const double> t_eval, const State6& initial_state,
                                               const std::optional<State6>& initial_delta, double rtol,
                                               [[maybe_unused]] double atol, std::optional<double> max_step,
                                               std::optional<std::uint64_t> max_steps) {
    auto rhs = [&params, t0](double t, std::span<const double, 14> s, std::span<double, 14> ds) {
        bcr4bp_megno_rhs(params, t, t0, s, ds);
    };
    return propagate_megno(rhs, t0, t1, t_eval, initial_state, initial_delta, rtol, max_step, max_steps);
}

}  // namespace orvik
