// Test-only second init symbol: exposes the frame's argument kinds, panics and failure mapping to
// the Python tests before any family exists. Built only with ORVIK_TEST_PROBE.
#ifdef ORVIK_TEST_PROBE

#include "core/forces/evaluate.hpp"
#include "core/periodic/planar_pal.hpp"
#include "core/periodic/triangular_families.hpp"
#include "core/spice/ephem_cache_lookup.hpp"
#include "python/force_parse.hpp"
#include "python/frame/args.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/failure.hpp"
#include "python/frame/guard.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/progress_drainer.hpp"
#include "core/support/format.hpp"
#include "core/support/parallel.hpp"
#include "python/frame/result_classes.hpp"
#include "python/periodic_convert.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <new>
#include <thread>

namespace orvik::py {

namespace {

// The out overloads turn whatever a kind extracted back into a new Python reference. A borrowed
// object gets a reference of its own and a Ref hands over the one it owns. A vector of Refs
// becomes a list, a string-to-float mapping becomes (key, value) pairs, and anything else goes
// through to_py.
PyObject* out(PyObject* borrowed) {
    Py_INCREF(borrowed);
    return borrowed;
}
PyObject* out(Ref object) { return object.release(); }
// PyList_SetItem steals each released reference, so the list ends up as the only owner of the
// items and nothing is decremented here.
PyObject* out(std::vector<Ref> items) {
    PyObject* list = made(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i) PyList_SetItem(list, static_cast<Py_ssize_t>(i), items[i].release());
    return list;
}
PyObject* out(const StrFloatDict::type& items) {
    // Copying into a vector of pairs sends the mapping through to_py as a sequence of (key, value)
    // tuples, in the mapping's iteration order.
    std::vector<std::tuple<std::string, double>> pairs(items.begin(), items.end());
    return to_py(pairs);
}
template <class T>
PyObject* out(const T& value) {
    return to_py(value);
}

// One Python entry per argument kind. K reads the single parameter named in the Signature text,
// and the extracted value is echoed back so each kind's accepted input and produced output can be
// compared. Because the text is a template parameter, each instantiation parses its own signature
// once into its own function-local static.
template <class K, const char* Signature>
PyObject* kind_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const orvik::py::Signature signature = parse_signature(Signature);
        auto [value] = extract<K>(signature, args, nargs, kwnames);
        return out(std::move(value));
    });
}

// Three signature texts are shared by the kind entries: a required value, a value with a default
// for the Defaulted kind, and a value that may be omitted or None for the Optional kinds.
constexpr char ONE[] = "kind(value)";
constexpr char DEFAULTED[] = "kind(value=500000)";
constexpr char OPTIONAL[] = "kind(value=None)";

PyObject* state6_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature signature = parse_signature("state6(value)");
        // The rows come in as a generic list of float lists, so deciding whether they form a state
        // is left to state6_from_vec.
        auto [rows] = extract<List<List<Float>>>(signature, args, nargs, kwnames);
        return to_py(state6_from_vec(rows));
    });
}

// Shared reader for the one-string panic probes. Its signature text is parsed on first use and
// kept in the static.
std::string message_of(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature signature = parse_signature("panic(message)");
    return std::get<0>(extract<Str>(signature, args, nargs, kwnames));
}

// Panics directly on the calling thread inside guarded, with no lock release or thread hop in
// between.
PyObject* panic_here(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&]() -> PyObject* {
        std::string message = message_of(args, nargs, kwnames);
        panic(message);
    });
}

// Same panic, but raised inside without_lock. The failure has to unwind out of the lock-released
// region before guarded can turn it into the panic exception.
PyObject* panic_released(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&]() -> PyObject* {
        std::string message = message_of(args, nargs, kwnames);
        without_lock([&] { panic(message); });
        return nullptr;
    });
}

// Panics on a fresh std::thread. The exception is caught there into an exception_ptr, the thread
// is joined, and the same exception is rethrown on the calling thread, still inside without_lock.
PyObject* panic_on_worker(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&]() -> PyObject* {
        std::string message = message_of(args, nargs, kwnames);
        without_lock([&] {
            // The worker only writes failure, and the caller reads it only after join, so the join
            // orders the two accesses.
            std::exception_ptr failure;
            std::thread worker([&] {
                try {
                    panic(message);
                } catch (...) {
                    failure = std::current_exception();
                }
            });
            // The thread must be joined before failure is read. A std::thread destroyed while
            // still joinable calls std::terminate.
            worker.join();
            if (failure) std::rethrow_exception(failure);
        });
        return nullptr;
    });
}

