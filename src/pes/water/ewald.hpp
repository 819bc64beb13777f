// Ewald sum of point charges in an orthorhombic periodic box: the Coulomb energy, its gradient
// with respect to every charge position and its strain sum W (the virial is -W). Pairs inside
// a molecule (consecutive triples of sites) are excluded. Positions and box in bohr, charges in
// elementary charges, energy in hartree (Coulomb constant 1), gradient in hartree per bohr.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "atoms.hpp"
#include "pes/geometry/cell_grid.hpp"
#include "pes/water/water_kernels.hpp"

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

// The Ewald sum with its work arrays, kept between calls: an owner allocates only when the
// system grows. Positions and gradient of the n sites in the driver's storage order (site index
// fastest): site i at positions(i, 0..2); the charges are site_charges[i]. The sums add to
// energy, W and the gradient.
class EwaldSum {
public:
    // The whole sum: the splitting chosen from the box and the number of sites, then the real-
    // and reciprocal-space parts. The refusals of check_box and check_ewald_budget come first.
    void ewald_nc(const Vec3& box, ConstAtomArray site_positions, AtomArray site_gradient, double& energy,
                  Mat3& virial_sum, std::span<const double> site_charges);

    // rwald_basic: the real-space part, every pair of sites closer than r_c once (per-axis
    // minimum image) with the screened Coulomb erfc(alpha r)/r, minus the plain 1/r for the
    // pairs inside a molecule.
    void rwald_basic(const Vec3& box, ConstAtomArray site_positions, AtomArray site_gradient, double& energy,
                     Mat3& virial_sum, std::span<const double> site_charges, double real_cutoff, double alpha);

    // kwald_nc: the reciprocal-space part, the Gaussian-smeared charges summed over the wave
    // vectors below the cut-off, and the self energy.
    void kwald_nc(const Vec3& box, ConstAtomArray site_positions, AtomArray site_gradient, double& energy,
                  Mat3& virial_sum, std::span<const double> site_charges, double alpha, double k_cutoff_squared,
                  double kmax);

private:
    // Steps of the real-space part.
    ConstAtomArray fold_sites(const Vec3& box, ConstAtomArray site_positions);
    double sort_out_stretched_molecules(const Vec3& box, ConstAtomArray folded, double cutoff_squared);
    void bin_compact_molecules(const Vec3& box, ConstAtomArray folded, double bound);
    void store_in_bin_order(const Vec3& box, ConstAtomArray folded, ConstAtomArray site_positions,
                            std::span<const double> site_charges);
    void list_partner_runs(const Vec3& box, double bound);
    void add_real_space_gradient(AtomArray site_gradient) const;
    // Step of the reciprocal part.
    void fill_phase_tables(const Vec3& box, ConstAtomArray site_positions, std::span<const double> site_charges);

    // Real space: the sites folded into the box (storage order of the positions), the molecules
    // whose sites all lie within r_c of their first site (compact) and the others (loose), the
    // cell grid on the first sites of the compact ones with where each sits within its bin, the
    // molecule at each storage position of the kernel, and the scratch of the partner runs.
    std::vector<double> folded_;
    std::vector<std::int64_t> compact_, loose_, original_;
    CellGrid grid_;
    std::vector<Vec3> within_;
    std::vector<std::int64_t> bins_;
    std::vector<double> gaps_;
    RealSpaceWork real_;
    ReciprocalWork reciprocal_;
};
