// Chains of Lennard-Jones beads joined by harmonic bonds: atoms 1..n, n+1..2n, ... form the chains
// of n_monomer beads. Every listed pair, bonded or not, also carries the truncated Lennard-Jones
// term with its tail correction. Units as given (sigma, cut-off in bohr; epsilon, k_spring in
// hartree and hartree/bohr^2); energy in hartree, forces in hartree/bohr, virial in hartree.
#pragma once

#include <cstdint>
#include <span>

#include "pes/model.hpp"
#include "pes/pair/lj.hpp"
#include "pes/pair/pair_kernels.hpp"

// The bonds of the polymer: chains of n_monomer beads, bead j bonded to bead j - 1 within a
// chain by a harmonic spring.
struct PolymerChains {
    std::int32_t n_monomer = 1;  // beads per chain, at least 1
    HarmonicSpring spring;
};

// The plain bond loop: adds the harmonic bonds (j - 1, j) within each chain, in chain order, to
// the step's results: energy (r - sigma)^2 k / 2, the force G rij / r with G = -(r - sigma) k on
// bead j and its opposite on bead j - 1, and f(a) rij(b) to the virial for a <= b (rij the
// minimum image of rj - r(j-1); bonds have no cut-off). The reference of the bond kernel, and its
// path for positions too far out for the kernel's rounding.
void add_harmonic_bonds_reference(const PolymerChains& chains, Step& step);

// Mode ljpolymer: chains of n_monomer beads over the driver's half neighbour list. Adds the bonds
// (rest length sigma, no cut-off), then the Lennard-Jones pairs and tail of mode lj. The bond
// constant is 36 2^(2/3) epsilon: the curvature of the Lennard-Jones pair energy at its minimum
// 2^(1/6) sigma, in units of epsilon / sigma^2 (sigma itself does not enter).
class LennardJonesPolymer final : public Model {
public:
    // n_monomer (rounded to the nearest integer, halves away from zero; at least 1), sigma,
    // epsilon, cutoff.
    explicit LennardJonesPolymer(std::span<const double> parameters);
    void compute(Step& step) override;

    static constexpr double bond_constant_per_epsilon = 57.14643787085518;  // 36 2^(2/3)

private:
    // The bonds through the bond kernel, with exactly the sums of add_harmonic_bonds_reference.
    void add_harmonic_bonds(Step& step);

    PolymerChains chains_;
    LjPairSum pairs_;
    BondTerms bond_terms_;  // work arrays of the bond kernel
};