PyObject* propagation_failure(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&]() -> PyObject* {
        static const Signature signature = parse_signature("propagation_failure(context, detail)");
        auto [context, detail] = extract<Str, Str>(signature, args, nargs, kwnames);
        // raise_propagation_failure builds the exception from the context and detail strings, so
        // its type and text can be checked from Python.
        raise_propagation_failure(context, detail);
    });
}

// Calls f() the way the integrators call a right-hand side: an error that is the panic exception
// resumes as a panic; any other error is raised unchanged.
PyObject* call_callable(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&]() -> PyObject* {
        static const Signature signature = parse_signature("call_callable(f)");
        auto [f] = extract<Object>(signature, args, nargs, kwnames);
        // PyObject_CallObject with no argument tuple calls f(). A non-null result is already a new
        // reference and is returned as is.
        PyObject* result = PyObject_CallObject(f, nullptr);
        if (result) return result;
        // The pending error is fetched so resume_if_panic can inspect it. If control returns, it
        // is restored, and ErrorAlreadySet tells guarded that a Python error is already set.
        FetchedError error = fetch_error();
        resume_if_panic(error);
        error.restore();
        throw ErrorAlreadySet{};
    });
}

// A step result with the given fields, for the repr tests.
PyObject* make_step_result(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature signature = parse_signature("make_step_result(y_new, error, h_next)");
        auto [y_new, error, h_next] = extract<List<Float>, Float, Float>(signature, args, nargs, kwnames);
        // The three extracted values are passed in field order to build the step result object.
        return new_step_result({y_new, error, h_next});
    });
}

// Stores the strict ephemeris-cache flag and returns the value it replaced.
PyObject* swap_ephem_cache_strict(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature signature = parse_signature("swap_ephem_cache_strict(value)");
        auto [value] = extract<Bool>(signature, args, nargs, kwnames);
        // set_ephem_cache_strict hands back the previous flag. Calling again with the returned
        // value therefore restores the earlier setting.
        return to_py(spice::set_ephem_cache_strict(value));
    });
}

// One instance of each result class with fixed sample contents.
PyObject* make_results(PyObject*, PyObject*) noexcept {
    return guarded([] {
        const std::vector<std::vector<double>> history = {{1.0, 2.0}, {3.0, 4.0}};
        const State6 state = {1, 2, 3, 4, 5, 6};
        TransferPointResult point;
        point.status = "converged";
        point.departure_state = {1.0, 2.0};
        point.min_distance = 0.5;
        point.min_distance_idx = -3;
        point.intersection_found = true;
        point.intersection_idx = 7;
        point.collision_body = "MOON";
        PlanarPalRustResult pal;
        pal.states = {state};
        pal.newton_iterations = {3};
        pal.status = "converged";
        pal.steps = 1;
        pal.step_size = 0.25;
        MultipleShootingRustResult shooting;
        shooting.t_patch = {0.0, 1.0};
        shooting.state_patch = {state, state};
        shooting.iterations = 4;
        SegmentedShootingResult segmented;
        segmented.n_segments = 2;
        segmented.stage_residuals = {1e-3};
        // Nine objects, one per result constructor. Each new_ call yields a new reference that
        // PyList_SetItem below takes over.
        PyObject* items[] = {
            new_step_result({{1.0}, 0.0, 1.0}),
            new_cowell_result({{1.0, 2.0}, 1e-12, 0.5, history}),
            new_multistep_result({{3.0}, 2e-9, 0.1, history}),
            new_wsb_candidate({.sun_phase0 = 1.5, .departure_state = state, .total_dv = 3.25}),
            new_low_energy_patch_candidate({.i_a = 2, .i_b = 5, .state_a = state, .cost = 0.75}),
            new_transfer_point_result(point),
            new_planar_pal_result(pal),
            new_multiple_shooting_result(shooting),
            new_segmented_shooting_result(segmented),
        };
        // std::size(items) is 9 here. The list receives the references as they are, so no
        // decrements follow.
        PyObject* list = made(PyList_New(std::size(items)));
        for (std::size_t i = 0; i < std::size(items); ++i) PyList_SetItem(list, static_cast<Py_ssize_t>(i), items[i]);
        return list;
    });
}

