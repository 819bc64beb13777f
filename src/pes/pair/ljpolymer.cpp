#include "pes/pair/ljpolymer.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "pes/geometry/distance.hpp"
#include "pes/pair/lj.hpp"
#include "pes/pair/pair_sum.hpp"
#include "runtime/alloc.hpp"
#include "runtime/stop.hpp"

namespace {

// Whether bead j (counted from 0) is bonded to bead j - 1: unless it starts a new chain, that is
// unless j + 1 leaves the remainder 1 on division by n_monomer.
inline bool bonded_to_previous(std::int64_t j, std::int32_t n_monomer) { return (j + 1) % n_monomer != 1; }

}  // namespace

void add_harmonic_bonds_reference(std::int32_t n_monomer, double sigma, double k_spring, ConstAtomArray atoms,
                                  const Mat3& cell, const Mat3& cell_inverse, double& energy, AtomArray forces,
                                  Mat3& virial) {
    for (std::int64_t j = 1; j < atoms.nat(); ++j) {
        if (!bonded_to_previous(j, n_monomer)) continue;
        Vec3 rij;
        double r2;
        vector_separation(cell, cell_inverse, atoms.row(j), atoms.row(j - 1), rij, r2);
        const double r = std::sqrt(r2);
        const double radial_force = -(r - sigma) * k_spring;
        const Vec3 f{radial_force * rij[0] / r, radial_force * rij[1] / r, radial_force * rij[2] / r};
        for (int a = 0; a < 3; ++a) {
            forces(j, a) += f[a];
            forces(j - 1, a) -= f[a];
        }
        energy += (r - sigma) * (r - sigma) * (0.5 * k_spring);
        for (int a = 0; a < 3; ++a)
            for (int b = a; b < 3; ++b) virial[a][b] += f[a] * rij[b];
    }
}

void add_harmonic_bonds(std::int32_t n_monomer, double sigma, double k_spring, ConstAtomArray atoms, const Mat3& cell,
                        const Mat3& cell_inverse, double& energy, AtomArray forces, Mat3& virial, BondTerms& terms) {
    const std::int64_t nat = atoms.nat();
    if (nat < 2) return;
    if (!fractions_are_small(atoms, cell_inverse))  // too far out for the kernel's rounding
        return add_harmonic_bonds_reference(n_monomer, sigma, k_spring, atoms, cell, cell_inverse, energy, forces,
                                            virial);
    harmonic_bond_terms(listed_pairs(0.0, atoms, cell, cell_inverse, {}, {}), sigma, k_spring, terms);
    // Which beads are bonded to the one before: the remainder (j + 1) % n_monomer counted along.
    if (std::ssize(terms.bonded) < nat) rt::allocate(terms.bonded, nat);
    for (std::int64_t j = 0, remainder = 1 % n_monomer; j < nat; ++j) {
        terms.bonded[static_cast<std::size_t>(j)] = j > 0 && remainder != 1;
        if (++remainder == n_monomer) remainder = 0;
    }
    const std::uint8_t* const bonded = terms.bonded.data();
    // Bead j receives +f of its bond to j - 1 and then -f of the bond of j + 1, as in the
    // reference's loop over bonds; energy and virial are summed bond by bond in chain order.
    for (int a = 0; a < 3; ++a) {
        double* const f = forces.column(a);
        const double* const t = (a == 0 ? terms.fx : a == 1 ? terms.fy : terms.fz).data();
        for (std::int64_t j = 0; j < nat; ++j) {
            if (bonded[j]) f[j] += t[j];
            if (j + 1 < nat && bonded[j + 1]) f[j] -= t[j + 1];
        }
    }
    RunningSums sums(energy, virial);
    for (std::int64_t j = 1; j < nat; ++j) {
        if (!bonded[j]) continue;
        const auto k = static_cast<std::size_t>(j);
        sums.add(terms.energy[k], terms.fx[k], terms.fy[k], terms.fz[k], terms.rx[k], terms.ry[k], terms.rz[k]);
    }
    sums.store(energy, virial);
}

void ljpolymer_getall(std::int32_t n_monomer, double cutoff, double sigma, double epsilon, double k_spring,
                      ConstAtomArray atoms, const Mat3& cell, const Mat3& cell_inverse,
                      std::span<const std::int64_t> index_list, std::span<const std::int32_t> neighbour_list,
                      double& energy, AtomArray forces, Mat3& virial, PolymerWork& work) {
    clear_outputs(energy, forces, virial);
    add_harmonic_bonds(n_monomer, sigma, k_spring, atoms, cell, cell_inverse, energy, forces, virial, work.bonds);
    lj_pairs(cutoff, sigma, epsilon, atoms, cell, cell_inverse, index_list, neighbour_list, energy, forces, virial,
             work.queue);
    add_lj_tail(cutoff, sigma, epsilon, atoms.nat(), cell, energy, virial);
}

void ljpolymer_getall(std::int32_t n_monomer, double cutoff, double sigma, double epsilon, double k_spring,
                      ConstAtomArray atoms, const Mat3& cell, const Mat3& cell_inverse,
                      std::span<const std::int64_t> index_list, std::span<const std::int32_t> neighbour_list,
                      double& energy, AtomArray forces, Mat3& virial) {
    PolymerWork work;
    ljpolymer_getall(n_monomer, cutoff, sigma, epsilon, k_spring, atoms, cell, cell_inverse, index_list, neighbour_list,
                     energy, forces, virial, work);
}

LennardJonesPolymer::LennardJonesPolymer(std::span<const double> p)
    : sigma_(p[1]), epsilon_(p[2]), k_spring_(bond_constant_per_epsilon * p[2]) {
    const double rounded = std::round(p[0]);  // halves away from zero
    if (!(rounded >= std::numeric_limits<std::int32_t>::min() && rounded <= std::numeric_limits<std::int32_t>::max()))
        rt::runtime_error("ljpolymer: n_monomer does not fit a 4-byte integer");
    n_monomer_ = static_cast<std::int32_t>(rounded);
    // The bead count divides the atom index: a chain needs at least one bead.
    if (n_monomer_ < 1)
        rt::runtime_error("ljpolymer: n_monomer is " + std::to_string(n_monomer_) +
                          ", but a chain needs at least 1 bead");
}

void LennardJonesPolymer::compute(Step& s) {
    ljpolymer_getall(n_monomer_, s.pairs->cutoff, sigma_, epsilon_, k_spring_, s.atoms, s.cell, s.cell_inverse,
                     s.pairs->index_list, s.pairs->neighbour_list, s.energy, s.forces, s.virial, work_);
}
