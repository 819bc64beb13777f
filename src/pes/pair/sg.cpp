#include "pes/pair/sg.hpp"

#include <cmath>
#include <numbers>

#include "pes/geometry/distance.hpp"
#include "pes/pair/lj.hpp"
#include "pes/pair/pair_sum.hpp"

namespace {

// Repulsion exp(alpha - beta r - gamma r^2) and its derivative factor 2 gamma.
constexpr double alpha = 1.713, beta = 1.5671, gamma_ = 0.00993, two_gamma = 0.01986;
// Dispersion coefficients and the factors n Cn of their derivatives.
constexpr double c6 = 12.14, c8 = 215.2, c9 = 143.1, c10 = 4813.9;
constexpr double d6 = 72.84, d8 = 1721.6, d9 = 1287.8999999999999, d10 = 48139.0;
// Below this radius the dispersion is damped.
constexpr double damping_radius = 8.32;
// Tail integrals: Cn / (n - 3).
constexpr double t6 = 4.046666666666667, t8 = 43.04, t9 = 23.849999999999998, t10 = 687.6999999999999;
constexpr double two_pi = 2.0 * std::numbers::pi;  // 6.283185307179586

}  // namespace

void sg_functions(double r, double& pair_energy, double& radial_force) {
    const double repulsion = std::exp(alpha - (gamma_ * r + beta) * r);
    double fc = 1.0, dfc = 0.0;
    if (!(r > damping_radius)) {
        const double w = damping_radius / r - 1.0;
        fc = std::exp(-(w * w));
        dfc = 2.0 * w * damping_radius * fc / (r * r);
    }
    const double r2 = r * r;
    const double r6 = r2 * r2 * r2;
    const double r7 = r6 * r, r8 = r7 * r, r9 = r8 * r, r10 = r9 * r, r11 = r10 * r;
    const double dispersion = c6 / r6 + c8 / r8 - c9 / r9 + c10 / r10;
    pair_energy = repulsion - dispersion * fc;
    radial_force =
        (two_gamma * r + beta) * repulsion - (d6 / r7 + d8 / r9 - d9 / r10 + d10 / r11) * fc + dispersion * dfc;
}

void sg_longrange(double cutoff, std::int64_t nat, double volume, double& tail_energy, double& tail_virial) {
    const double rc = cutoff;
    const double n = static_cast<double>(nat);
    const double l = two_pi * n * n / volume;
    const double rc3 = rc * rc * rc, rc5 = rc3 * rc * rc, rc6 = rc5 * rc, rc7 = rc6 * rc;
    tail_energy = l * (-t6 / rc3 - t8 / rc5 + t9 / rc6 - t10 / rc7);
    tail_virial = l / 3.0 * (-c6 / rc3 - c8 / rc5 + c9 / rc6 - c10 / rc7) + tail_energy;
}

namespace {

// The pair terms of the queued pairs, one by one (the exponentials are the library's).
void sg_queue_terms(PairQueue& q) {
    for (std::int64_t k = 0; k < q.queued; ++k) {
        const auto p = static_cast<std::size_t>(k);
        const double r = std::sqrt(q.r2[p]);
        double radial_force;
        sg_functions(r, q.energy[p], radial_force);
        q.fx[p] = radial_force * q.dx[p] / r;
        q.fy[p] = radial_force * q.dy[p] / r;
        q.fz[p] = radial_force * q.dz[p] / r;
    }
}

}  // namespace

void sg_getall(double cutoff, ConstAtomArray atoms, const Mat3& cell, const Mat3& cell_inverse,
               std::span<const std::int64_t> index_list, std::span<const std::int32_t> neighbour_list, double& energy,
               AtomArray forces, Mat3& virial, PairQueue& queue) {
    clear_outputs(energy, forces, virial);
    if (fractions_are_small(atoms, cell_inverse))
        add_queued_pairs(listed_pairs(cutoff, atoms, cell, cell_inverse, index_list, neighbour_list), queue, energy,
                         forces, virial, sg_queue_terms);
    else  // too far out for the kernels' rounding: pair by pair through vector_separation
        add_listed_pairs(cutoff, atoms, cell, cell_inverse, index_list, neighbour_list, energy, forces, virial,
                         sg_functions);

    const double volume = cell[0][0] * cell[1][1] * cell[2][2];
    double tail_energy, tail_virial;
    sg_longrange(cutoff, atoms.nat(), volume, tail_energy, tail_virial);
    energy += tail_energy;
    for (int k = 0; k < 3; ++k) virial[k][k] += tail_virial;
}

void sg_getall(double cutoff, ConstAtomArray atoms, const Mat3& cell, const Mat3& cell_inverse,
               std::span<const std::int64_t> index_list, std::span<const std::int32_t> neighbour_list, double& energy,
               AtomArray forces, Mat3& virial) {
    PairQueue queue;
    sg_getall(cutoff, atoms, cell, cell_inverse, index_list, neighbour_list, energy, forces, virial, queue);
}

void SilveraGoldman::compute(Step& s) {
    sg_getall(s.pairs->cutoff, s.atoms, s.cell, s.cell_inverse, s.pairs->index_list, s.pairs->neighbour_list, s.energy,
              s.forces, s.virial, queue_);
}
