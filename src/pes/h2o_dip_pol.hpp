// Water dipole and polarizability: fixed point charges on each molecule's M site and hydrogens,
// and the molecules' polarizabilities (polynomials in the internal coordinates, turned into the
// laboratory frame) minus the first-order dipole-induced-dipole correction, lattice-summed over
// the periodic cell by Ewald's method. In and out: bohr, e bohr, e, bohr^3 (the polynomial works
// in angstrom inside).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "atoms.hpp"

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

// Why the cell cannot be summed over (non-finite numbers, zero volume, or an inverse that does not
// invert it); empty when it can.
std::string_view cell_fault(const Mat3& cell, const Mat3& cell_inverse);

// The model. atoms holds nat/3 whole molecules O, H1, H2 (atoms beyond the last whole molecule
// are ignored). dipole_derivative (nat x 3) receives d dipole_z / d atoms(i, c) when der_flag is
// non-zero, zeros otherwise. A cell that cell_fault rejects ends the program (status 2) before
// anything is sized from it.
void h2o_dipole(const Mat3& cell, const Mat3& cell_inverse, ConstAtomArray atoms, std::int32_t der_flag, Vec3& dipole,
                AtomArray dipole_derivative, Mat3& polarizability);

// Polarizability of one molecule in its own frame (axis 1 across the bisector in the plane, axis 2
// along the bisector, axis 3 normal to the plane), from its raw O, H1, H2 positions; bohr^3.
Mat3 molecular_polarizability(const Vec3& o, const Vec3& h1, const Vec3& h2);

// Turns alpha from the molecular frame into the laboratory frame, in place; positions[a][b] is
// coordinate b of atom a (0 = O, 1 = H1, 2 = H2).
void rotate_alpha(Mat3& alpha, const Mat3& positions);

// d - cell n with n = cell_inverse d rounded to the nearest integers (halves away from zero).
Vec3 nearest_neighbor_distance(const H2ODipoleWork& work, const Vec3& d);

// Sets pol_correction to the self term and the real-space sum of A_i T_ij A_j over every pair of
// molecules and every periodic image closer than ewald_cutoff. oxygens: n_mol x 3, as received.
void short_range_ew(const H2ODipoleWork& work, ConstAtomArray oxygens, double ewald_alpha, double ewald_cutoff,
                    Mat3& pol_correction);

// Adds the reciprocal-space sum and the surface term to pol_correction.
void long_range_ew(const H2ODipoleWork& work, ConstAtomArray oxygens, double ewald_alpha, Mat3& pol_correction);

// Fills cell, cell_inverse, cell_volume and cell_lengths of a work record.
void set_cell(H2ODipoleWork& work, const Mat3& cell, const Mat3& cell_inverse);
