/*
 * Implements the term-map helpers, the reading of the flat boundary form, and the out-of-line
 * parts of SeriesAccumulator. parse_poly_terms checks the series length, the exact flat length and
 * then the rows before slicing any coefficients. The accumulator keeps keys, hashes and one pooled
 * array of series in insertion order. slots_ is a linear-probing table of entry index + 1. insert
 * appends an entry and grows the table once more than half the slots are used. write_entries sorts
 * the chosen indices by key and copies them into a FlatPoly.
 */
#include "core/normal_form/series_poly.hpp"

#include "core/support/format.hpp"
#include "core/support/panic.hpp"

#include <algorithm>

namespace orvik {

namespace {

// Digits come out least significant first and are reversed at the end. The do-while makes 0 print
// as "0".
std::string u128_text(unsigned __int128 value) {
    std::string digits;
    do {
        digits += static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    return {digits.rbegin(), digits.rend()};
}

}  // namespace

void add_into(TermMap& map, const PowerKey& key, std::span<const double> series) {
    // Only a new key gets the given series; an existing one is summed into.
    auto [it, inserted] = map.try_emplace(key);
    if (inserted) {
        it->second.assign(series.begin(), series.end());
        return;
    }
    CoefSeries& stored = it->second;
    const std::size_t n = std::min(stored.size(), series.size());
    for (std::size_t i = 0; i < n; ++i) stored[i] += series[i];
}

void add_term_by_order(PolyByOrder& poly, std::int64_t order, const PowerKey& key, std::span<const double> series) {
    add_into(poly[order], key, series);
}

bool is_all_zero(std::span<const double> series) {
    return std::all_of(series.begin(), series.end(), [](double v) { return v == 0.0; });
}

std::optional<std::int64_t> total_order(const PowerKey& key) {
    const __int128 sum = exact_order(key);
    if (sum < INT64_MIN || sum > INT64_MAX) return std::nullopt;
    return static_cast<std::int64_t>(sum);
}

Result<void> check_pow_rows(const PowRows& pows) {
    for (const auto& row : pows)
        if (row.size() != 6) return fail(fill("幂次向量必须 6 维，得到 {}", {std::to_string(row.size())}));
    return {};
}

PowerKey key_of(const std::vector<std::int64_t>& row) {
    PowerKey key;
    std::copy(row.begin(), row.end(), key.begin());
    return key;
}

Result<TermList> parse_poly_terms(const PowRows& pows, std::span<const double> coefs_flat, std::uint64_t series_len) {
    if (series_len == 0) return fail("series_len 必须 ≥ 1");
    // Exact: n·series_len·2 wraps in 64 bits, and a wrapped length would let term 0 be read out of bounds.
    const unsigned __int128 expected = static_cast<unsigned __int128>(pows.size()) * series_len * 2;
    if (expected != coefs_flat.size())
        return fail(fill("coefs_flat 长度应为 n*series_len*2={}，得到 {}",
                         {u128_text(expected), std::to_string(coefs_flat.size())}));
    if (auto rows = check_pow_rows(pows); !rows) return fail(rows.error());

    const std::size_t width = 2 * static_cast<std::size_t>(series_len);
    TermList terms;
    terms.reserve(pows.size());
    for (std::size_t i = 0; i < pows.size(); ++i) {
        // Term i occupies doubles [i·width, (i+1)·width). For series_len 3, width is 6 and term 2
        // spans 12..17.
        const auto samples = coefs_flat.subspan(i * width, width);
        terms.push_back({key_of(pows[i]), CoefSeries(samples.begin(), samples.end())});
    }
    return terms;
}

Result<void> check_series_len_backed(std::uint64_t series_len, std::size_t term_count) {
    // The cap applies only when no term backs the length.
    if (term_count == 0 && series_len > UNBACKED_SERIES_LEN_LIMIT)
        return fail(fill("series_len 过大（上限 1000000），得到 {}", {std::to_string(series_len)}));
    return {};
}

FlatPoly zero_poly(std::uint64_t series_len) {
    return FlatPoly{{PowerKey{}}, std::vector<double>(2 * static_cast<std::size_t>(series_len), 0.0), series_len};
}

std::span<double> SeriesAccumulator::insert(const PowerKey& key, std::uint64_t hash, std::size_t slot) {
    // Index + 1 must fit in 32 bits, with 0 reserved for an empty slot.
    ensure(keys_.size() < UINT32_MAX, "series accumulator: too many powers");
    // The slot records the new entry's index + 1 before the push, which is why keys_.size() + 1 is
    // used.
    slots_[slot] = static_cast<std::uint32_t>(keys_.size() + 1);
    keys_.push_back(key);
    hashes_.push_back(hash);
    pool_.resize(pool_.size() + width_, 0.0);
    const std::size_t i = keys_.size() - 1;
    // Growing past half occupancy keeps a free slot for every probe. The span is taken after grow,
    // which leaves pool_ untouched.
    if (2 * keys_.size() > slots_.size()) grow();
    return {pool_.data() + i * width_, width_};
}

void SeriesAccumulator::grow() {
    // Doubling the slots and lowering shift_ by one keeps slot_of inside the table. For example,
    // 64 slots use the top 6 bits (shift 58) and 128 slots use the top 7 (shift 57).
    slots_.assign(2 * slots_.size(), 0);
    --shift_;
    const std::size_t mask = slots_.size() - 1;
    // Entries are re-placed in index order by the same linear probing, from their stored hashes.
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        std::size_t slot = slot_of(hashes_[i]);
        while (slots_[slot] != 0) slot = (slot + 1) & mask;
        slots_[slot] = static_cast<std::uint32_t>(i + 1);
    }
}

void SeriesAccumulator::set(const PowerKey& key, std::span<const double> series) {
    std::span<double> stored = at(key);
    std::copy(series.begin(), series.end(), stored.begin());
}

FlatPoly SeriesAccumulator::write_entries(std::vector<std::size_t> entries) const {
    const std::uint64_t series_len = width_ / 2;
    if (entries.empty()) return zero_poly(series_len);
    // Keys in the accumulator are unique, so the order is fully determined.
    std::sort(entries.begin(), entries.end(), [&](std::size_t a, std::size_t b) { return keys_[a] < keys_[b]; });
    FlatPoly out;
    out.series_len = series_len;
    out.pows.reserve(entries.size());
    out.coefs_flat.reserve(entries.size() * width_);
    for (std::size_t i : entries) {
        out.pows.push_back(keys_[i]);
        const auto s = series(i);
        out.coefs_flat.insert(out.coefs_flat.end(), s.begin(), s.end());
    }
    return out;
}

}  // namespace orvik
