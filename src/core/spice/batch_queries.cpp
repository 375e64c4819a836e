/*
 * Runs one toolkit query per epoch and flattens the results: body states into one vector of six
 * entries per epoch, UTC texts into per-component calendar vectors. The UTC text is taken apart by
 * fixed character positions, five integer fields and a seconds field from position 17, each parsed
 * strictly with no whitespace allowed. Any failed query or unparsable text ends the whole batch
 * with an error, and whatever was gathered is dropped.
 */
#include "core/spice/batch_queries.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "core/spice/spice_ffi.hpp"
#include "core/support/format.hpp"

namespace orvik::spice {

namespace {

// Characters [begin, end) of the text as a signed 32-bit decimal: an optional sign, then ASCII digits.
std::optional<std::int32_t> integer_field(std::string_view text, std::size_t begin, std::size_t end) {
    // Only the end is checked against the text, because every fixed field has its begin below its
    // end; a text shorter than the field's end is refused.
    if (end > text.size()) return std::nullopt;
    std::string_view field = text.substr(begin, end - begin);
    bool negative = !field.empty() && field[0] == '-';
    if (!field.empty() && (field[0] == '+' || field[0] == '-')) field.remove_prefix(1);
    if (field.empty()) return std::nullopt;
    std::int64_t magnitude = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return std::nullopt;
        magnitude = magnitude * 10 + (c - '0');
        // Stopping as soon as the magnitude passes 2^31 keeps the int64 accumulator from
        // overflowing on long digit runs, yet still lets exactly 2^31 through so that
        // "-2147483648" parses.
        if (magnitude > std::int64_t{1} << 31) return std::nullopt;
    }
    std::int64_t value = negative ? -magnitude : magnitude;
    // A positive 2147483648 passed the magnitude check and is refused here.
    if (value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// Characters from 17 to the end as one complete decimal floating-point number.
std::optional<double> seconds_field(std::string_view text) {
    if (text.size() <= 17) return std::nullopt;
    std::string_view field = text.substr(17);
    // The plus sign is dropped by hand; a minus right after it is refused, so "+-1" does not parse
    // as −1.
    if (field[0] == '+') {  // from_chars takes no plus sign
        field.remove_prefix(1);
        if (field.empty() || field[0] == '-') return std::nullopt;
    }
    double value = 0.0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    // Characters left after the number make the field invalid, so "05.0x" is refused.
    if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return value;
}

bool append_components(std::string_view text, UtcComponents& out) {
    // Offsets for year, month, day, hour and minute in a "YYYY-MM-DDTHH:MM:SS" layout; the
    // separator characters between the fields are not checked.
    static constexpr std::size_t FIELDS[5][2] = {{0, 4}, {5, 7}, {8, 10}, {11, 13}, {14, 16}};
    std::vector<std::int32_t>* targets[5] = {&out.years, &out.months, &out.days, &out.hours, &out.minutes};
    for (int i = 0; i < 5; ++i) {
        auto value = integer_field(text, FIELDS[i][0], FIELDS[i][1]);
        // A failure can leave this epoch's earlier components already pushed, so the vectors can
        // differ in length; the caller then discards the whole record.
        if (!value) return false;
        targets[i]->push_back(*value);
    }
    auto seconds = seconds_field(text);
    if (!seconds) return false;
    out.seconds.push_back(*seconds);
    return true;
}

}  // namespace

Result<std::vector<double>> batch_body_states(std::string_view target, std::string_view observer,
                                              std::span<const double> ets) {
    std::vector<double> states;
    states.reserve(6 * ets.size());
    for (double et : ets) {
        spice_ffi::register_bodies_once();
        auto state = spice_ffi::spkezr(target, et, "J2000", "NONE", observer);
        if (!state) return fail(state.error().display());
        states.insert(states.end(), state->state.begin(), state->state.end());
    }
    return states;
}

Result<UtcComponents> batch_et_to_utc(std::span<const double> et) {
    spice_ffi::register_bodies_once();
    UtcComponents out;
    for (auto* v : {&out.years, &out.months, &out.days, &out.hours, &out.minutes}) v->reserve(et.size());
    out.seconds.reserve(et.size());
    for (double epoch : et) {
        auto text = spice_ffi::et2utc(epoch, 0);
        if (!text) return fail(text.error().display());
        if (!append_components(*text, out)) return fail("et2utc 输出格式异常: " + quote_text(*text));
    }
    return out;
}

}  // namespace orvik::spice