// Sends `n_items` increments of 1 from the pool's workers through a drainer to `callback`;
// with `panic_after` the work fails once that many have been sent.
PyObject* drain(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature signature = parse_signature("drain(callback, n_items, parallel, panic_after=None)");
        auto [callback, n_items, parallel, panic_after] =
            extract<Optional<Object>, U64, Bool, Optional<U64>>(signature, args, nargs, kwnames);
        // The callback is only borrowed from the arguments, so it gets its own reference before
        // moving into the drainer. An absent or None callback leaves held empty.
        std::optional<Ref> held;
        if (callback) held = Ref::borrow(*callback);
        // The work runs with the lock released. The drainer lives only inside this lambda, so it
        // is destroyed before without_lock returns.
        std::vector<std::uint64_t> sent = without_lock([&] {
            ProgressDrainer drainer(std::move(held));
            // Each index sends one increment and returns 1, so sent holds n_items ones when
            // nothing panics. With n_items 10 and panic_after 3, indices 3 through 9 panic instead
            // of sending.
            return map_indexed(n_items, parallel, [&](std::size_t i) -> std::uint64_t {
                if (panic_after && i >= *panic_after) panic("work failed while progress was being reported");
                drainer.sender().send(1);
                return 1;
            });
        });
        return to_py(static_cast<std::uint64_t>(sent.size()));
    });
}

// One parsed term as (kind index, field, ...) in field order: optional fields as None, the tide
// mode as its number, the thrust frame as None, "VNB" or "LVLH".
PyObject* term_fields(const forces::CompiledForce& term) {
    using namespace forces;
    // The tuple helper puts the variant index first, so the first element tells which alternative
    // was parsed. A PointMass, for example, becomes (index, mu).
    auto tuple = [&](const auto&... fields) { return to_py(std::tuple(term.index(), fields...)); };
    return std::visit(
        [&](const auto& k) -> PyObject* {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, PointMass>) return tuple(k.mu);
            else if constexpr (std::is_same_v<K, GravityField>)
                return tuple(k.C, k.S, k.mu, k.radius, k.degree, k.order, k.input_frame, k.propagation_frame, k.body,
                             k.propagation_origin, static_cast<int>(k.tide_mode), k.k_love, k.k_plus);
            else if constexpr (std::is_same_v<K, ThirdBody> || std::is_same_v<K, IndirectTerm>)
                return tuple(k.body, k.mu);
            else if constexpr (std::is_same_v<K, SRP>) return tuple(k.area, k.mass, k.cr, k.shadow_bodies);
            else if constexpr (std::is_same_v<K, SRPVariableMass>) return tuple(k.area, k.cr, k.shadow_bodies);
            else if constexpr (std::is_same_v<K, EcomSrp>) return tuple(k.dyb, k.shadow_bodies);
            else if constexpr (std::is_same_v<K, Relativistic>)
                return tuple(k.body, k.source_body, k.gm, k.source_gm, k.schwarzschild, k.lense_thirring, k.de_sitter,
                             k.spin, k.radius, k.schwarzschild_scale);
            else if constexpr (std::is_same_v<K, LowThrust>) {
                // frame stays empty, and so appears as None in Python, for any direction frame
                // other than Vnb and Lvlh.
                std::optional<std::string> frame;
                if (k.direction_frame == ThrustFrame::Vnb) frame = "VNB";
                if (k.direction_frame == ThrustFrame::Lvlh) frame = "LVLH";
                return tuple(k.mass, k.thrust, k.t_start, k.t_end, k.direction, frame);
            } else return tuple(k.area, k.mass, k.cd, k.frame, k.f107, k.ap);
        },
        term);
}

PyObject* parse_forces(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature signature = parse_signature("parse_forces(forces)");
        auto [list] = extract<PyListArg>(signature, args, nargs, kwnames);
        forces::ForceList forces = parse_force_list(list.get());
        std::vector<Ref> terms;
        // Ref::steal takes over the new reference that term_fields returns, and out then moves
        // each one into the result list.
        for (const forces::CompiledForce& term : forces) terms.push_back(Ref::steal(term_fields(term)));
        return out(std::move(terms));
    });
}

