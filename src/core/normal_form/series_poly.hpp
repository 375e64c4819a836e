// Polynomials in six canonical variables (q1, q2, q3, p1, p2, p3) whose coefficients are complex
// numbers or complex time series, and the flat form in which Python hands them over.
#pragma once

#include "core/support/result.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvik {

// Exponents of one monomial in the slot order q1, q2, q3, p1, p2, p3 (x, y, z, px, py, pz for the
// CR3BP Hamiltonian). std::array compares lexicographically on the signed values, q1 first.
using PowerKey = std::array<std::int64_t, 6>;

// A fixed hash (the iteration order of an accumulating map is the same in every run), linear in
// the exponents modulo 2^64: the hash of a sum of keys is the sum of their hashes, so a bracket
// finds its target's hash with two additions.
inline constexpr std::array<std::uint64_t, 6> KEY_HASH_WEIGHTS = {
    0x9e3779b97f4a7c15ULL, 0xbf58476d1ce4e5b9ULL, 0x94d049bb133111ebULL,
    0xd6e8feb86659fd93ULL, 0xa0761d6478bd642fULL, 0xe7037ed1a0b428dbULL,
};

inline std::uint64_t key_hash(const PowerKey& key) {
    std::uint64_t h = 0;
    for (int s = 0; s < 6; ++s) h += static_cast<std::uint64_t>(key[s]) * KEY_HASH_WEIGHTS[s];
    return h;
}

struct PowerKeyHash {
    std::size_t operator()(const PowerKey& key) const noexcept {
        const std::uint64_t h = key_hash(key);
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

// series_len complex samples stored as 2·series_len doubles, (re, im) interleaved.
using CoefSeries = std::vector<double>;

struct PolyTerm {
    PowerKey key;
    CoefSeries series;
};

// Terms in reading order; a power may occur more than once.
using TermList = std::vector<PolyTerm>;

// Each power once; iteration order carries no meaning.
using TermMap = std::unordered_map<PowerKey, CoefSeries, PowerKeyHash>;

// The order-bucketed polynomial of the centre-manifold reduction: total order → term map.
using PolyByOrder = std::map<std::int64_t, TermMap>;

inline constexpr const char* EXPONENT_OVERFLOW_MESSAGE = "幂次超出 64 位整数范围";

// Stores `series` unchanged under a new key; into an existing one it is added sample by sample
// over the shorter length (further stored samples stay, further given ones are dropped).
void add_into(TermMap& map, const PowerKey& key, std::span<const double> series);

// The same into the bucket of `order`, created when missing.
void add_term_by_order(PolyByOrder& poly, std::int64_t order, const PowerKey& key, std::span<const double> series);

// Every stored value compares equal to zero (−0 is zero, NaN is not).
bool is_all_zero(std::span<const double> series);

// sqrt(re·re + im·im) as written, not a scaled hypotenuse.
inline double plain_modulus(double re, double im) { return std::sqrt(re * re + im * im); }

// The sum of the six exponents, exact: it never wraps.
inline __int128 exact_order(const PowerKey& key) {
    __int128 sum = 0;
    for (std::int64_t e : key) sum += e;
    return sum;
}

// The total order; absent when it does not fit in 64 bits.
std::optional<std::int64_t> total_order(const PowerKey& key);

// Rows of exponents as Python hands them over, one row per term.
using PowRows = std::vector<std::vector<std::int64_t>>;

// The first row that does not hold 6 exponents is refused.
Result<void> check_pow_rows(const PowRows& pows);

// A row already checked to hold 6 exponents.
PowerKey key_of(const std::vector<std::int64_t>& row);

// Reads the boundary form (rows, interleaved coefficients): series_len ≥ 1, then the exact length
// of coefs_flat, then the rows.
Result<TermList> parse_poly_terms(const PowRows& pows, std::span<const double> coefs_flat, std::uint64_t series_len);

// A series length that no coefficient backs (no term in any input) is capped, so that the zero
// polynomial of a huge length is never allocated.
inline constexpr std::uint64_t UNBACKED_SERIES_LEN_LIMIT = 1'000'000;
Result<void> check_series_len_backed(std::uint64_t series_len, std::size_t term_count);

// A polynomial ready for Python: keys ascending, their series in the same order.
struct FlatPoly {
    std::vector<PowerKey> pows;
    std::vector<double> coefs_flat;
    std::uint64_t series_len = 1;
};

// One term [0, 0, 0, 0, 0, 0] with series_len complex zeros: what a tool returns instead of nothing.
FlatPoly zero_poly(std::uint64_t series_len);

// Accumulates series by power: an open-addressing index into one pool of doubles, each series
// contiguous.
class SeriesAccumulator {
public:
    explicit SeriesAccumulator(std::uint64_t series_len) : width_(2 * series_len), slots_(64, 0) {}

    // The stored series of `key` (whose key_hash is `hash`), created as zeros when new; valid
    // until the next call.
    std::span<double> at(const PowerKey& key, std::uint64_t hash) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t slot = slot_of(hash);; slot = (slot + 1) & mask) {
            if (slots_[slot] == 0) return insert(key, hash, slot);
            const std::size_t i = slots_[slot] - 1;
            if (hashes_[i] == hash && same_key(keys_[i], key)) return {pool_.data() + i * width_, width_};
        }
    }
    std::span<double> at(const PowerKey& key) { return at(key, key_hash(key)); }
    // Stores `series` under `key`, replacing what was there.
    void set(const PowerKey& key, std::span<const double> series);

    std::size_t size() const { return keys_.size(); }
    const PowerKey& key(std::size_t i) const { return keys_[i]; }
    std::span<const double> series(std::size_t i) const { return {pool_.data() + i * width_, width_}; }
    std::span<double> series(std::size_t i) { return {pool_.data() + i * width_, width_}; }

    // The entries for which keep(series) holds, in ascending key order; the zero polynomial when none.
    template <class Keep>
    FlatPoly write_sorted(Keep&& keep) const;
    FlatPoly write_sorted() const {
        return write_sorted([](std::span<const double>) { return true; });
    }

private:
    FlatPoly write_entries(std::vector<std::size_t> entries) const;

    // Slot by slot: std::array's == goes through a library memcmp, too slow for the bracket's hot loop.
    static bool same_key(const PowerKey& a, const PowerKey& b) {
        for (int s = 0; s < 6; ++s)
            if (a[s] != b[s]) return false;
        return true;
    }
    std::span<double> insert(const PowerKey& key, std::uint64_t hash, std::size_t slot);
    std::size_t slot_of(std::uint64_t hash) const {
        return static_cast<std::size_t>((hash * 0x9e3779b97f4a7c15ULL) >> shift_);
    }
    void grow();

    std::size_t width_;
    std::vector<std::uint32_t> slots_;  // entry index + 1; 0 is empty
    int shift_ = 58;                    // 64 − log2(slots)
    std::vector<PowerKey> keys_;
    std::vector<std::uint64_t> hashes_;
    std::vector<double> pool_;
};

template <class Keep>
FlatPoly SeriesAccumulator::write_sorted(Keep&& keep) const {
    std::vector<std::size_t> entries;
    for (std::size_t i = 0; i < keys_.size(); ++i)
        if (keep(series(i))) entries.push_back(i);
    return write_entries(std::move(entries));
}

}  // namespace orvik
