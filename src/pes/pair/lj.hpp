// Truncated Lennard-Jones fluid over a half neighbour list, with the analytic tail correction
// of the truncated pair energy. Parameters in the units they are given (sigma and cut-off in
// bohr, epsilon in hartree); energy in hartree, forces in hartree/bohr, virial in hartree.
#pragma once

#include <cstdint>
#include <span>

#include "atoms.hpp"
#include "pes/model.hpp"
#include "pes/pair/pair_kernels.hpp"
#include "pes/pair/pair_polarizability.hpp"

// Pair term at distance r: energy 4 eps x (x - 1) and radial force F = -dE/dr =
// (2x - 1) x / r * 24 eps, with x = (sigma / r)^6. A positive F pushes the atoms apart.
inline void lj_functions(double sigma, double epsilon, double r, double& pair_energy, double& radial_force) {
    double x = sigma / r;
    x = x * x * x;
    x = x * x;
    pair_energy = 4.0 * epsilon * x * (x - 1.0);
    radial_force = (2.0 * x - 1.0) * x / r * (24.0 * epsilon);
}

// Tail correction for nat atoms in the given volume, the pair energy being dropped beyond the
// cut-off: the energy term c (t^2/3 - 1) and the term c (t^2 - 1) + c (t^2/3 - 1) that every
// diagonal element of the virial receives, with t = (sigma/cutoff)^3 and
// c = (8 pi / 3) nat^2 eps / V t sigma^3.
void lj_longrange(double cutoff, double sigma, double epsilon, std::int64_t nat, double volume, double& tail_energy,
                  double& tail_virial);

// Adds the pair terms of the listed pairs closer than the cut-off, in list order, to energy,
// forces and the upper triangle of virial (f(a) rij(b) for a <= b; f is the force on atom i,
// rij the minimum image of ri - rj). The list is the one nearest_neighbours builds. The vector
// kernels give exactly the sums of the pair-by-pair walk add_listed_pairs; queue is their work
// array, kept between calls.
void lj_pairs(double cutoff, double sigma, double epsilon, ConstAtomArray atoms, const Mat3& cell,
              const Mat3& cell_inverse, std::span<const std::int64_t> index_list,
              std::span<const std::int32_t> neighbour_list, double& energy, AtomArray forces, Mat3& virial,
              PairQueue& queue);

// Energy, forces and the upper triangle of the virial of the Lennard-Jones fluid: the listed
// pairs inside the cut-off (the energy is not shifted there), then the tail correction with the
// product of the cell's diagonal as volume.
void lj_getall(double cutoff, double sigma, double epsilon, ConstAtomArray atoms, const Mat3& cell,
               const Mat3& cell_inverse, std::span<const std::int64_t> index_list,
               std::span<const std::int32_t> neighbour_list, double& energy, AtomArray forces, Mat3& virial,
               PairQueue& queue);
// The same with a work array of its own.
void lj_getall(double cutoff, double sigma, double epsilon, ConstAtomArray atoms, const Mat3& cell,
               const Mat3& cell_inverse, std::span<const std::int64_t> index_list,
               std::span<const std::int32_t> neighbour_list, double& energy, AtomArray forces, Mat3& virial);

// Adds the tail correction of lj_longrange, with the product of the cell's diagonal as volume, to
// energy and to the diagonal of virial.
void add_lj_tail(double cutoff, double sigma, double epsilon, std::int64_t nat, const Mat3& cell, double& energy,
                 Mat3& virial);

// Clears energy, forces and virial before a model adds its terms.
void clear_outputs(double& energy, AtomArray forces, Mat3& virial);

// Mode lj: the fluid over the driver's half neighbour list, and the pair polarizability of its
// extra text.
class LennardJones final : public Model {
public:
    explicit LennardJones(std::span<const double> parameters)  // sigma, epsilon, cutoff
        : sigma_(parameters[0]), epsilon_(parameters[1]) {}
    void compute(Step& step) override;

private:
    double sigma_, epsilon_;
    PairQueue queue_;                         // work arrays of the pair kernels
    PolarizabilityWork polarizability_work_;  // and of the polarizability
};