// The summed acceleration and its 21-value Jacobian of a parsed force list at one state.
PyObject* evaluate_forces(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature signature = parse_signature("evaluate_forces(forces, t, state, observer)");
        auto [list, t, state, observer] = extract<PyListArg, Float, List<Float>, Str>(signature, args, nargs, kwnames);
        // Checked before copying into the fixed six-element State6, which std::copy would overrun
        // for a longer input.
        if (state.size() != 6) raise(PyExc_ValueError, "state must have 6 elements");
        // Unlike parse_forces, this parse also receives the observer, and the same observer is
        // passed to both evaluations.
        forces::ForceList forces = parse_bound_force_list(list.get(), observer);
        forces::State6 s;
        std::copy(state.begin(), state.end(), s.begin());
        // Two separate calls are made. The plain total acceleration becomes the first tuple
        // element, while the Jacobian call's own acceleration leads the flat list.
        auto a = forces::compute_total_acceleration(forces, t, s, observer);
        if (!a) raise(PyExc_RuntimeError, a.error());
        auto j = forces::total_acceleration_and_jacobian(forces, t, s, observer);
        if (!j) raise(PyExc_RuntimeError, j.error());
        // flat is the Jacobian call's acceleration followed by da_dr and then da_dv, each in its
        // stored order. That gives 3 + 9 + 9 = 21 values.
        std::vector<double> flat(j->a.begin(), j->a.end());
        flat.insert(flat.end(), j->da_dr.begin(), j->da_dr.end());
        flat.insert(flat.end(), j->da_dv.begin(), j->da_dv.end());
        return to_py(std::tuple(*a, flat));
    });
}

PyObject* parse_sens(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature signature = parse_signature("parse_sens_params(requests, n_forces)");
        auto [requests, n_forces] =
            extract<Optional<List<StrictTuple<U64, Str>>>, U64>(signature, args, nargs, kwnames);
        std::vector<std::tuple<std::uint64_t, std::string>> parsed;
        for (const forces::SensParam& p : parse_sens_params(requests, n_forces))
            parsed.emplace_back(p.force_index, std::string(forces::name(p.parameter)));
        return to_py(parsed);
    });
}

PyObject* quote(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature signature = parse_signature("quote_text(text)");
        auto [text] = extract<Str>(signature, args, nargs, kwnames);
        // Echoes quote_text's result for the given text.
        return to_py(quote_text(text));
    });
}

// Every block that malloc still gives, in ever smaller sizes down to 8 bytes (freed chunks are kept
// per size for reuse), until not even the smallest is left. Each block holds the address of the
// one before, so taking them allocates nothing else: the exhaustion is always reached here, not in
// some bookkeeping of our own. Destruction gives them all back.
class AllMemory {
public:
    AllMemory() {
        // The first loop takes blocks of 1 MiB, 512 KiB and so on down to 2 KiB, since 1024 is
        // excluded. The second loop then steps from 1024 down by 8 to 8, which is 128 more sizes,
        // so that small freed chunks are drained as well.
        for (std::size_t size = std::size_t(1) << 20; size > 1024; size /= 2) take(size);
        for (std::size_t size = 1024; size >= 8; size -= 8) take(size);
    }
    AllMemory(const AllMemory&) = delete;
    AllMemory& operator=(const AllMemory&) = delete;
    ~AllMemory() {
        // Walks the chain through the address stored in each block's first bytes, reading the next
        // link before the block is freed.
        while (head_) {
            void* next = *static_cast<void**>(head_);
            std::free(head_);
            head_ = next;
        }
    }
    std::size_t bytes() const { return bytes_; }

private:
    // malloc, not a non-throwing new: that one throws and catches inside.
    void take(std::size_t size) {
        // Takes blocks of one size until malloc returns null. Each block stores the previous head
        // in its first pointer-sized bytes, which is why 8 bytes is the smallest size taken.
        while (void* block = std::malloc(size)) {
            *static_cast<void**>(block) = head_;
            head_ = block;
            bytes_ += size;
        }
    }
    void* head_ = nullptr;
    std::size_t bytes_ = 0;
};

// Bytes that the last exhaust_memory (or panic_without_memory) took, over all the threads that
// took any.
std::atomic<std::size_t> exhausted{0};

