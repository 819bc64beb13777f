// Truncated Lennard-Jones fluid over a half neighbour list, with the analytic tail correction
// of the truncated pair energy. Parameters in the units they are given (sigma and cut-off in
// bohr, epsilon in hartree); energy in hartree, forces in hartree/bohr, virial in hartree.
#pragma once

#include <span>

#include "pes/model.hpp"
#include "pes/pair/pair_kernels.hpp"
#include "pes/pair/pair_polarizability.hpp"
#include "pes/pair/pair_sum.hpp"

// Pair term at distance r: energy 4 eps x (x - 1) and radial force F = -dE/dr =
// (2x - 1) x / r * 24 eps, with x = (sigma / r)^6. A positive F pushes the atoms apart.
inline PairTerm lj_functions(const LjParameters& lj, double r) {
    double x = lj.sigma / r;
    x = x * x * x;
    x = x * x;
    return {4.0 * lj.epsilon * x * (x - 1.0), (2.0 * x - 1.0) * x / r * (24.0 * lj.epsilon)};
}

// Tail correction for the step's atoms at its cut-off, the pair energy being dropped beyond it,
// with the product of the cell's diagonal as volume: the energy c (t^2/3 - 1) and the term
// c (t^2 - 1) + c (t^2/3 - 1) of every diagonal element of the virial, with t = (sigma/cutoff)^3
// and c = (8 pi / 3) nat^2 eps / V t sigma^3.
TailCorrection lj_longrange(const LjParameters& lj, const Step& step);

// The truncated fluid of modes lj and ljpolymer: adds the listed pairs inside the step's cut-off
// (the energy is not shifted there), then the tail correction. The vector kernel lj_listed_pairs
// gives the sums of the pair-by-pair walk add_listed_pairs with lj_functions to rounding.
class LjPairSum {
public:
    explicit LjPairSum(const LjParameters& lj) : lj_(lj) {}
    void add(Step& step);

private:
    LjParameters lj_;
    AtomRows rows_;  // the positions and forces as the kernel reads them
};

// Mode lj: the fluid over the driver's half neighbour list, and the pair polarizability of its
// extra text.
class LennardJones final : public Model {
public:
    explicit LennardJones(std::span<const double> parameters)  // sigma, epsilon, cutoff
        : pairs_({.sigma = parameters[0], .epsilon = parameters[1]}) {}
    void compute(Step& step) override;

private:
    LjPairSum pairs_;
    PairPolarizability polarizability_;
};
