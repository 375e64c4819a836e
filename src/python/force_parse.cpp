/*
 * Turns Python force tuples into compiled force terms: a tag string selects a per-kind reader,
 * which takes the remaining tuple items in a fixed positional order through an Items cursor. Range
 * checks run after all of a term's items are read, so a short tuple fails with IndexError before
 * any value error. parse_force_list applies this to each list item in order, and
 * parse_bound_force_list then resolves ephemerides for an observer. parse_sens_params checks each
 * (index, name) request against the force count and maps "cr" or "cd" to a SensParam.
 */
#include "python/force_parse.hpp"

#include "core/forces/gravity_field.hpp"
#include "core/support/format.hpp"
#include "python/frame/args.hpp"

namespace orvik::py {

namespace {

using namespace orvik::forces;

// Reads a force tuple's items in order, the tag first; a missing one raises the interpreter's
// IndexError.
class Items {
public:
    // The tuple is only borrowed, not referenced, so it must outlive the Items that reads it.
    explicit Items(PyObject* tuple) : tuple_(tuple) {}

    // position_ advances on every call, so the order of take calls defines the tuple layout of
    // each force kind.
    Ref next() { return Ref::check(PySequence_GetItem(tuple_, position_++)); }

    template <class K>
    typename K::type take() {
        // The item stays held by a strong reference while K converts it.
        Ref item = next();
        return K::convert(item.get());
    }

