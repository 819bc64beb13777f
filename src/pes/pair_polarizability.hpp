// Pair-induced polarizability of a Lennard-Jones fluid (the extra text of mode lj): the
// dipole-induced-dipole polarizability of every ordered pair of atoms, in the box of the cell's
// diagonal. Positions and box in bohr.
#pragma once

#include <vector>

#include "atoms.hpp"

// Pair-induced polarizability of mode lj: 2.67234^2 times the sum over ordered pairs of
// (3 z^2 - r^2) / r^5 (z the pair vector's component along the z axis), pair vectors folded into
// the cell's diagonal box; derivative (nat x 3, atom index fastest, sized here) receives its
// derivative with respect to each coordinate.
void pair_polarizability(ConstAtomArray atoms, const Mat3& cell, double& polarizability,
                         std::vector<double>& derivative);
