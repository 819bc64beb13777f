// Water dipole and polarizability: fixed point charges on each molecule's M site and hydrogens,
// and the molecules' polarizabilities (polynomials in the internal coordinates, turned into the
// laboratory frame) minus the first-order dipole-induced-dipole correction, lattice-summed over
// the periodic cell by Ewald's method. In and out: bohr, e bohr, e, bohr^3 (the polynomial works
// in angstrom inside).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "atoms.hpp"
#include "pes/geometry/cell_grid.hpp"
#include "pes/model.hpp"
#include "pes/water/h2o_dip_pol_kernels.hpp"

// The laboratory-frame polarizabilities of the molecules, bohr^3: element (p, q) of molecule m,
// molecule index fastest, padded with zero molecules (at least one) to a whole number of the
// kernels' partial sums, as the vector kernels read them.
class MolecularAlphas {
public:
    // Room for n_mol molecules; the padding molecules are zero, the others the caller's to set.
    void resize(std::int64_t n_mol);

    std::int64_t size() const { return n_mol_; }
    double operator()(std::int64_t m, int p, int q) const { return values_[slot(m, p, q)]; }
    double& operator()(std::int64_t m, int p, int q) { return values_[slot(m, p, q)]; }
    Mat3 of(std::int64_t m) const;
    void set(std::int64_t m, const Mat3& alpha);
    dippol::PaddedAlpha padded() const { return {values_.data(), static_cast<std::size_t>(stride_)}; }

private:
    std::size_t slot(std::int64_t m, int p, int q) const { return static_cast<std::size_t>(m + stride_ * (p + 3 * q)); }

    std::int64_t n_mol_ = 0, stride_ = 0;
    std::vector<double> values_;
};

// What one evaluation knows of the cell and of the molecules, and the parameters of its Ewald
// sums; the correction sums read it and never write it.
struct H2ODipoleWork {
    std::int32_t n_mol = 0;
    Mat3 cell{}, cell_inverse{};
    double cell_volume = 0;  // |(c1 x c2) . c3|, bohr^3
    Vec3 cell_lengths{};     // lengths of the lattice vectors (columns of cell), bohr
    MolecularAlphas alpha_mol;
    std::vector<double> oxygen_store;  // n_mol x 3: the oxygens as received, molecule index fastest
    double ewald_cutoff = 0;           // real-space cut-off, bohr
    double ewald_alpha = 0;            // splitting parameter, 1/bohr

    // Fills cell, cell_inverse, cell_volume and cell_lengths.
    void set_cell(const Mat3& cell, const Mat3& cell_inverse);
    // Sizes the polarizabilities and oxygens for n molecules.
    void size(std::int32_t n);
    AtomArray oxygens() { return {oxygen_store.data(), n_mol}; }
    ConstAtomArray oxygens() const { return {oxygen_store.data(), n_mol}; }
};

// exp(i m psi) of every molecule for the multiples m = -n_max..n_max of one axis, real and
// imaginary parts apart, `stride` molecules to a multiple (the padding molecules take phase 1).
struct PhaseTable {
    std::vector<double> re, im;
    std::int64_t stride = 0;
    int n_max = 0;

    // Fills the table for the molecules' angles psi (at most `molecules_stride` of them). Only
    // exp(i psi) comes from the library's cosine and sine; exp(i m psi) is the product of the
    // entries of floor(m / 2) and m - floor(m / 2), so that rounding errors grow with the
    // logarithm of m, and exp(-i m psi) is the conjugate.
    void fill(std::span<const double> psi, std::int64_t molecules_stride, int multiples_max);

    std::size_t slot(std::int64_t i, int m) const { return static_cast<std::size_t>(i + stride * (m + n_max)); }
    dippol::Phases multiple(int m) const { return {re.data() + slot(0, m), im.data() + slot(0, m)}; }
};

// Work arrays of the two correction sums, kept between evaluations so that a step allocates only
// when the system grows: the cell list of the oxygens, the list of periodic images within the
// cut-off and the phase tables.
struct EwaldWork {
    std::vector<double> fractional;  // n_mol x 3, molecule index fastest
    CellGrid grid;
    // Fractional coordinates, positions and polarizabilities in cell-list order, the first two
    // padded for the kernel.
    std::vector<double> sorted_fractional, sorted_positions;
    std::vector<Mat3> sorted_alpha;
    std::vector<dippol::Run> runs;
    std::vector<std::int64_t> stencil;
    std::vector<unsigned char> is_near;
    std::vector<Vec3> own_images;
    std::vector<std::int64_t> partner_place;
    std::array<std::vector<double>, 3> partner_r;
    std::array<std::vector<double>, 9> partner_alpha;
    dippol::PartialSums<9> partner_sums{};
    std::vector<double> phase_angles;  // n_mol: 2 pi times a fractional coordinate
    std::array<PhaseTable, 3> phases;
    std::vector<double> row_k2;  // 2 k_max + 1: the squared lengths of one row's wave vectors
    std::vector<double> wave_n3, wave_weight;
    std::vector<dippol::Phases> wave_third;
    std::vector<dippol::PartialSums<6>> wave_v;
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

// The model, with its work arrays. The step's atoms hold nat/3 whole molecules O, H1, H2 (atoms
// beyond the last whole molecule are ignored). A cell that cell_fault rejects, or whose counts
// exceed the budgets, ends the program (status 2) before anything is sized from it.
class H2ODipole {
public:
    // Adds the dipole and the polarizability of the step's molecules to its extra values, and with
    // with_derivative d dipole_z / d atoms(i, c) to its dipole derivative.
    void compute(Step& step, bool with_derivative);

private:
    // Fills the work record: cell, polarizabilities, oxygens and Ewald parameters.
    void prepare(const Mat3& cell, const Mat3& cell_inverse, ConstAtomArray atoms);
    void add_site_dipole(ConstAtomArray atoms, Vec3& dipole) const;

    H2ODipoleWork work_;
    EwaldWork ewald_;
};

// Polarizability of one molecule in its own frame (axis 1 across the bisector in the plane, axis 2
// along the bisector, axis 3 normal to the plane), from its raw O, H1, H2 positions; bohr^3.
Mat3 molecular_polarizability(const Vec3& o, const Vec3& h1, const Vec3& h2);

// rotate_alpha: turns alpha from the molecular frame into the laboratory frame, in place;
// positions[a][b] is coordinate b of atom a (0 = O, 1 = H1, 2 = H2).
void rotate_alpha(Mat3& alpha, const Mat3& positions);

// The minimum image by rounding: d - cell n with n = cell_inverse d rounded to the nearest
// integers, halves away from zero. In a skewed cell another image can be shorter.
Vec3 nearest_neighbor_distance(const H2ODipoleWork& work, const Vec3& d);

// short_range_ew: sets pol_correction to the self term and the real-space sum of A_i T_ij A_j
// over every pair of molecules (and each molecule with its own periodic images) and every image
// closer than the cut-off.
void short_range_ew(const H2ODipoleWork& work, Mat3& pol_correction, EwaldWork& scratch);

// long_range_ew: adds the reciprocal-space sum and the surface term to pol_correction.
void long_range_ew(const H2ODipoleWork& work, Mat3& pol_correction, EwaldWork& scratch);

// The same two sums as plain loops over every pair, translation and wave vector, with the
// library's erfc and exp: slow, for holding the fast ones to.
void short_range_ew_reference(const H2ODipoleWork& work, Mat3& pol_correction);
void long_range_ew_reference(const H2ODipoleWork& work, Mat3& pol_correction);