// Takes all memory and then fails as a failed new does: that failure unwinds with nothing left to
// allocate. On a pool thread (an index of a parallel map that the calling thread does not run)
// when `on_workers`, else on the calling thread. The pool's threads are expected to have run a piece
// of a region before (prepare_pool_threads), while there was memory for their thread-local storage.
PyObject* exhaust_memory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&]() -> PyObject* {
        static const Signature signature = parse_signature("exhaust_memory(on_workers)");
        auto [on_workers] = extract<Bool>(signature, args, nargs, kwnames);
        // Reset before the run so exhausted_bytes reports only this call. The counter is atomic
        // because several pool threads may add to it at once.
        exhausted = 0;
        // exhaust never returns normally. It records what it holds and throws bad_alloc while held
        // still has all the memory. held is given back only as the exception unwinds out of the
        // lambda.
        auto exhaust = [](std::size_t) -> std::size_t {
            AllMemory held;
            exhausted += held.bytes();
            throw std::bad_alloc();
        };
        without_lock([&] {
            // exhaust(0) has the size_t return type, which matches the other path's return of
            // std::size_t(0).
            if (!on_workers) return exhaust(0);
            const std::thread::id caller = std::this_thread::get_id();
            std::atomic<bool> pool_thread_started{false};
            // 64 indices give the pool pieces to take. A piece on the calling thread spins until
            // some pool thread has started, so the caller cannot finish the whole range itself
            // before a pool thread runs exhaust.
            map_indexed(64, true, [&](std::size_t i) -> std::size_t {
                if (std::this_thread::get_id() != caller) {
                    pool_thread_started = true;
                    return exhaust(i);
                }
                while (!pool_thread_started) std::this_thread::yield();
                return 0;
            });
            return std::size_t(0);
        });
        // Every path that reaches exhaust throws out of without_lock, so getting here means no
        // exhaustion propagated.
        raise(PyExc_AssertionError, "memory was never exhausted");
    });
}

PyObject* exhausted_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature signature = parse_signature("exhausted_bytes()");
        // Extracting with no kinds still runs the argument matching, so any argument passed is
        // rejected.
        extract<>(signature, args, nargs, kwnames);
        return to_py(static_cast<std::uint64_t>(exhausted.load()));
    });
}

// Every thread of the current pool runs a piece of one region at the same time: each piece (one
// index, so that no thread can hold two) waits until all are held. A pool thread prepares itself
// for unwinding on its first piece, so its thread-local storage and its malloc arena exist
// afterwards. RuntimeError when not all of them arrive within `timeout` seconds.
PyObject* prepare_pool_threads(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature signature = parse_signature("prepare_pool_threads(timeout)");
        auto [timeout] = extract<Float>(signature, args, nargs, kwnames);
        // One piece per concurrency slot of the current arena. simple_partitioner splits the range
        // down to single indices.
        const std::size_t threads = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
        std::atomic<std::size_t> arrived{0};
        std::atomic<bool> all_at_once{true};
        without_lock([&] {
            tbb::parallel_for(
                std::size_t(0), threads,
                [&](std::size_t) {
                    prepare_thread_for_unwinding();
                    ++arrived;
                    while (arrived < threads && std::chrono::steady_clock::now() < until) std::this_thread::yield();
                    if (arrived < threads) all_at_once = false;
                },
                tbb::simple_partitioner());
        });
        if (!all_at_once)
            raise(PyExc_RuntimeError, fill("not all {} pool threads ran a piece at once within {} s",
                                           {std::to_string(threads), fmt_float(timeout)}));
        return to_py(static_cast<std::uint64_t>(threads));
    });
}

// Sets the panic exception while all memory is taken, as the guard does when a failure unwinds to
// it with nothing left; the memory is given back afterwards.
PyObject* panic_without_memory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&]() -> PyObject* {
        static const Signature signature = parse_signature("panic_without_memory(message)");
        auto [message] = extract<Str>(signature, args, nargs, kwnames);
        // The message is copied into a std::string before all memory is taken, since nothing can
        // be allocated afterwards.
        const std::string text(message);
        AllMemory held;
        exhausted = held.bytes();
        // set_panic runs while held still has every block. The memory comes back only when held is
        // destroyed, after the return value is computed.
        return set_panic(text.c_str());
    });
}

