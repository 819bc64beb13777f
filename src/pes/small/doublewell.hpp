// Quartic double well in every coordinate of every atom, and a position-dependent friction
// tensor. Positions in bohr, energy in hartree, forces in hartree/bohr.
#pragma once

#include <span>

#include "atoms.hpp"
#include "pes/model.hpp"

void getdoublewell(ConstAtomArray atoms, double& energy, AtomArray forces);

// friction is 3nat x 3nat, first index fastest, rows and columns in atom-major order
// (x1, y1, z1, x2, ...): friction(u, v) = p(u) p(v), p the positions in that order.
void dw_friction(ConstAtomArray atoms, std::span<double> friction);

// Mode doublewell: energy, forces and friction; no virial. The model has no dipole of its own:
// the dipole of its extra text stays zero.
class DoubleWell final : public Model {
public:
    void compute(Step& step) override;
};
