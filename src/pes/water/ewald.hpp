// Ewald sum of point charges in an orthorhombic periodic box: the Coulomb energy, its gradient
// with respect to every charge position and its strain sum W (the virial is -W). Pairs inside
// a molecule (consecutive triples of sites) are excluded. Positions and box in bohr, charges in
// elementary charges, energy in hartree (Coulomb constant 1), gradient in hartree per bohr.
//
// Site arrays hold 3n doubles, site i at [3i, 3i+2]; gradients are added to, never cleared.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "atoms.hpp"
#include "pes/geometry/cell_grid.hpp"

// Coordinate folded into [0, L). A coordinate already inside the box is kept exactly, so
// separations of points inside the box are exactly their plain differences.
inline double fold_into_box(double x, double length) {
    double folded = x - length * std::floor(x / length);
    if (folded >= length) folded -= length;  // rounding just below a multiple of L
    if (folded < 0.0) folded += length;
    return folded;
}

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

// The reciprocal sum visits the wave-vector indices (l, m, p) with 0 <= l < c_x and |m| < c_y,
// |p| < c_z, c_a the table columns along each axis, and keeps a phase table of c_a columns per
// site and axis. Both grow with the square of a box's aspect ratio (a slab 10 x 1e5 x 1e5 bohr
// would need about 1e11 wave vectors), so a step beyond either budget is refused before any work.
// The budgets sit far above what users run: 10,000 waters in a 20 x 20 x 1 slab need 5.3
// million wave vectors and 1.8e7 table entries, a 1,000-water cube 3,610 and 90,000.
inline constexpr double ewald_wave_vector_budget = 16777216.0;  // 2^24 wave vectors
inline constexpr double ewald_table_budget = 67108864.0;        // 2^26 phase-table entries (1 GiB)

struct EwaldSize {
    double columns[3] = {0, 0, 0};  // table columns per axis
    double wave_vectors = 0;        // c_x (2 c_y - 1) (2 c_z - 1)
    double table_entries = 0;       // n (c_x + c_y + c_z)
};
EwaldSize ewald_size(const Vec3& box, std::int64_t n_sites);

// Ends the program with a run-time error (status 2) naming the counts when a step of n_sites
// charges in this box would exceed the wave-vector or table budget. The box must have passed
// check_box.
void check_ewald_budget(const Vec3& box, std::int64_t n_sites);

// Work arrays of the sums, kept between calls: a model that owns one allocates only when the
// system grows. The sums fill what they read before reading it.
struct EwaldWorkspace {
    // Real space: sites in storage order (molecules binned by their first site), the cell grid,
    // the runs of later molecules to search and the candidate sites of one molecule.
    CellGrid grid;
    std::vector<Vec3> within;
    std::vector<double> folded, gaps;
    std::vector<std::int64_t> compact, loose, original, present, run_start, runs, bins;
    std::vector<double> x, y, z, q, raw_x, raw_y, raw_z, g, first_x, first_y, first_z, partners;
    std::vector<double> candidate_x, candidate_y, candidate_z, candidate_q, candidate_site;
    std::vector<double> candidate_g;
    std::vector<double> near_dx, near_dy, near_dz, near_r2, near_q, near_candidate;
    // Reciprocal space: the phase tables of the three axes, the per-site x-y products, the
    // weights of one row of wave vectors and the gradient.
    std::vector<double> table_re[3], table_im[3];
    std::vector<double> cc, cs, sc, ss, weights, kgx, kgy, kgz;
    std::vector<std::int64_t> row_columns;
};

// Sets energy and W to the whole Ewald sum and adds its gradient. The refusals of check_box and
// check_ewald_budget come first.
void ewald_nc(const Vec3& box, std::span<const double> site_positions, std::span<double> site_gradient, double& energy,
              Mat3& virial_sum, std::span<const double> site_charges, EwaldWorkspace& work);
void ewald_nc(const Vec3& box, std::span<const double> site_positions, std::span<double> site_gradient, double& energy,
              Mat3& virial_sum, std::span<const double> site_charges);

// rwald_basic: the real-space part, every pair of sites closer than r_c once (per-axis minimum
// image) with the screened Coulomb erfc(alpha r)/r, minus the plain 1/r for the pairs inside a
// molecule; adds to energy, W and gradient.
void rwald_basic(const Vec3& box, std::span<const double> site_positions, std::span<double> site_gradient,
                 double& energy, Mat3& virial_sum, std::span<const double> site_charges, double real_cutoff,
                 double alpha, EwaldWorkspace& work);
void rwald_basic(const Vec3& box, std::span<const double> site_positions, std::span<double> site_gradient,
                 double& energy, Mat3& virial_sum, std::span<const double> site_charges, double real_cutoff,
                 double alpha);

// kwald_nc: the reciprocal-space part, the Gaussian-smeared charges summed over the wave vectors
// below the cut-off, and the self energy; adds to energy, W and gradient.
void kwald_nc(const Vec3& box, std::span<const double> site_positions, std::span<double> site_gradient, double& energy,
              Mat3& virial_sum, std::span<const double> site_charges, double alpha, double k_cutoff_squared,
              double kmax, EwaldWorkspace& work);
void kwald_nc(const Vec3& box, std::span<const double> site_positions, std::span<double> site_gradient, double& energy,
              Mat3& virial_sum, std::span<const double> site_charges, double alpha, double k_cutoff_squared,
              double kmax);