    // The item converted by K; a conversion failure is replaced by a TypeError of our own.
    template <class K>
    typename K::type take_or(const char* message) {
        Ref item = next();
        try {
            return K::convert(item.get());
        } catch (const ErrorAlreadySet&) {
            // The converter's own error is cleared so that only the TypeError with this message
            // remains set.
            PyErr_Clear();
            raise(PyExc_TypeError, message);
        }
    }

private:
    PyObject* tuple_;
    Py_ssize_t position_ = 0;
};

std::vector<std::string> texts(Items& items) { return items.take<List<Str>>(); }

CompiledForce gravity(Items& items) {
    // The take order here is the gravity tuple's layout. Swapping two lines would silently feed
    // one Python item into another field.
    auto C = items.take<List<Float>>();
    auto S = items.take<List<Float>>();
    double mu = items.take<Float>(), radius = items.take<Float>();
    std::uint64_t degree = items.take<U64>(), order = items.take<U64>();
    std::string input_frame = items.take<Str>(), propagation_frame = items.take<Str>();
    std::string body = items.take<Str>(), propagation_origin = items.take<Str>();
    std::uint64_t tide_mode = items.take<U64>();
    auto k_love = items.take<List<Float>>();
    auto k_plus = items.take<Optional<List<Float>>>();
    // Only 0, 1 and 2 are valid here, and the value is cast straight to TideMode. The check runs
    // after all thirteen items are read.
    if (tide_mode > 2) raise(PyExc_ValueError, "tide_mode must be 0/1/2, got " + std::to_string(tide_mode));
    GravityField term{std::move(C), std::move(S), mu, radius, degree, order,
                      std::move(input_frame), std::move(propagation_frame), std::move(body),
                      std::move(propagation_origin), static_cast<TideMode>(tide_mode), std::move(k_love),
                      std::move(k_plus), {}};
    // The recursion data is prepared on the term before it is returned, so every parsed gravity
    // term leaves this function prepared.
    prepare_recursion(term);
    return term;
}

CompiledForce srp(Items& items) {
    double area = items.take<Float>(), mass = items.take<Float>(), cr = items.take<Float>();
    // The last item is a list of strings, read by texts after the three numbers.
    return SRP{area, mass, cr, texts(items)};
}

CompiledForce srp_variable_mass(Items& items) {
    double area = items.take<Float>(), cr = items.take<Float>();
    return SRPVariableMass{area, cr, texts(items)};
}

CompiledForce ecom_srp(Items& items) {
    auto dyb = items.take_or<List<Float>>("ecom_srp dyb must be a list of floats");
    // Checking the size first keeps the std::copy below to exactly nine values, for example nine
    // ECOM coefficients from a list of nine floats.
    if (dyb.size() != 9)
        raise(PyExc_ValueError, "ecom_srp dyb must have 9 elements, got " + std::to_string(dyb.size()));
    EcomSrp term{{}, {}};
    std::copy(dyb.begin(), dyb.end(), term.dyb.begin());
    term.shadow_bodies = texts(items);
    return term;
}

CompiledForce relativistic(Items& items) {
    std::string body = items.take<Str>();
    auto source_body = items.take<Optional<Str>>();
    double gm = items.take<Float>();
    auto source_gm = items.take<Optional<Float>>();
    bool schwarzschild = items.take<Bool>(), lense_thirring = items.take<Bool>(), de_sitter = items.take<Bool>();
    auto spin_list = items.take<Optional<List<Float>>>();
    auto radius = items.take<Optional<Float>>();
    double schwarzschild_scale = items.take<Float>();
    // A spin of another length than 3 counts as not given.
    std::optional<Vec3> spin;
    if (spin_list && spin_list->size() == 3) spin = Vec3{(*spin_list)[0], (*spin_list)[1], (*spin_list)[2]};
    return Relativistic{std::move(body), std::move(source_body), gm, source_gm, schwarzschild, lense_thirring,
                        de_sitter, spin, radius, schwarzschild_scale};
}

CompiledForce low_thrust(Items& items) {
    double mass = items.take<Float>(), thrust = items.take<Float>();
    auto t_start = items.take<Optional<Float>>();
    auto t_end = items.take<Optional<Float>>();
    auto direction = items.take<List<Float>>();
    auto frame = items.take<Optional<Str>>();
    if (mass <= 0.0) raise(PyExc_ValueError, "low_thrust mass must be positive");
    if (thrust < 0.0) raise(PyExc_ValueError, "low_thrust thrust must be non-negative");
    // A pulse needs both times or neither. Equal times are accepted, while t_start = 5 with t_end
    // = 3 raises.
    if (t_start.has_value() != t_end.has_value())
        raise(PyExc_ValueError, "low_thrust pulse requires both t_start and t_end");
    if (t_start && *t_start > *t_end)
        raise(PyExc_ValueError, "low_thrust t_end must be greater than or equal to t_start");
    if (direction.size() != 3) raise(PyExc_ValueError, "low_thrust direction must have 3 elements");
    ThrustFrame direction_frame = ThrustFrame::Inertial;
    // None means an inertial direction. Matching is exact and case-sensitive, so "vnb" raises.
    if (frame && *frame == "VNB") direction_frame = ThrustFrame::Vnb;
    else if (frame && *frame == "LVLH") direction_frame = ThrustFrame::Lvlh;
    else if (frame) raise(PyExc_ValueError, "low_thrust direction_frame must be None, 'VNB', or 'LVLH'");
    return LowThrust{mass, thrust, t_start, t_end, {direction[0], direction[1], direction[2]}, direction_frame};
}

CompiledForce drag(Items& items) {
    double area = items.take<Float>(), mass = items.take<Float>(), cd = items.take<Float>();
    std::string frame = items.take<Str>();
    double f107 = items.take<Float>(), ap = items.take<Float>();
    return Drag{area, mass, cd, std::move(frame), f107, ap};
}

}  // namespace

CompiledForce parse_force_tuple(PyObject* item) {
    // PyTuple_Check also accepts tuple subclasses.
    if (!PyTuple_Check(item)) raise(PyExc_TypeError, "force must be a tuple");
    Items items(item);
    // A non-string tag raises this TypeError instead of the converter's own message.
    const std::string tag = items.take_or<Str>("force tag must be a string");
    if (tag == "point_mass") return PointMass{items.take_or<Float>("point_mass mu must be float")};
    if (tag == "gravity") return gravity(items);
    // third_body and indirect share the layout (body, mu) and differ only in the term type built.
    if (tag == "third_body" || tag == "indirect") {
        std::string body = items.take<Str>();
        double mu = items.take<Float>();
        if (tag == "indirect") return IndirectTerm(std::move(body), mu);
        return ThirdBody(std::move(body), mu);
    }
    if (tag == "srp") return srp(items);
    if (tag == "srp_variable_mass") return srp_variable_mass(items);
    if (tag == "ecom_srp") return ecom_srp(items);
    if (tag == "relativistic") return relativistic(items);
    if (tag == "low_thrust") return low_thrust(items);
    if (tag == "drag") return drag(items);
    // raise does not return, so any tag not matched above ends here.
    raise(PyExc_ValueError, "unknown force tag " + quote_text(tag));
}

ForceList parse_force_list(PyObject* list) {
    ForceList forces;
    // The item index is unused. An exception partway through drops the forces parsed so far
    // together with the local list.
    for_each_item(list, [&](std::size_t, PyObject* item) { forces.push_back(parse_force_tuple(item)); });
    return forces;
}

ForceList parse_bound_force_list(PyObject* list, std::string_view observer) {
    ForceList forces = parse_force_list(list);
    // Binding runs only once the whole list has parsed, so a parse failure never leaves a partly
    // bound list.
    bind_ephemeris(forces, observer);
    return forces;
}

std::vector<SensParam> parse_sens_params(const SensRequests& requests, std::size_t n_forces) {
    std::vector<SensParam> out;
    // None yields an empty vector, and so does an empty list, through the loop.
    if (!requests) return out;
    for (const auto& [index, name] : *requests) {
        // Indices are zero-based, so with 3 forces, index 3 raises.
        if (index >= n_forces)
            raise(PyExc_ValueError, "sens_params force index " + std::to_string(index) + " out of range (" +
                                        std::to_string(n_forces) + " forces)");
        SensParameter parameter;
        if (name == "cr") parameter = SensParameter::Cr;
        else if (name == "cd") parameter = SensParameter::Cd;
        else raise(PyExc_ValueError, "unknown sensitivity parameter " + quote_text(name) + " (valid: \"cr\", \"cd\")");
        out.push_back({index, parameter});
    }
    return out;
}

}  // namespace orvik::py
