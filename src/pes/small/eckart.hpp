// Eckart barrier along the x coordinate of atom 1, with a harmonic well in every other
// coordinate of every atom. Positions in bohr, energy in hartree, forces in hartree/bohr.
#pragma once

#include <span>

#include "atoms.hpp"
#include "pes/model.hpp"

// aa: height difference of the two sides; a: barrier width (must not be 0); b: barrier
// height; k: force constant of the transverse wells.
void geteckart(double aa, double a, double b, double k, ConstAtomArray atoms, double& energy, AtomArray forces);

// Mode eckart; no virial.
class EckartBarrier final : public Model {
public:
    // AA, A, B, k; a zero width A is refused (run-time error).
    explicit EckartBarrier(std::span<const double> parameters);
    void compute(Step& step) override;

private:
    double aa_, a_, b_, k_;
};
