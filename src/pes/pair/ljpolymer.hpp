// Chains of Lennard-Jones beads joined by harmonic bonds: atoms 1..n, n+1..2n, ... form the chains
// of n_monomer beads. Every listed pair, bonded or not, also carries the truncated Lennard-Jones
// term with its tail correction. Units as given (sigma, cut-off in bohr; epsilon, k_spring in
// hartree and hartree/bohr^2); energy in hartree, forces in hartree/bohr, virial in hartree.
#pragma once

#include <cstdint>
#include <span>

#include "atoms.hpp"
#include "pes/model.hpp"
#include "pes/pair/pair_kernels.hpp"

// Work arrays of the bond and pair kernels, kept between steps.
struct PolymerWork {
    BondTerms bonds;
    PairQueue queue;
};

// Adds the harmonic bonds (j - 1, j) within each chain of n_monomer beads, in chain order:
// energy (r - sigma)^2 k / 2, the force G rij / r with G = -(r - sigma) k on bead j and its
// opposite on bead j - 1, and f(a) rij(b) to the virial for a <= b (rij the minimum image of
// rj - r(j-1); bonds have no cut-off). The kernel gives exactly the sums of the plain loop
// add_harmonic_bonds_reference.
void add_harmonic_bonds(std::int32_t n_monomer, double sigma, double k_spring, ConstAtomArray atoms, const Mat3& cell,
                        const Mat3& cell_inverse, double& energy, AtomArray forces, Mat3& virial, BondTerms& terms);
void add_harmonic_bonds_reference(std::int32_t n_monomer, double sigma, double k_spring, ConstAtomArray atoms,
                                  const Mat3& cell, const Mat3& cell_inverse, double& energy, AtomArray forces,
                                  Mat3& virial);

// Energy, forces and the upper triangle of the virial: the bonds (rest length sigma, no cut-off),
// then the Lennard-Jones pairs and tail of lj_getall. n_monomer must be at least 1.
void ljpolymer_getall(std::int32_t n_monomer, double cutoff, double sigma, double epsilon, double k_spring,
                      ConstAtomArray atoms, const Mat3& cell, const Mat3& cell_inverse,
                      std::span<const std::int64_t> index_list, std::span<const std::int32_t> neighbour_list,
                      double& energy, AtomArray forces, Mat3& virial, PolymerWork& work);
// The same with work arrays of its own.
void ljpolymer_getall(std::int32_t n_monomer, double cutoff, double sigma, double epsilon, double k_spring,
                      ConstAtomArray atoms, const Mat3& cell, const Mat3& cell_inverse,
                      std::span<const std::int64_t> index_list, std::span<const std::int32_t> neighbour_list,
                      double& energy, AtomArray forces, Mat3& virial);

// Mode ljpolymer: chains of n_monomer beads over the driver's half neighbour list. The bond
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
    std::int32_t n_monomer_;
    double sigma_, epsilon_, k_spring_;
    PolymerWork work_;
};
