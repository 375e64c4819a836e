#include "core/normal_form/homological.hpp"

#include "core/normal_form/complex_fft.hpp"
#include "core/normal_form/complexify.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace orvik {

namespace {

using Cplx = std::complex<double>;

// Written out: std::complex's operator* recovers NaNs into infinities.
Cplx mul(Cplx x, Cplx y) {
    return {x.real() * y.real() - x.imag() * y.imag(), x.real() * y.imag() + x.imag() * y.real()};
}

// NaNs sort last: a plain < is not an ordering once a NaN is among the values.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end(),
              [](double x, double y) { return !std::isnan(x) && (std::isnan(y) || x < y); });
    const std::size_t n = values.size(), mid = n / 2;
    return n % 2 == 1 ? values[mid] : 0.5 * (values[mid - 1] + values[mid]);
}

CoefSeries interleave(std::span<const Cplx> samples) {
    CoefSeries out(2 * samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        out[2 * i] = samples[i].real();
        out[2 * i + 1] = samples[i].imag();
    }
    return out;
}

// The middle N samples of the inverse transform of a padded spectrum.
CoefSeries middle(std::span<const Cplx> spectrum, std::size_t pad, std::size_t n) {
    const auto x = series_ifft(spectrum);
    return interleave(std::span(x).subspan(pad, n));
}

// Bins whose magnitude exceeds med + (mad/0.6745)·1e6 are scaled down to it, phase kept; empty
// when no bin was scaled.
std::vector<Cplx> clipped_spikes(const std::vector<Cplx>& spectrum) {
    std::vector<double> mag(spectrum.size()), dev(spectrum.size());
    for (std::size_t k = 0; k < spectrum.size(); ++k) mag[k] = std::hypot(spectrum[k].real(), spectrum[k].imag());
    const double med = median(mag);
    for (std::size_t k = 0; k < mag.size(); ++k) dev[k] = std::abs(mag[k] - med);
    const double mad = median(dev);
    if (mad == 0.0) return {};
    const double thr = med + (mad / 0.6745) * 1e6;
    std::vector<Cplx> out = spectrum;
    bool scaled = false;
    for (std::size_t k = 0; k < mag.size(); ++k) {
        if (!(mag[k] > thr)) continue;  // a NaN threshold or magnitude scales nothing
        const double f = thr / mag[k];
        out[k] = {out[k].real() * f, out[k].imag() * f};
        scaled = true;
    }
    if (!scaled) return {};
    return out;
}

// One side of a bracket: a term with its key's hash, the pairs j where it holds q_j (bit j of
// q_mask) or p_j (bit j of p_mask), and its samples.
struct Operand {
    PowerKey key;
    std::uint64_t hash;
    unsigned q_mask, p_mask;
    const double* series;
};

Operand operand(const PowerKey& key, const double* series) {
    Operand o{key, key_hash(key), 0, 0, series};
    for (int j = 0; j < 3; ++j) {
        o.q_mask |= (key[j] != 0 ? 1u : 0u) << j;
        o.p_mask |= (key[j + 3] != 0 ? 1u : 0u) << j;
    }
    return o;
}

// The terms whose series is not all-zero (those contribute nothing to a bracket).
template <class Terms>
std::vector<Operand> live_operands(const Terms& terms, std::size_t width) {
    std::vector<Operand> out;
    for (const auto& [key, series] : terms)
        if (!is_all_zero(std::span(series.data(), width))) out.push_back(operand(key, series.data()));
    return out;
}