// A soft-failure family result with a member as the shared constructor builds it and one with
// every optional field set, converted as the family functions convert theirs.
PyObject* family_result_dict(PyObject*, PyObject*) noexcept {
    return guarded([] {
        // full starts from the shared constructor and then gets every optional field set, plus a
        // second state and time. The other member is built with std::nullopt as its last argument
        // and left as the constructor made it.
        FamilyMember full = new_family_member({1, 2, 3, 4, 5, 6}, 3.5, 1e-12, 0.25);
        full.amplitude_km = 1000.0;
        full.perilune_height_km = 1500.0;
        full.sampling_fraction = 0.5;
        full.newton_iterations = 4;
        full.tangent_system_rank = 5;
        full.tangent_system_condition = 10.0;
        full.augmented_system_rank = 6;
        full.augmented_system_condition = 20.0;
        full.step_size = 0.01;
        full.states.push_back({7, 8, 9, 10, 11, 12});
        full.times.push_back(1.75);
        std::vector<FamilyMember> members{new_family_member({0.8, 0, 0.1, 0, 0.2, 0}, 2.5, 3e-13, std::nullopt),
                                          std::move(full)};
        // Five members are requested but two are generated, and the status is diverged with a
        // cause and message. The dict therefore shows a soft failure whose counts differ.
        return family_result_to_dict(family_result_with_outcome("halo", "periodic", 5, std::move(members), "diverged",
                                                                "divergence_detected", "Halo 修正跳到长周期伪解"));
    });
}

PyObject* triangular_seed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature signature =
            parse_signature("triangular_linear_seed(mu, length_km, point, short_period, amplitude_km)");
        auto [mu, length_km, point, short_period, amplitude_km] =
            extract<Float, Float, U8, Bool, Float>(signature, args, nargs, kwnames);
        // Only mu and length_km come from the call. The third field is fixed at 1737.4, the next
        // two at 1e-12, and the last is empty.
        const FamilyGenerationContext context{mu, length_km, 1737.4, 1e-12, 1e-12, std::nullopt};
        auto seed = triangular_linear_seed(context, point, short_period, amplitude_km);
        // A failed seed becomes a ValueError carrying the error's message. A successful one is
        // returned as its pair.
        if (!seed) raise(PyExc_ValueError, seed.error().message);
        return to_py(std::tuple{seed->first, seed->second});
    });
}

// The planar continuation at its Python defaults with the memo of the last propagation on or off:
// (propagations, steps accepted).
PyObject* planar_pal_propagations(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature signature = parse_signature(
            "planar_pal_propagations(mu, seed_state, seed_period, n_orbits, step_size, initial_direction, memo)");
        auto [mu, seed_state, seed_period, n_orbits, step_size, direction, memo] =
            extract<Float, List<Float>, Float, U64, Float, Str, Bool>(signature, args, nargs, kwnames);
        if (seed_state.size() != 6) raise(PyExc_ValueError, "seed_state 必须含 6 个分量");
        State6 seed;
        std::copy(seed_state.begin(), seed_state.end(), seed.begin());
        // propagations is passed into the continuation and then returned as the first element of
        // the tuple.
        std::uint64_t propagations = 0;
        const PlanarPalOptions options{std::nullopt, 1e-9, 16, 1e-12, 1e-12};
        // The continuation runs with the lock released. Only the step count is read from its
        // result.
        auto result = without_lock([&] {
            return planar_full_period_pal(mu, seed, seed_period, n_orbits, step_size, direction, options, memo,
                                          propagations);
        });
        return to_py(std::tuple{propagations, result.steps});
    });
}

// Each table entry gives a fastcall function its Python name and the signature text shown to
// Python. The kind entries parse the same text into their own static signatures.
struct ProbeFunction {
    const char* name;
    const char* signature;
    FastEntry entry;
};

