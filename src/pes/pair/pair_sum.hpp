// The walk over a half neighbour list that every pair potential makes: for each listed pair
// (i, j) closer than the cut-off, in list order, rij is the minimum image of ri - rj, the pair
// term gives the energy V(r) and the radial force F = -dV/dr, f = F rij / r is the force on atom
// i (atom j receives -f), and the virial's upper triangle receives f(a) rij(b), a <= b. The list
// and the cut-off are the step's (PairList); the sums are added to the step's results.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>

#include "atoms.hpp"
#include "pes/geometry/distance.hpp"
#include "pes/model.hpp"
#include "pes/pair/pair_kernels.hpp"
#include "runtime/alloc.hpp"

// A pair term at one distance: the energy and the radial force -dV/dr (positive: the atoms are
// pushed apart).
struct PairTerm {
    double energy = 0;
    double radial_force = 0;
};

// The plain walk, pair by pair: the reference of the queued walk below, and the path for
// positions too far out for its rounding. pair_term(r) evaluates the potential at distance r.
template <typename PairFunction>
void add_listed_pairs(Step& step, PairFunction&& pair_term) {
    const ConstAtomArray atoms = step.atoms;
    const AtomArray forces = step.forces;
    Mat3& virial = step.virial;
    const double cutoff2 = step.pairs->cutoff * step.pairs->cutoff;
    std::int64_t begin = 0;
    for (std::int64_t i = 0; i < atoms.nat(); ++i) {
        const std::int64_t end = step.pairs->index_list[static_cast<std::size_t>(i)];
        for (std::int64_t k = begin; k < end; ++k) {
            const std::int64_t j = step.pairs->neighbour_list[static_cast<std::size_t>(k)];
            Vec3 rij;
            double r2;
            vector_separation(step.cell, step.cell_inverse, atoms.row(i), atoms.row(j), rij, r2);
            if (!(r2 < cutoff2)) continue;
            const double r = std::sqrt(r2);
            const PairTerm term = pair_term(r);
            const double radial_force = term.radial_force;
            const Vec3 f{radial_force * rij[0] / r, radial_force * rij[1] / r, radial_force * rij[2] / r};
            for (int a = 0; a < 3; ++a) {
                forces(i, a) += f[a];
                forces(j, a) -= f[a];
            }
            step.energy += term.energy;
            for (int a = 0; a < 3; ++a)
                for (int b = a; b < 3; ++b) virial[a][b] += f[a] * rij[b];
        }
        begin = end;
    }
}

// The step's positions and cell as the kernels read them.
inline CellPositions cell_positions(const Step& step) {
    const auto nat = static_cast<std::size_t>(step.atoms.nat());
    return {{step.atoms.column(0), nat}, {step.atoms.column(1), nat},
            {step.atoms.column(2), nat}, step.cell,
            step.cell_inverse,           is_orthorhombic(step.cell, step.cell_inverse)};
}

// The kernels' view of the step's list (see ListedPairs), with the positions and the step's forces
// so far copied atom by atom into rows.
inline ListedPairs listed_pairs(const Step& step, AtomRows& rows) {
    const CellPositions atoms = cell_positions(step);
    load_atom_rows(rows, atoms, step.forces);
    const PairList& list = *step.pairs;
    return {atoms, list.index_list, list.neighbour_list, list.cutoff * list.cutoff, rows.positions};
}

// Adds a kernel's energy and virial to the step's.
inline void add_sums(const PairSums& sums, Step& step) {
    step.energy += sums.energy;
    Mat3& w = step.virial;
    w[0][0] += sums.virial[0];
    w[0][1] += sums.virial[1];
    w[0][2] += sums.virial[2];
    w[1][1] += sums.virial[3];
    w[1][2] += sums.virial[4];
    w[2][2] += sums.virial[5];
}

// The energy and the virial's upper triangle as running sums, kept in registers while a kernel's
// terms are added pair by pair.
struct RunningSums {
    double e, v00, v01, v02, v11, v12, v22;

