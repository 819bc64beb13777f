// Water dipole and polarizability: fixed point charges on each molecule's M site and hydrogens,
// and the molecules' polarizabilities (polynomials in the internal coordinates, turned into the
// laboratory frame) minus the first-order dipole-induced-dipole correction, lattice-summed over
// the periodic cell by Ewald's method. In and out: bohr, e bohr, e, bohr^3 (the polynomial works
// in angstrom inside).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "atoms.hpp"
#include "pes/geometry/cell_grid.hpp"

// What one evaluation knows of the cell and of the molecules' laboratory-frame polarizabilities;
// the correction sums read it and never write it.
struct H2ODipoleWork {
    std::int32_t n_mol = 0;
    Mat3 cell{}, cell_inverse{};
    double cell_volume = 0;  // |(c1 x c2) . c3|, bohr^3
    Vec3 cell_lengths{};     // lengths of the lattice vectors (columns of cell), bohr
    // alpha_mol(m, p, q) at m + n_mol (p + 3 q): molecule index fastest, bohr^3.
    std::vector<double> alpha_mol;

    double alpha(std::int64_t m, int p, int q) const {
        return alpha_mol[static_cast<std::size_t>(m + n_mol * (p + 3 * q))];
    }
    double& alpha(std::int64_t m, int p, int q) { return alpha_mol[static_cast<std::size_t>(m + n_mol * (p + 3 * q))]; }
};

// Work arrays of the two correction sums, kept between evaluations so that a step allocates only
// when the system grows: the polarizabilities padded for the vector kernels, the cell list of
// the oxygens, the list of periodic images within the cut-off and the phase tables.
struct EwaldWork {
    std::vector<double> alpha;  // element (a, b) of molecule m at m + stride (a + 3 b)
    std::vector<double> fractional;
    CellGrid grid;
    std::vector<double> sorted;  // fractional coordinates and positions in cell-list order
    std::vector<std::int64_t> sorted_index;
    std::vector<std::array<std::int64_t, 2>> runs;
    std::vector<std::int64_t> stencil;
    std::vector<unsigned char> is_near;
    std::vector<Vec3> own_images;
    std::vector<std::int64_t> image_i, image_j;
    std::vector<double> image_r0, image_r1, image_r2;
    std::vector<double> partial;
    std::array<std::vector<double>, 3> phase_re, phase_im;
    std::vector<double> wave_n3, wave_weight, wave_v, wave_scratch;
    std::vector<std::int64_t> wave_offset;
};

// Why the cell cannot be summed over (non-finite numbers, zero volume, or an inverse that does not
// invert it); empty when it can.
std::string_view cell_fault(const Mat3& cell, const Mat3& cell_inverse);

// Work of one evaluation: the wave vectors the reciprocal-space loop visits and the lattice
// translations tried per pair of molecules in real space. Both grow with the square of a cell's
// aspect ratio (a slab 10 x 1e5 x 1e5 bohr needs 1.3e11 wave vectors), so an evaluation is
// refused beyond the budgets below. Boxes of liquid water with aspect ratios up to 20:1 and up to
// a hundred thousand molecules need at most 1.7e7 wave vectors (a slab 20 x 20 x 1; a column
// 20 x 1 x 1 under 1e6) and 27 translations (125 below 64 molecules); a cell that gives such a
// lattice through skewed vectors a few hundred translations.
struct EwaldCounts {
    double wave_vectors = 0;
    double images = 0;
};
// 2^25 wave vectors: twice what a slab 20 x 20 x 1 of 100000 molecules needs; at that count a step
// of a few molecules takes about a second.
inline constexpr double wave_vector_budget = 33554432;
// 2^12 translations per pair (up to 7 cells on either side along each axis): twenty times what a
// box of liquid water given through skewed lattice vectors needs.
inline constexpr double image_budget = 4096;
EwaldCounts ewald_counts(const Mat3& cell, const Mat3& cell_inverse, std::int64_t nat);

// The model, with its work arrays. atoms holds nat/3 whole molecules O, H1, H2 (atoms beyond the
// last whole molecule are ignored). dipole_derivative (nat x 3) receives d dipole_z / d atoms(i, c)
// when der_flag is non-zero, zeros otherwise. A cell that cell_fault rejects, or whose counts
// exceed the budgets, ends the program (status 2) before anything is sized from it.
class H2ODipole {
public:
    void compute(const Mat3& cell, const Mat3& cell_inverse, ConstAtomArray atoms, std::int32_t der_flag, Vec3& dipole,
                 AtomArray dipole_derivative, Mat3& polarizability);

private:
    H2ODipoleWork work_;
    EwaldWork ewald_;
    std::vector<double> sites_, oxygens_;
};

// One evaluation with work arrays of its own.
void h2o_dipole(const Mat3& cell, const Mat3& cell_inverse, ConstAtomArray atoms, std::int32_t der_flag, Vec3& dipole,
                AtomArray dipole_derivative, Mat3& polarizability);

// Polarizability of one molecule in its own frame (axis 1 across the bisector in the plane, axis 2
// along the bisector, axis 3 normal to the plane), from its raw O, H1, H2 positions; bohr^3.
Mat3 molecular_polarizability(const Vec3& o, const Vec3& h1, const Vec3& h2);

// Turns alpha from the molecular frame into the laboratory frame, in place; positions[a][b] is
// coordinate b of atom a (0 = O, 1 = H1, 2 = H2).
void rotate_alpha(Mat3& alpha, const Mat3& positions);

// The minimum image by rounding: d - cell n with n = cell_inverse d rounded to the nearest
// integers, halves away from zero. In a skewed cell another image can be shorter.
Vec3 nearest_neighbor_distance(const H2ODipoleWork& work, const Vec3& d);

// Sets pol_correction to the self term and the real-space sum of A_i T_ij A_j over every pair of
// molecules (and each molecule with its own periodic images) and every image closer than
// ewald_cutoff. oxygens: n_mol x 3, as received.
void short_range_ew(const H2ODipoleWork& work, ConstAtomArray oxygens, double ewald_alpha, double ewald_cutoff,
                    Mat3& pol_correction, EwaldWork& scratch);

// Adds the reciprocal-space sum and the surface term to pol_correction.
void long_range_ew(const H2ODipoleWork& work, ConstAtomArray oxygens, double ewald_alpha, Mat3& pol_correction,
                   EwaldWork& scratch);

// The same two sums as plain loops over every pair, translation and wave vector, with the
// library's erfc and exp: slow, for holding the fast ones to.
void short_range_ew_reference(const H2ODipoleWork& work, ConstAtomArray oxygens, double ewald_alpha,
                              double ewald_cutoff, Mat3& pol_correction);
void long_range_ew_reference(const H2ODipoleWork& work, ConstAtomArray oxygens, double ewald_alpha,
                             Mat3& pol_correction);

// Fills cell, cell_inverse, cell_volume and cell_lengths of a work record.
void set_cell(H2ODipoleWork& work, const Mat3& cell, const Mat3& cell_inverse);
