// Silvera-Goldman pair potential between hydrogen molecules (one particle per molecule) over a
// half neighbour list, with the analytic tail correction of its dispersion terms. Atomic units
// throughout: bohr in, hartree and hartree/bohr out.
#pragma once

#include "pes/model.hpp"
#include "pes/pair/pair_kernels.hpp"
#include "pes/pair/pair_sum.hpp"

// Pair energy and radial force (-dV/dr) at distance r: exponential repulsion minus the damped
// C6, C8, C9, C10 dispersion.
PairTerm sg_functions(double r);

// Tail correction for the step's particles at its cut-off, the undamped dispersion being dropped
// beyond it, with the product of the cell's diagonal as volume: the energy term and the term
// every diagonal element of the virial receives.
TailCorrection sg_longrange(const Step& step);

// Mode sg: hydrogen over the driver's half neighbour list. Adds the listed pairs closer than the
// step's cut-off (the energy is not shifted there), then the tail correction. The pairs go
// through the queue of the pair kernels, with the sums of the pair-by-pair walk add_listed_pairs
// with sg_functions.
class SilveraGoldman final : public Model {
public:
    void compute(Step& step) override;

private:
    PairQueue queue_;  // work arrays of the pair kernels
};