    RunningSums(double energy, const Mat3& w)
        : e(energy), v00(w[0][0]), v01(w[0][1]), v02(w[0][2]), v11(w[1][1]), v12(w[1][2]), v22(w[2][2]) {}
    // A pair (or bond) with energy pe, force f on its first atom and vector d.
    void add(double pe, double fx, double fy, double fz, double dx, double dy, double dz) {
        e += pe;
        v00 += fx * dx;
        v01 += fx * dy;
        v02 += fx * dz;
        v11 += fy * dy;
        v12 += fy * dz;
        v22 += fz * dz;
    }
    void store(double& energy, Mat3& w) const {
        energy = e;
        w[0][0] = v00;
        w[0][1] = v01;
        w[0][2] = v02;
        w[1][1] = v11;
        w[1][2] = v12;
        w[2][2] = v22;
    }
};

// Pairs queued a few thousand at a time: the queue and its terms stay in the fast caches.
inline constexpr std::int64_t queue_batch = 2048;

// The same sums as add_listed_pairs, bit for bit, through the vector kernels: a run of rows at a
// time, the pairs inside the cut-off are queued with their minimum images (queue_listed_pairs),
// queue_terms(queue) fills in their energies and forces, and the terms are added pair by pair in
// list order. Callers check fractions_are_small first (the kernels' rounding needs it).
template <typename QueueTerms>
void add_queued_pairs(PairQueue& queue, Step& step, QueueTerms&& queue_terms) {
    // The forces atom by atom while the terms are added, so that each partner's three
    // components share a cache line; the same additions in the same order.
    const ListedPairs pairs = listed_pairs(step, queue.atoms);
    reserve_queue(queue, pairs, queue_batch);
    const std::int64_t nat = step.atoms.nat();
    double* const f = queue.atoms.forces;
    RunningSums sums(step.energy, step.virial);
    for (std::int64_t row = 0; row < nat;) {
        row = queue_listed_pairs(pairs, row, queue);
        queue_terms(queue);
        const double* const dx = queue.dx.data();
        const double* const dy = queue.dy.data();
        const double* const dz = queue.dz.data();
        const double* const pe = queue.energy.data();
        const double* const px = queue.fx.data();
        const double* const py = queue.fy.data();
        const double* const pz = queue.fz.data();
        const std::int64_t* const partner = queue.partner.data();
        std::int64_t k = 0;
        for (std::int64_t r = 0; r < queue.rows; ++r) {
            double* const fi = f + 4 * queue.row_atom[static_cast<std::size_t>(r)];
            const std::int64_t end = queue.row_end[static_cast<std::size_t>(r)];
            double fxi = fi[0], fyi = fi[1], fzi = fi[2];
            for (; k < end; ++k) {
                double* const fj = f + 4 * partner[k];
                fxi += px[k];
                fyi += py[k];
                fzi += pz[k];
                fj[0] -= px[k];
                fj[1] -= py[k];
                fj[2] -= pz[k];
                sums.add(pe[k], px[k], py[k], pz[k], dx[k], dy[k], dz[k]);
            }
            fi[0] = fxi;
            fi[1] = fyi;
            fi[2] = fzi;
        }
    }
    store_atom_forces(queue.atoms, step.forces);
    sums.store(step.energy, step.virial);
}

// The listed pairs of the step: through the vector kernels (queue_terms fills in the queued
// pairs' terms), or pair by pair with pair_term where the positions are too far out for the
// kernels' rounding. Either way the sums of add_listed_pairs.
template <typename PairFunction, typename QueueTerms>
void add_pairs(Step& step, PairQueue& queue, PairFunction&& pair_term, QueueTerms&& queue_terms) {
    if (fractions_are_small(step.atoms, step.cell_inverse))
        add_queued_pairs(queue, step, queue_terms);
    else
        add_listed_pairs(step, pair_term);
}

// A tail correction: the energy of the pairs beyond the cut-off for a uniform fluid, and the term
// that every diagonal element of the virial receives.
struct TailCorrection {
    double energy = 0;
    double virial = 0;

    void add_to(Step& step) const {
        step.energy += energy;
        for (int k = 0; k < 3; ++k) step.virial[k][k] += virial;
    }
};

// The volume of the tail corrections: the product of the cell's diagonal.
inline double diagonal_volume(const Mat3& cell) { return cell[0][0] * cell[1][1] * cell[2][2]; }
