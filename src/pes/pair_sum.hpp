// The walk over a half neighbour list that every pair potential makes: for each listed pair
// (i, j) closer than the cut-off, in list order, rij is the minimum image of ri - rj, the pair
// term gives the energy V(r) and the radial force F = -dV/dr, f = F rij / r is the force on atom
// i (atom j receives -f), and the virial's upper triangle receives f(a) rij(b), a <= b.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>

#include "atoms.hpp"
#include "pes/distance.hpp"

// pair_term(r, pair_energy, radial_force) evaluates the potential at distance r.
template <typename PairTerm>
void add_listed_pairs(double cutoff, ConstAtomArray atoms, const Mat3& cell, const Mat3& cell_inverse,
                      std::span<const std::int64_t> index_list, std::span<const std::int32_t> neighbour_list,
                      double& energy, AtomArray forces, Mat3& virial, PairTerm&& pair_term) {
    const double cutoff2 = cutoff * cutoff;
    std::int64_t begin = 0;
    for (std::int64_t i = 0; i < atoms.nat(); ++i) {
        const std::int64_t end = index_list[static_cast<std::size_t>(i)];
        for (std::int64_t k = begin; k < end; ++k) {
            const std::int64_t j = neighbour_list[static_cast<std::size_t>(k)];
            Vec3 rij;
            double r2;
            vector_separation(cell, cell_inverse, atoms.row(i), atoms.row(j), rij, r2);
            if (!(r2 < cutoff2)) continue;
            const double r = std::sqrt(r2);
            double pair_energy, radial_force;
            pair_term(r, pair_energy, radial_force);
            const Vec3 f{radial_force * rij[0] / r, radial_force * rij[1] / r, radial_force * rij[2] / r};
            for (int a = 0; a < 3; ++a) {
                forces(i, a) += f[a];
                forces(j, a) -= f[a];
            }
            energy += pair_energy;
            for (int a = 0; a < 3; ++a)
                for (int b = a; b < 3; ++b) virial[a][b] += f[a] * rij[b];
        }
        begin = end;
    }
}