const ProbeFunction PROBE_FUNCTIONS[] = {
    {"kind_float", ONE, &kind_entry<Float, ONE>},
    {"kind_u64", ONE, &kind_entry<U64, ONE>},
    {"kind_u32", ONE, &kind_entry<U32, ONE>},
    {"kind_u8", ONE, &kind_entry<U8, ONE>},
    {"kind_i64", ONE, &kind_entry<I64, ONE>},
    {"kind_i32", ONE, &kind_entry<I32, ONE>},
    {"kind_bool", ONE, &kind_entry<Bool, ONE>},
    {"kind_str", ONE, &kind_entry<Str, ONE>},
    {"kind_object", ONE, &kind_entry<Object, ONE>},
    {"kind_pylist", ONE, &kind_entry<PyListArg, ONE>},
    {"kind_object_seq", ONE, &kind_entry<ObjectSeq, ONE>},
    {"kind_float_list", ONE, &kind_entry<List<Float>, ONE>},
    {"kind_u64_list", ONE, &kind_entry<List<U64>, ONE>},
    {"kind_i32_list", ONE, &kind_entry<List<I32>, ONE>},
    {"kind_bool_list", ONE, &kind_entry<List<Bool>, ONE>},
    {"kind_str_list", ONE, &kind_entry<List<Str>, ONE>},
    {"kind_float_rows", ONE, &kind_entry<List<List<Float>>, ONE>},
    {"kind_pair", ONE, &kind_entry<Tuple<Float, Float>, ONE>},
    {"kind_strict_pair", ONE, &kind_entry<StrictTuple<Float, Float>, ONE>},
    {"kind_str_tuple", ONE, &kind_entry<Tuple<Str, Str>, ONE>},
    {"kind_pair_list", ONE, &kind_entry<List<StrictTuple<Str, Float>>, ONE>},
    {"kind_dict", ONE, &kind_entry<StrFloatDict, ONE>},
    {"kind_opt_float", OPTIONAL, &kind_entry<Optional<Float>, OPTIONAL>},
    {"kind_opt_bool_list", OPTIONAL, &kind_entry<Optional<List<Bool>>, OPTIONAL>},
    {"kind_defaulted_u64", DEFAULTED, &kind_entry<Defaulted<U64>, DEFAULTED>},
    {"state6", "state6(value)", &state6_entry},
    {"panic_here", "panic_here(message)", &panic_here},
    {"panic_released", "panic_released(message)", &panic_released},
    {"panic_on_worker", "panic_on_worker(message)", &panic_on_worker},
    {"propagation_failure", "propagation_failure(context, detail)", &propagation_failure},
    {"call_callable", "call_callable(f)", &call_callable},
    {"make_step_result", "make_step_result(y_new, error, h_next)", &make_step_result},
    {"drain", "drain(callback, n_items, parallel, panic_after=None)", &drain},
    {"parse_forces", "parse_forces(forces)", &parse_forces},
    {"parse_sens_params", "parse_sens_params(requests, n_forces)", &parse_sens},
    {"evaluate_forces", "evaluate_forces(forces, t, state, observer)", &evaluate_forces},
    {"quote_text", "quote_text(text)", &quote},
    {"swap_ephem_cache_strict", "swap_ephem_cache_strict(value)", &swap_ephem_cache_strict},
    {"exhaust_memory", "exhaust_memory(on_workers)", &exhaust_memory},
    {"exhausted_bytes", "exhausted_bytes()", &exhausted_bytes},
    {"prepare_pool_threads", "prepare_pool_threads(timeout)", &prepare_pool_threads},
    {"panic_without_memory", "panic_without_memory(message)", &panic_without_memory},
    {"triangular_linear_seed", "triangular_linear_seed(mu, length_km, point, short_period, amplitude_km)",
     &triangular_seed},
    {"planar_pal_propagations",
     "planar_pal_propagations(mu, seed_state, seed_period, n_orbits, step_size, initial_direction, memo)",
     &planar_pal_propagations},
};

// A module with no per-module state and no method table. Every function is added one by one in the
// init function.
PyModuleDef probe_definition = {PyModuleDef_HEAD_INIT, "_integrators_probe", "", 0, nullptr, nullptr, nullptr,
                                nullptr, nullptr};

}  // namespace

}  // namespace orvik::py

// PyInit_ followed by the module name is the symbol the import system looks up for
// _integrators_probe.
PyMODINIT_FUNC PyInit__integrators_probe() {
    using namespace orvik::py;
    return guarded([]() -> PyObject* {
        Ref module = Ref::check(PyModule_Create2(&probe_definition, PYTHON_ABI_VERSION));
        for (const ProbeFunction& function : PROBE_FUNCTIONS)
            add_function(module.get(), function.name, function.signature,
                         reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function.entry)),
                         METH_FASTCALL | METH_KEYWORDS, "");
        // make_results and family_result_dict take no arguments. They are registered with
        // METH_NOARGS and the two-pointer signature that flag expects.
        add_function(module.get(), "make_results", "make_results()", reinterpret_cast<PyCFunction>(&make_results),
                     METH_NOARGS, "");
        add_function(module.get(), "family_result_dict", "family_result_dict()",
                     reinterpret_cast<PyCFunction>(&family_result_dict), METH_NOARGS, "");
        return module.release();
    });
}

#endif
