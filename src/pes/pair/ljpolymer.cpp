#include "pes/pair/ljpolymer.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "pes/geometry/distance.hpp"
#include "pes/pair/pair_sum.hpp"
#include "runtime/alloc.hpp"
#include "runtime/stop.hpp"

namespace {

// Whether bead j (counted from 0) is bonded to bead j - 1: unless it starts a new chain, that is
// unless j + 1 leaves the remainder 1 on division by n_monomer.
inline bool bonded_to_previous(std::int64_t j, std::int32_t n_monomer) { return (j + 1) % n_monomer != 1; }

// n_monomer from its -o value: rounded to the nearest integer, halves away from zero.
std::int32_t beads_per_chain(double value) {
    const double rounded = std::round(value);
    if (!(rounded >= std::numeric_limits<std::int32_t>::min() && rounded <= std::numeric_limits<std::int32_t>::max()))
        rt::runtime_error("ljpolymer: n_monomer does not fit a 4-byte integer");
    const auto n_monomer = static_cast<std::int32_t>(rounded);
    // The bead count divides the atom index: a chain needs at least one bead.
    if (n_monomer < 1)
        rt::runtime_error("ljpolymer: n_monomer is " + std::to_string(n_monomer) +
                          ", but a chain needs at least 1 bead");
    return n_monomer;
}

}  // namespace

void add_harmonic_bonds_reference(const PolymerChains& chains, Step& step) {
    const ConstAtomArray atoms = step.atoms;
    const AtomArray forces = step.forces;
    const double sigma = chains.spring.rest_length, k_spring = chains.spring.k_spring;
    for (std::int64_t j = 1; j < atoms.nat(); ++j) {
        if (!bonded_to_previous(j, chains.n_monomer)) continue;
        Vec3 rij;
        double r2;
        vector_separation(step.cell, step.cell_inverse, atoms.row(j), atoms.row(j - 1), rij, r2);
        const double r = std::sqrt(r2);
        const double radial_force = -(r - sigma) * k_spring;
        const Vec3 f{radial_force * rij[0] / r, radial_force * rij[1] / r, radial_force * rij[2] / r};
        for (int a = 0; a < 3; ++a) {
            forces(j, a) += f[a];
            forces(j - 1, a) -= f[a];
        }
        step.energy += (r - sigma) * (r - sigma) * (0.5 * k_spring);
        for (int a = 0; a < 3; ++a)
            for (int b = a; b < 3; ++b) step.virial[a][b] += f[a] * rij[b];
    }
}

LennardJonesPolymer::LennardJonesPolymer(std::span<const double> p)
    : chains_{.n_monomer = beads_per_chain(p[0]),
              .spring = {.rest_length = p[1], .k_spring = bond_constant_per_epsilon * p[2]}},
      pairs_({.sigma = p[1], .epsilon = p[2]}) {}

void LennardJonesPolymer::add_harmonic_bonds(Step& step) {
    const std::int64_t nat = step.atoms.nat();
    if (nat < 2) return;
    if (!fractions_are_small(step.atoms, step.cell_inverse))  // too far out for the kernel's rounding
        return add_harmonic_bonds_reference(chains_, step);
    BondTerms& terms = bond_terms_;
    harmonic_bond_terms(cell_positions(step), chains_.spring, terms);
    // Which beads are bonded to the one before: the remainder (j + 1) % n_monomer counted along.
    const std::int32_t n_monomer = chains_.n_monomer;
    if (std::ssize(terms.bonded) < nat) rt::allocate(terms.bonded, nat);
    for (std::int64_t j = 0, remainder = 1 % n_monomer; j < nat; ++j) {
        terms.bonded[static_cast<std::size_t>(j)] = j > 0 && remainder != 1;
        if (++remainder == n_monomer) remainder = 0;
    }
    const std::uint8_t* const bonded = terms.bonded.data();
    // Bead j receives +f of its bond to j - 1 and then -f of the bond of j + 1, as in the
    // reference's loop over bonds; energy and virial are summed bond by bond in chain order.
    for (int a = 0; a < 3; ++a) {
        double* const f = step.forces.column(a);
        const double* const t = (a == 0 ? terms.fx : a == 1 ? terms.fy : terms.fz).data();
        for (std::int64_t j = 0; j < nat; ++j) {
            if (bonded[j]) f[j] += t[j];
            if (j + 1 < nat && bonded[j + 1]) f[j] -= t[j + 1];
        }
    }
    RunningSums sums(step.energy, step.virial);
    for (std::int64_t j = 1; j < nat; ++j) {
        if (!bonded[j]) continue;
        const auto k = static_cast<std::size_t>(j);
        sums.add(terms.energy[k], terms.fx[k], terms.fy[k], terms.fz[k], terms.rx[k], terms.ry[k], terms.rz[k]);
    }
    sums.store(step.energy, step.virial);
}

void LennardJonesPolymer::compute(Step& step) {
    add_harmonic_bonds(step);
    pairs_.add(step);
}
