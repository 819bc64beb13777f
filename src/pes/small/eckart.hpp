// Eckart barrier along the x coordinate of atom 1, with a harmonic well in every other
// coordinate of every atom. Positions in bohr, energy in hartree, forces in hartree/bohr.
#pragma once

#include <span>

#include "pes/model.hpp"

// Mode eckart; no virial.
class EckartBarrier final : public Model {
public:
    // AA, A, B, k; a zero width A is refused (run-time error).
    explicit EckartBarrier(std::span<const double> parameters);
    void compute(Step& step) override;

private:
    // aa_: height difference of the two sides; a_: barrier width (not 0); b_: barrier height;
    // k_: force constant of the transverse wells.
    double aa_, a_, b_, k_;
};
