// Ewald sum of point charges in an orthorhombic periodic box: the Coulomb energy, its gradient
// with respect to every charge position and its strain sum W (the virial is -W). Pairs inside
// a molecule (consecutive triples of sites) are excluded. Positions and box in bohr, charges in
// elementary charges, energy in hartree (Coulomb constant 1), gradient in hartree per bohr.
//
// Site arrays hold 3n doubles, site i at [3i, 3i+2]; gradients are added to, never cleared.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "atoms.hpp"

// Splitting of the sum, chosen from the box and the number of sites.
struct EwaldParameters {
    double real_cutoff = 0;       // r_c: real-space pairs closer than this are summed
    double alpha = 0;             // splitting parameter, pi / r_c
    double k_cutoff_squared = 0;  // wave vectors with k^2 below this are summed
    double kmax = 0;              // largest wave-vector index on any axis (an integer value)
};

EwaldParameters ewald_parameters(const Vec3& box, std::int64_t n_sites);

// Ends the program with a run-time error (status 2) unless all three box lengths are positive
// and finite: the sums are sized and scaled by them.
void check_box(const Vec3& box, std::string_view model);

// Sets energy and W to the whole Ewald sum and adds its gradient.
void ewald_nc(const Vec3& box, std::span<const double> site_positions, std::span<double> site_gradient, double& energy,
              Mat3& virial_sum, std::span<const double> site_charges);

// Real-space pairs within r_c (each pair once, per-axis minimum image); adds to energy, W and gradient.
void rwald_basic(const Vec3& box, std::span<const double> site_positions, std::span<double> site_gradient,
                 double& energy, Mat3& virial_sum, std::span<const double> site_charges, double real_cutoff,
                 double alpha);

// Reciprocal-space sum over the wave vectors below the cut-off, and the self energy; adds to
// energy, W and gradient.
void kwald_nc(const Vec3& box, std::span<const double> site_positions, std::span<double> site_gradient, double& energy,
              Mat3& virial_sum, std::span<const double> site_charges, double alpha, double k_cutoff_squared,
              double kmax);
