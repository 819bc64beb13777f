// Double well along x with harmonic wells in y and z, for every atom; a position-dependent
// friction tensor and a model dipole. Positions in bohr, energy in hartree, forces in
// hartree/bohr, dipole in elementary charges times bohr.
#pragma once

#include <span>

#include "atoms.hpp"
#include "pes/model.hpp"

void getdoublewell_1d(ConstAtomArray atoms, double& energy, AtomArray forces);

// friction is 3nat x 3nat, first index fastest, rows and columns in atom-major order
// (x1, y1, z1, x2, ...): friction(u, v) = p(u) p(v), p the positions in that order.
void dw1d_friction(ConstAtomArray atoms, std::span<double> friction);

// dipole = (sum x^3, -sum y^3, sum z^3) over all atoms.
void dw1d_dipole(ConstAtomArray atoms, Vec3& dipole);

// Mode doublewell_1D: energy, forces, friction and dipole; no virial.
class DoubleWell1D final : public Model {
public:
    void compute(Step& step) override;
};
