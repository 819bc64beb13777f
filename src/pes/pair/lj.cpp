#include "pes/pair/lj.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "pes/geometry/distance.hpp"
#include "pes/pair/pair_polarizability.hpp"
#include "pes/pair/pair_sum.hpp"

void clear_outputs(double& energy, AtomArray forces, Mat3& virial) {
    energy = 0.0;
    std::fill(forces.all().begin(), forces.all().end(), 0.0);
    for (auto& row : virial) row.fill(0.0);
}

void lj_longrange(double cutoff, double sigma, double epsilon, std::int64_t nat, double volume, double& tail_energy,
                  double& tail_virial) {
    constexpr double eight_pi_over_3 = 8.0 * std::numbers::pi / 3.0;  // 8.377580409572781
    const double n = static_cast<double>(nat);
    double t = sigma / cutoff;
    t = t * t * t;
    const double c = eight_pi_over_3 * n * n * epsilon / volume * t * (sigma * sigma * sigma);
    tail_energy = c * (t * t / 3.0 - 1.0);
    tail_virial = c * (t * t - 1.0) + c * (t * t / 3.0 - 1.0);
}

void add_lj_tail(double cutoff, double sigma, double epsilon, std::int64_t nat, const Mat3& cell, double& energy,
                 Mat3& virial) {
    const double volume = cell[0][0] * cell[1][1] * cell[2][2];
    double tail_energy, tail_virial;
    lj_longrange(cutoff, sigma, epsilon, nat, volume, tail_energy, tail_virial);
    energy += tail_energy;
    for (int k = 0; k < 3; ++k) virial[k][k] += tail_virial;
}

void lj_pairs(double cutoff, double sigma, double epsilon, ConstAtomArray atoms, const Mat3& cell,
              const Mat3& cell_inverse, std::span<const std::int64_t> index_list,
              std::span<const std::int32_t> neighbour_list, double& energy, AtomArray forces, Mat3& virial,
              PairQueue& queue) {
    if (!fractions_are_small(atoms, cell_inverse))
        // Too far out for the kernels' rounding: pair by pair through vector_separation.
        return add_listed_pairs(cutoff, atoms, cell, cell_inverse, index_list, neighbour_list, energy, forces, virial,
                                [&](double r, double& pair_energy, double& radial_force) {
                                    lj_functions(sigma, epsilon, r, pair_energy, radial_force);
                                });
    add_queued_pairs(listed_pairs(cutoff, atoms, cell, cell_inverse, index_list, neighbour_list), queue, energy, forces,
                     virial, [&](PairQueue& q) { lj_queue_terms(sigma, epsilon, q); });
}

void lj_getall(double cutoff, double sigma, double epsilon, ConstAtomArray atoms, const Mat3& cell,
               const Mat3& cell_inverse, std::span<const std::int64_t> index_list,
               std::span<const std::int32_t> neighbour_list, double& energy, AtomArray forces, Mat3& virial,
               PairQueue& queue) {
    clear_outputs(energy, forces, virial);
    lj_pairs(cutoff, sigma, epsilon, atoms, cell, cell_inverse, index_list, neighbour_list, energy, forces, virial,
             queue);
    add_lj_tail(cutoff, sigma, epsilon, atoms.nat(), cell, energy, virial);
}

void lj_getall(double cutoff, double sigma, double epsilon, ConstAtomArray atoms, const Mat3& cell,
               const Mat3& cell_inverse, std::span<const std::int64_t> index_list,
               std::span<const std::int32_t> neighbour_list, double& energy, AtomArray forces, Mat3& virial) {
    PairQueue queue;
    lj_getall(cutoff, sigma, epsilon, atoms, cell, cell_inverse, index_list, neighbour_list, energy, forces, virial,
              queue);
}

void LennardJones::compute(Step& s) {
    lj_getall(s.pairs->cutoff, sigma_, epsilon_, s.atoms, s.cell, s.cell_inverse, s.pairs->index_list,
              s.pairs->neighbour_list, s.energy, s.forces, s.virial, queue_);
    pair_polarizability(s.atoms, s.cell, s.extra.pair_polarizability, s.extra.polarizability_derivative,
                        polarizability_work_);
}
