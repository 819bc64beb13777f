// Silvera-Goldman pair potential between hydrogen molecules (one particle per molecule) over a
// half neighbour list, with the analytic tail correction of its dispersion terms. Atomic units
// throughout: bohr in, hartree and hartree/bohr out.
#pragma once

#include <cstdint>
#include <span>

#include "atoms.hpp"
#include "pes/model.hpp"
#include "pes/pair/pair_kernels.hpp"

// Pair energy and radial force (-dV/dr) at distance r: exponential repulsion minus the damped
// C6, C8, C9, C10 dispersion.
void sg_functions(double r, double& pair_energy, double& radial_force);

// Tail correction for nat particles in the given volume, the undamped dispersion being dropped
// beyond the cut-off: the energy term and the term every diagonal element of the virial receives.
void sg_longrange(double cutoff, std::int64_t nat, double volume, double& tail_energy, double& tail_virial);

// Energy, forces and the upper triangle of the virial: the listed pairs closer than the cut-off
// (the energy is not shifted there), then the tail correction of the undamped dispersion with
// the product of the cell's diagonal as volume. The pairs go through the queue of the pair kernels
// (the work array, kept between calls), with the sums of the pair-by-pair walk add_listed_pairs.
void sg_getall(double cutoff, ConstAtomArray atoms, const Mat3& cell, const Mat3& cell_inverse,
               std::span<const std::int64_t> index_list, std::span<const std::int32_t> neighbour_list, double& energy,
               AtomArray forces, Mat3& virial, PairQueue& queue);
// The same with a work array of its own.
void sg_getall(double cutoff, ConstAtomArray atoms, const Mat3& cell, const Mat3& cell_inverse,
               std::span<const std::int64_t> index_list, std::span<const std::int32_t> neighbour_list, double& energy,
               AtomArray forces, Mat3& virial);

// Mode sg: hydrogen over the driver's half neighbour list.
class SilveraGoldman final : public Model {
public:
    void compute(Step& step) override;

private:
    PairQueue queue_;  // work arrays of the pair kernels
};