// B = {T, W} term by term, divided by n; the placeholder when nothing survives. A target's hash is
// its factors' hashes added, less the two slots lowered (key_hash is linear).
void bracket_step(const std::vector<Operand>& t, const std::vector<Operand>& w, double n, std::size_t width,
                  SeriesAccumulator& out) {
    CoefSeries product(width);
    for (const Operand& a : t) {
        for (const Operand& b : w) {
            const unsigned pairs = (a.q_mask & b.p_mask) | (a.p_mask & b.q_mask);
            if (pairs == 0) continue;
            for (int j = 0; j < 3; ++j) {
                if (!(pairs >> j & 1u)) continue;
                const std::int64_t c = a.key[j] * b.key[j + 3] - a.key[j + 3] * b.key[j];
                if (c == 0) continue;
                PowerKey key;
                bool negative = false;
                for (int s = 0; s < 6; ++s) {
                    key[s] = a.key[s] + b.key[s] - (s == j || s == j + 3 ? 1 : 0);
                    negative = negative || key[s] < 0;
                }
                if (negative) continue;
                const double factor = static_cast<double>(c);
                bool zero = true;
                for (std::size_t i = 0; i < width; i += 2) {
                    const Cplx p = mul({a.series[i], a.series[i + 1]}, {b.series[i], b.series[i + 1]});
                    product[i] = factor * p.real();
                    product[i + 1] = factor * p.imag();
                    zero = zero && product[i] == 0.0 && product[i + 1] == 0.0;
                }
                if (zero) continue;
                const std::uint64_t hash =
                    a.hash + b.hash - KEY_HASH_WEIGHTS[j] - KEY_HASH_WEIGHTS[j + 3];
                const std::size_t before = out.size();
                std::span<double> stored = out.at(key, hash);
                if (out.size() != before) {
                    std::copy(product.begin(), product.end(), stored.begin());
                } else {
                    for (std::size_t i = 0; i < width; ++i) stored[i] += product[i];
                }
            }
        }
    }
    if (out.size() == 0) out.at(PowerKey{});
    for (std::size_t i = 0; i < out.size(); ++i)
        for (double& v : out.series(i)) v /= n;
}

// H ← exp(L_W) H up to max_order. Bucket s is walked from the top down so that each chain starts
// from bucket s as it stood before this update: a lower s adds only to higher buckets, and
// walking upwards would bracket those additions a second time.
void lie_update(PolyByOrder& h, const TermMap& w, std::int64_t order, std::int64_t max_order, std::size_t width) {
    const std::vector<Operand> live = live_operands(w, width);
    for (std::int64_t s = max_order - 1; s >= 2; --s) {
        const auto found = h.find(s);
        if (found == h.end() || found->second.empty()) continue;
        // Bucket s stays as it is during its chain: every target lies above s.
        std::vector<Operand> t = live_operands(found->second, width);
        SeriesAccumulator previous(width / 2);
        double n = 1.0;
        for (std::int64_t target = s + (order - 2); target <= max_order; target += order - 2) {
            SeriesAccumulator b(width / 2);
            bracket_step(t, live, n, width, b);
            TermMap& bucket = h[target];
            t.clear();
            for (std::size_t i = 0; i < b.size(); ++i) {
                add_into(bucket, b.key(i), b.series(i));
                if (!is_all_zero(b.series(i))) t.push_back(operand(b.key(i), b.series(i).data()));
            }
            previous = std::move(b);  // keeps the samples that t points to
            n += 1.0;
        }
    }
}

}  // namespace

bool hyperbolic_pair_balanced(const PowerKey& key) { return key[0] == key[3]; }

bool all_pairs_balanced(const PowerKey& key) { return key[0] == key[3] && key[1] == key[4] && key[2] == key[5]; }

bool key_not_listed(const PowerKey& key, const std::vector<PowerKey>& solved) {
    return !std::binary_search(solved.begin(), solved.end(), key);
}

std::vector<Cplx> mirror_pad_series(std::span<const Cplx> series, std::size_t pad) {
    const std::size_t l = series.size(), m = std::min(l, pad);
    std::vector<Cplx> out;
    out.reserve(l + 2 * m);
    for (std::size_t i = m; i-- > 0;) out.push_back(series[i]);
    out.insert(out.end(), series.begin(), series.end());
    for (std::size_t i = 0; i < m; ++i) out.push_back(series[l - 1 - i]);
    return out;
}

std::size_t mirror_pad_width(std::size_t n) {
    const double pad = std::ceil(static_cast<double>(n) * 0.2);
    return std::max<std::size_t>(static_cast<std::size_t>(pad), 1);
}

