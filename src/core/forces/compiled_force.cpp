/*
 * Binds the third-body and indirect terms of a force list to resolved (body, observer) ephemeris
 * pairs, and gives the sensitivity parameters their names.
 */
#include "core/forces/compiled_force.hpp"

namespace orvik::forces {

void bind_ephemeris(ForceList& forces, std::string_view observer) {
    for (CompiledForce& term : forces) {
        // Only ThirdBody and IndirectTerm hold a pair; emplace replaces any earlier binding, so
        // rebinding for another observer overwrites it.
        if (auto* third = std::get_if<ThirdBody>(&term))
            third->ephemeris.emplace(third->body, std::string(observer));
        else if (auto* indirect = std::get_if<IndirectTerm>(&term))
            indirect->ephemeris.emplace(indirect->body, std::string(observer));
    }
}

std::string_view name(SensParameter parameter) { return parameter == SensParameter::Cr ? "Cr" : "Cd"; }

}  // namespace orvik::forces
