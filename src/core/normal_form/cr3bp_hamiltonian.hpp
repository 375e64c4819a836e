// The CR3BP Hamiltonian about a collinear libration point, expanded in Legendre polynomials and
// truncated at a given degree.
#pragma once

#include "core/normal_form/series_poly.hpp"

namespace orvik {

// Degree 256 already gives 723,908 terms; the expansion's size grows with the cube of the degree.
inline constexpr std::int64_t CR3BP_EXPANSION_DEGREE_LIMIT = 256;

struct Cr3bpHamiltonian {
    std::vector<PowerKey> pows;  // slots x, y, z, px, py, pz; ascending
    std::vector<double> coefs;
};

// H = ½(px² + py² + pz²) + y·px − x·py − Σ_{n=2}^{max_degree} c_n·ρⁿ·P_n(x/ρ),
// c_n = (−1)ⁿ/γ³·[μ + (1 − μ)·ρ_eⁿ⁺¹]; terms of modulus ≤ 1e-15 (and NaN) are left out.
Result<Cr3bpHamiltonian> build_cr3bp_hamiltonian(double mu, double gamma, double rho_e_ratio, std::int64_t max_degree);

}  // namespace orvik
