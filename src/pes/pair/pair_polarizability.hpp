// Pair-induced polarizability of a Lennard-Jones fluid (the extra text of mode lj): the
// dipole-induced-dipole polarizability of every ordered pair of atoms, in the box of the cell's
// diagonal. Positions and box in bohr.
#pragma once

#include <span>
#include <vector>

#include "atoms.hpp"

// Pair-induced polarizability of mode lj: adds 2.67234^2 times the sum over ordered pairs of
// (3 z^2 - r^2) / r^5 (z the pair vector's component along the z axis) to value, each pair vector
// folded into the cell's diagonal box, (-L/2, L/2] along each axis, and its derivative with
// respect to each coordinate to derivative (nat x 3, atom index fastest).
//
// Each unordered pair is evaluated once: the pair term is even in the pair vector and the
// derivative terms odd, so the partner's share is the negation, except along an axis where the
// vector is exactly +L/2, which both orders fold to +L/2. Sums are kept in 8 partial sums, the
// same whatever the vector width, reduced in a fixed order, so every target gives the same bits.
class PairPolarizability {
public:
    void add(ConstAtomArray atoms, const Mat3& cell, double& value, std::span<double> derivative);

private:
    // The positions and the derivative sums, column by column, aligned and padded for whole
    // vectors.
    std::vector<double> work_;
};

// The plain loop over every ordered pair (i, j), row by row, with the library's remainder for
// vectors more than 1.5 box lengths long: the reference of the kernel, and its path for a box
// with a side that is not positive and finite. Adds to value and derivative as
// PairPolarizability::add does.
void pair_polarizability_reference(ConstAtomArray atoms, const Mat3& cell, double& value, std::span<double> derivative);

// Folds a difference into (-L/2, L/2] with at most one shift each way: exact for |d| <= 1.5 L.
// A difference of exactly -L/2 becomes +L/2.
inline double fold_into_half_open_once(double d, double length, double half) {
    d = __builtin_isgreater(d, half) ? d - length : d;
    d = __builtin_islessequal(d, -half) ? d + length : d;
    return d;
}

// The same fold for a difference any number of box lengths away: reduced exactly to [-L/2, L/2]
// by the remainder first. Within 1.5 box lengths it is fold_into_half_open_once.
double fold_into_half_open(double d, double length, double half);
