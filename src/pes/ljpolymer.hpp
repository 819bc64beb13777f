// Chains of Lennard-Jones beads joined by harmonic bonds: atoms 1..n, n+1..2n, ... form the chains
// of n_monomer beads. Every listed pair, bonded or not, also carries the truncated Lennard-Jones
// term with its tail correction. Units as given (sigma, cut-off in bohr; epsilon, k_spring in
// hartree and hartree/bohr^2); energy in hartree, forces in hartree/bohr, virial in hartree.
#pragma once

#include <cstdint>
#include <span>

#include "atoms.hpp"

// Energy, forces and the upper triangle of the virial: the bonds (rest length sigma, no cut-off),
// then the Lennard-Jones pairs and tail of lj_getall. n_monomer must be at least 1.
void ljpolymer_getall(std::int32_t n_monomer, double cutoff, double sigma, double epsilon, double k_spring,
                      ConstAtomArray atoms, const Mat3& cell, const Mat3& cell_inverse,
                      std::span<const std::int64_t> index_list, std::span<const std::int32_t> neighbour_list,
                      double& energy, AtomArray forces, Mat3& virial);