CoefSeries solve_homological(std::span<const double> g, double a, double b, std::span<const double> tlist,
                             bool spike_guard) {
    const std::size_t n = g.size() / 2;
    if (n < 2) return CoefSeries(g.size(), 0.0);
    const Cplx g0{g[0], g[1]};
    double gmax = 0.0, spread = 0.0;  // NaN samples never compare greater
    for (std::size_t i = 0; i < n; ++i) {
        const double mag = std::hypot(g[2 * i], g[2 * i + 1]);
        const double dev = std::hypot(g[2 * i] - g0.real(), g[2 * i + 1] - g0.imag());
        if (mag > gmax) gmax = mag;
        if (dev > spread) spread = dev;
    }
    if (spread <= 0.01 * std::max(gmax, 1.0)) {
        const Cplx p = mul(g0, {a, -b});
        const double den = a * a + b * b;
        CoefSeries w(g.size());
        for (std::size_t i = 0; i < n; ++i) {
            w[2 * i] = -(p.real() / den);
            w[2 * i + 1] = -(p.imag() / den);
        }
        return w;
    }

    std::vector<Cplx> samples(n);
    for (std::size_t i = 0; i < n; ++i) samples[i] = {g[2 * i], g[2 * i + 1]};
    const std::size_t pad = mirror_pad_width(n);
    const auto x = mirror_pad_series(samples, pad);
    const std::size_t m = x.size();
    std::vector<Cplx> spectrum = series_fft(x);
    const double r = 1.0 / ((tlist[1] - tlist[0]) * static_cast<double>(m));
    for (std::size_t k = 0; k < m; ++k) {
        const double f = k <= (m - 1) / 2 ? static_cast<double>(k) * r
                                          : -static_cast<double>(m - k) * r;
        double omega = 2.0 * std::numbers::pi * f;
        if (std::abs(omega) < 1e-12) omega = 1e-12;
        const double q = omega - b;
        const Cplx num = mul(spectrum[k], {-a, -q});
        const double den = a * a + q * q;
        spectrum[k] = {num.real() / den, num.imag() / den};
    }
    if (spike_guard) {
        const auto clipped = clipped_spikes(spectrum);
        if (!clipped.empty()) return middle(clipped, pad, n);
    }
    return middle(spectrum, pad, n);
}

PolyByOrder homological_step(PolyByOrder& h, std::int64_t max_order, std::span<const double> tlist, double lam,
                             double wp, double wv, const StepRules& rules) {
    const std::size_t width = 2 * tlist.size();
    PolyByOrder w_by_order;
    for (std::int64_t order = 3; order <= max_order; ++order) {
        const std::vector<std::pair<PowerKey, CoefSeries>> terms(h[order].begin(), h[order].end());
        TermMap generating;
        std::vector<PowerKey> solved;
        for (const auto& [key, series] : terms) {
            if (rules.keep_rule(key)) {
                generating[key] = CoefSeries(width, 0.0);
                continue;
            }
            const double a = static_cast<double>(key[3] - key[0]) * lam;
            const double b = static_cast<double>(key[4] - key[1]) * wp + static_cast<double>(key[5] - key[2]) * wv;
            generating[key] = solve_homological(series, a, b, tlist, rules.complex_coefficients);
            solved.push_back(key);
        }
        w_by_order[order] = generating;
        lie_update(h, generating, order, max_order, width);
        TermMap& bucket = h[order];
        std::sort(solved.begin(), solved.end());
        std::erase_if(bucket, [&](const auto& term) { return !rules.retain_rule(term.first, solved); });
        if (bucket.empty()) bucket.emplace(PowerKey{}, CoefSeries(width, 0.0));
    }
    for (auto it = h.begin(); it != h.end();) {
        if (it->second.empty()) {
            it = h.erase(it);
        } else {
            it->second = prune_negligible_terms(it->second);
            ++it;
        }
    }
    return w_by_order;
}

}  // namespace orvik
