// The propagation loops of the restricted problems (the 6-state, 42-component STM and
// 14-component MEGNO runs of the CR3BP and the BCR4BP), each compiled as one function with the
// step and the right-hand side inlined into it, twice: for the baseline x86-64 and for AVX2, whose
// wider vectors carry the stage and weight sums. Neither form contracts a product into an FMA or
// reorders a sum, so both give the same bits; the AVX2 form is chosen once, at start-up, on
// processors that have it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/restricted/adaptive_t_eval_loop.hpp"
#include "core/restricted/bcr4bp.hpp"
#include "core/restricted/variational_state.hpp"

namespace orvik {

// A recording policy record(time, t, y) seen through one indirect call per output, so that the
// loops are compiled once per instruction set rather than once per policy.
template <std::size_t N>
class RecordRef {
public:
    template <class Record>
    RecordRef(Record& record)  // NOLINT: implicit, like a span
        : target_(&record), call_([](void* target, double time, double t, std::span<const double, N> y) {
              (*static_cast<Record*>(target))(time, t, y);
          }) {}
    void operator()(double time, double t, std::span<const double, N> y) const { call_(target_, time, t, y); }

private:
    void* target_;
    void (*call_)(void*, double, double, std::span<const double, N>);
};

enum class Isa : std::uint8_t { Baseline, Avx2 };

// The instruction set the loops run with: AVX2 where the processor has it.
Isa loop_isa();

// Time span, output times and step control of one run (see adaptive_t_eval_loop).
struct LoopRequest {
    double t0, t1;
    std::span<const double> t_eval;
    double rtol;
    std::optional<double> max_step;
    std::optional<std::uint64_t> max_steps;
};

using LoopResult = Result<LoopCounts, PropagationLoopError>;

LoopResult cr3bp_loop(double mu, const State6& y0, const LoopRequest& request, RecordRef<6> record,
                      Isa isa = loop_isa());
LoopResult bcr4bp_loop(const Bcr4bpParams& params, const State6& y0, const LoopRequest& request, RecordRef<6> record,
                       Isa isa = loop_isa());

// Φ starts from whatever y0 holds in components 6-41; only the state enters the step error.
LoopResult cr3bp_stm_loop(double mu, const StmState& y0, const LoopRequest& request, RecordRef<42> record,
                          Isa isa = loop_isa());
LoopResult bcr4bp_stm_loop(const Bcr4bpParams& params, const StmState& y0, const LoopRequest& request,
                           RecordRef<42> record, Isa isa = loop_isa());

// The MEGNO state (see megno.hpp), τ measured from request.t0, the tangent rescaled after each
// accepted step.
LoopResult cr3bp_megno_loop(double mu, const std::array<double, 14>& y0, const LoopRequest& request,
                            RecordRef<14> record, Isa isa = loop_isa());
LoopResult bcr4bp_megno_loop(const Bcr4bpParams& params, const std::array<double, 14>& y0, const LoopRequest& request,
                             RecordRef<14> record, Isa isa = loop_isa());

}  // namespace orvik
