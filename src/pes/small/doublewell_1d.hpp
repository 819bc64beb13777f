// Double well along x with harmonic wells in y and z, for every atom; a position-dependent
// friction tensor and a model dipole. Positions in bohr, energy in hartree, forces in
// hartree/bohr, dipole in elementary charges times bohr.
#pragma once

#include "pes/model.hpp"

// Mode doublewell_1D: energy, forces, friction and the dipole (sum x^3, -sum y^3, sum z^3) over
// all atoms; no virial.
class DoubleWell1D final : public Model {
public:
    void compute(Step& step) override;
};
