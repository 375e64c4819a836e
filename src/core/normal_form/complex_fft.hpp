// Complex discrete Fourier transforms of any length: X_k = Σ_n x_n·e^(−2πi·k·n/M), unscaled
// forward, inverse times 1/M. Lengths whose prime factors are all small go straight to Eigen's
// FFT; the others (whose large prime factors Eigen handles in O(M·p)) through Bluestein's chirp
// convolution over transforms of such a length. No plan is kept between calls.
#pragma once

#include <complex>
#include <span>
#include <vector>

namespace orvik {

std::vector<std::complex<double>> series_fft(std::span<const std::complex<double>> x);
std::vector<std::complex<double>> series_ifft(std::span<const std::complex<double>> x);

}  // namespace orvik
