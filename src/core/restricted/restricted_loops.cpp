/*
 * Binds each restricted model's right-hand side to the adaptive t_eval loop and runs it through
 * one of two compilations of the same body, one for a baseline target and one for AVX2. Every
 * entry follows one path: a constexpr lambda body builds the rhs and calls run, and on<body> picks
 * the compilation from the Isa argument. The MEGNO entries also pass rescale as the on_accept
 * policy in place of KeepAcceptedState, which keeps the tangent vector representable.
 */
#include "core/restricted/restricted_loops.hpp"

#include "core/restricted/megno.hpp"

namespace orvik {

namespace {

// One body, two compilations: flatten inlines the whole loop (step, right-hand side, sums) into
// each entry, so that every instruction of a run is compiled for that entry's target.
template <auto body, class... Args>
[[gnu::flatten]] LoopResult on_baseline(Args... args) {
    return body(args...);
}

template <auto body, class... Args>
[[gnu::flatten, gnu::target("avx2")]] LoopResult on_avx2(Args... args) {
    // gnu::target lets AVX2 instructions appear in this copy only, and this copy is reached only
    // when isa is Avx2.
    return body(args...);
}

template <auto body, class... Args>
LoopResult on(Isa isa, Args... args) {
    // Args are deduced by value, so every argument, arrays and parameter structs included, is
    // copied into the wrapper before the body receives it.
    return isa == Isa::Avx2 ? on_avx2<body>(args...) : on_baseline<body>(args...);
}

// The step error is measured over the six state components only.
template <std::size_t N, class Rhs, class OnAccept = KeepAcceptedState>
LoopResult run(Rhs&& rhs, const std::array<double, N>& y0, const LoopRequest& r, RecordRef<N> record,
               OnAccept&& on_accept = {}) {
    // The 6 limits the error norm to components 0-5. The STM columns and the MEGNO tangent and
    // accumulators are carried along without steering the step size.
    return adaptive_t_eval_loop<N>(rhs, y0, r.t0, r.t1, r.t_eval, r.rtol, r.max_step, r.max_steps, 6, record,
                                   on_accept);
}

void rescale(std::span<double, 14> s) { rescale_tangent(s.subspan<6, 6>()); }

const Isa STARTUP_ISA = [] {
    // __builtin_cpu_init has to run before __builtin_cpu_supports when the check happens during
    // static initialisation. The result is fixed once per process.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? Isa::Avx2 : Isa::Baseline;
}();

}  // namespace

Isa loop_isa() { return STARTUP_ISA; }

LoopResult cr3bp_loop(double mu, const State6& y0, const LoopRequest& request, RecordRef<6> record, Isa isa) {
    constexpr auto body = [](double mu, const State6& y0, const LoopRequest& r, RecordRef<6> record) {
        // The CR3BP is autonomous, so the stage time is ignored.
        auto rhs = [mu](double, std::span<const double, 6> y, std::span<double, 6> dy) { cr3bp_rhs(mu, y, dy); };
        return run<6>(rhs, y0, r, record);
    };
    return on<body>(isa, mu, y0, request, record);
}

LoopResult bcr4bp_loop(const Bcr4bpParams& params, const State6& y0, const LoopRequest& request, RecordRef<6> record,
                       Isa isa) {
    constexpr auto body = [](Bcr4bpParams p, const State6& y0, const LoopRequest& r, RecordRef<6> record) {
        // The rhs holds a reference to the body's own copy p, which lives for the whole run.
        auto rhs = [&p](double t, std::span<const double, 6> y, std::span<double, 6> dy) { bcr4bp_rhs(p, t, y, dy); };
        return run<6>(rhs, y0, r, record);
    };
    return on<body>(isa, params, y0, request, record);
}

LoopResult cr3bp_stm_loop(double mu, const StmState& y0, const LoopRequest& request, RecordRef<42> record, Isa isa) {
    constexpr auto body = [](double mu, const StmState& y0, const LoopRequest& r, RecordRef<42> record) {
        auto rhs = [mu](double, std::span<const double, 42> y, std::span<double, 42> dy) { cr3bp_stm_rhs(mu, y, dy); };
        return run<42>(rhs, y0, r, record);
    };
    return on<body>(isa, mu, y0, request, record);
}

LoopResult bcr4bp_stm_loop(const Bcr4bpParams& params, const StmState& y0, const LoopRequest& request,
                           RecordRef<42> record, Isa isa) {
    constexpr auto body = [](Bcr4bpParams p, const StmState& y0, const LoopRequest& r, RecordRef<42> record) {
        auto rhs = [&p](double t, std::span<const double, 42> y, std::span<double, 42> dy) {
            bcr4bp_stm_rhs(p, t, y, dy);
        };
        return run<42>(rhs, y0, r, record);
    };
    return on<body>(isa, params, y0, request, record);
}

LoopResult cr3bp_megno_loop(double mu, const std::array<double, 14>& y0, const LoopRequest& request,
                            RecordRef<14> record, Isa isa) {
    constexpr auto body = [](double mu, const std::array<double, 14>& y0, const LoopRequest& r,
                             RecordRef<14> record) {
        const double t0 = r.t0;
        // t0 is captured so the rhs receives both the stage time and the run's start, which gives
        // τ = t − t0.
        auto rhs = [mu, t0](double t, std::span<const double, 14> s, std::span<double, 14> ds) {
            cr3bp_megno_rhs(mu, t, t0, s, ds);
        };
        return run<14>(rhs, y0, r, record, rescale);
    };
    return on<body>(isa, mu, y0, request, record);
}

LoopResult bcr4bp_megno_loop(const Bcr4bpParams& params, const std::array<double, 14>& y0, const LoopRequest& request,
                             RecordRef<14> record, Isa isa) {
    constexpr auto body = [](Bcr4bpParams p, const std::array<double, 14>& y0, const LoopRequest& r,
                             RecordRef<14> record) {
        const double t0 = r.t0;
        auto rhs = [&p, t0](double t, std::span<const double, 14> s, std::span<double, 14> ds) {
            bcr4bp_megno_rhs(p, t, t0, s, ds);
        };
        return run<14>(rhs, y0, r, record, rescale);
    };
    return on<body>(isa, params, y0, request, record);
}

}  // namespace orvik
