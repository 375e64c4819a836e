#include "core/normal_form/complex_fft.hpp"

#include <unsupported/Eigen/FFT>

#include <cmath>
#include <cstdint>
#include <numbers>

namespace orvik {

namespace {

using Cplx = std::complex<double>;
using Samples = std::vector<Cplx>;

// Eigen's radices 2, 3, 4 and 5 cost O(M·log M); a larger prime factor p costs O(M·p).
bool smooth(std::size_t m) {
    for (std::size_t p : {2, 3, 5})
        while (m % p == 0) m /= p;
    return m == 1;
}

Cplx mul(Cplx x, Cplx y) {
    return {x.real() * y.real() - x.imag() * y.imag(), x.real() * y.imag() + x.imag() * y.real()};
}

// e^(−iπ·n²/M), with n² reduced modulo 2M in integers so the angle stays exact for large n.
Samples chirp(std::size_t m) {
    Samples w(m);
    const unsigned __int128 period = 2 * static_cast<unsigned __int128>(m);
    for (std::size_t n = 0; n < m; ++n) {
        const auto r = static_cast<double>((static_cast<unsigned __int128>(n) * n) % period);
        const double angle = std::numbers::pi * r / static_cast<double>(m);
        w[n] = {std::cos(angle), -std::sin(angle)};
    }
    return w;
}

// The smallest length ≥ n made of Eigen's fast radices.
std::size_t smooth_length(std::size_t n) {
    while (!smooth(n)) ++n;
    return n;
}

// X_k = w_k·Σ_n (x_n·w_n)·conj(w_(k−n)), the convolution taken circularly at a length of small
// prime factors.
Samples bluestein_forward(std::span<const Cplx> x) {
    const std::size_t m = x.size();
    const std::size_t l = smooth_length(2 * m - 1);
    const Samples w = chirp(m);
    Samples a(l), b(l);
    for (std::size_t n = 0; n < m; ++n) a[n] = mul(x[n], w[n]);
    b[0] = std::conj(w[0]);
    for (std::size_t n = 1; n < m; ++n) b[n] = b[l - n] = std::conj(w[n]);
    Eigen::FFT<double> fft;
    Samples fa, fb, conv;
    fft.fwd(fa, a);
    fft.fwd(fb, b);
    for (std::size_t k = 0; k < l; ++k) fa[k] = mul(fa[k], fb[k]);
    fft.inv(conv, fa);
    Samples out(m);
    for (std::size_t k = 0; k < m; ++k) out[k] = mul(conv[k], w[k]);
    return out;
}

}  // namespace

std::vector<Cplx> series_fft(std::span<const Cplx> x) {
    if (x.size() <= 1) return {x.begin(), x.end()};
    if (!smooth(x.size())) return bluestein_forward(x);
    Eigen::FFT<double> fft;
    Samples out;
    fft.fwd(out, Samples(x.begin(), x.end()));
    return out;
}

std::vector<Cplx> series_ifft(std::span<const Cplx> x) {
    if (x.size() <= 1) return {x.begin(), x.end()};
    const double scale = 1.0 / static_cast<double>(x.size());
    if (!smooth(x.size())) {
        // The inverse is the conjugate of the forward transform of the conjugate.
        Samples c(x.size());
        for (std::size_t n = 0; n < x.size(); ++n) c[n] = std::conj(x[n]);
        Samples out = bluestein_forward(c);
        for (Cplx& v : out) v = {v.real() * scale, -v.imag() * scale};
        return out;
    }
    Eigen::FFT<double> fft;
    Samples out;
    fft.inv(out, Samples(x.begin(), x.end()));
    return out;
}

}  // namespace orvik
