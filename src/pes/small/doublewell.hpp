// Quartic double well in every coordinate of every atom, and a position-dependent friction
// tensor. Positions in bohr, energy in hartree, forces in hartree/bohr.
#pragma once

#include "pes/model.hpp"

// Mode doublewell: energy, forces and friction; no virial. The model has no dipole of its own:
// the dipole of its extra text stays zero.
class DoubleWell final : public Model {
public:
    void compute(Step& step) override;
};
