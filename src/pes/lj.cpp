#include "pes/lj.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "pes/distance.hpp"
#include "pes/pair_polarizability.hpp"
#include "pes/pair_sum.hpp"
#include "runtime/alloc.hpp"

void clear_outputs(double& energy, AtomArray forces, Mat3& virial) {
    energy = 0.0;
    std::fill(forces.all().begin(), forces.all().end(), 0.0);
    for (auto& row : virial) row.fill(0.0);
}

void lj_longrange(double cutoff, double sigma, double epsilon, std::int64_t nat, double volume, double& tail_energy,
                  double& tail_virial) {
    constexpr double eight_pi_over_3 = 8.377580409572781;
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

namespace {

// The listed pairs with the vectorised minimum image; with an orthorhombic cell the zero products
// are left out (see is_orthorhombic: no sum can tell, since every sum starts at +0).
template <bool orthorhombic>
void lj_pairs_vectorised(double cutoff, double sigma, double epsilon, ConstAtomArray atoms, const Mat3& cell,
                         const Mat3& cell_inverse, std::span<const std::int64_t> index_list,
                         std::span<const std::int32_t> neighbour_list, double& energy, AtomArray forces, Mat3& virial) {
    const std::int64_t nat = atoms.nat();
    const double* __restrict x = atoms.column(0);
    const double* __restrict y = atoms.column(1);
    const double* __restrict z = atoms.column(2);
    double* __restrict fx = forces.column(0);
    double* __restrict fy = forces.column(1);
    double* __restrict fz = forces.column(2);
    const double cutoff2 = cutoff * cutoff;

    // Per atom, in three passes over its partners: their positions are gathered into a buffer;
    // block by block (a fixed number of lanes, a loop the compiler turns into vector instructions)
    // the minimum images are computed and the pairs inside the cut-off are queued in list order;
    // block by block the queued pairs get their pair terms (square root and divisions only where
    // they count) and are added pair by pair in list order, so every sum is exactly that of a
    // pair-by-pair loop. Blocks are copied between the buffers and fixed-size local arrays, so the
    // vector loops read what whole vector stores wrote.
    constexpr std::int64_t lanes = 8;
    std::int64_t most = 0;
    for (std::int64_t i = 0, begin = 0; i < nat; ++i) {
        most = std::max(most, index_list[static_cast<std::size_t>(i)] - begin);
        begin = index_list[static_cast<std::size_t>(i)];
    }
    const auto room = static_cast<std::size_t>((most + lanes - 1) / lanes * lanes);
    std::vector<double> buffer;
    rt::allocate(buffer, static_cast<std::int64_t>(7 * room));
    double* const gx = buffer.data();  // gathered partner positions
    double* const gy = gx + room;
    double* const gz = gy + room;
    double* const qx = gz + room;  // queue: pair vectors and squared lengths inside the cut-off
    double* const qy = qx + room;
    double* const qz = qy + room;
    double* const qr2 = qz + room;
    std::vector<std::int32_t> qj;
    rt::allocate(qj, static_cast<std::int64_t>(room));

    double e = energy;
    double v00 = virial[0][0], v01 = virial[0][1], v02 = virial[0][2];
    double v11 = virial[1][1], v12 = virial[1][2], v22 = virial[2][2];
    std::int64_t begin = 0;
    for (std::int64_t i = 0; i < nat; ++i) {
        const std::int64_t end = index_list[static_cast<std::size_t>(i)];
        const std::int32_t* partner = neighbour_list.data() + begin;
        const std::int64_t listed = end - begin;
        begin = end;
        if (listed == 0) continue;
        const std::int64_t padded = (listed + lanes - 1) / lanes * lanes;
        for (std::int64_t k = 0; k < listed; ++k) {
            gx[k] = x[partner[k]];
            gy[k] = y[partner[k]];
            gz[k] = z[partner[k]];
        }
        for (std::int64_t k = listed; k < padded; ++k) gx[k] = gy[k] = gz[k] = 0.0;  // unused lanes

        const double xi = x[i], yi = y[i], zi = z[i];
        std::int64_t queued = 0;
        for (std::int64_t k0 = 0; k0 < padded; k0 += lanes) {
            alignas(64) double xj[lanes], yj[lanes], zj[lanes];
            for (std::int64_t l = 0; l < lanes; ++l) {
                xj[l] = gx[k0 + l];
                yj[l] = gy[k0 + l];
                zj[l] = gz[k0 + l];
            }
            alignas(64) double d0[lanes], d1[lanes], d2[lanes], rsq[lanes];
            for (std::int64_t l = 0; l < lanes; ++l) {
                // Minimum image of ri - rj, as vector_separation computes it.
                double r0 = xi - xj[l], r1 = yi - yj[l], r2 = zi - zj[l];
                rsq[l] = minimum_image_lane<orthorhombic>(cell, cell_inverse, r0, r1, r2);
                d0[l] = r0;
                d1[l] = r1;
                d2[l] = r2;
            }
            const std::int64_t count = std::min(lanes, listed - k0);
            // Queued without a branch (every lane is written, only those inside advance the
            // queue): whether a pair of a disordered fluid lies inside is unpredictable.
            for (std::int64_t l = 0; l < count; ++l) {
                qx[queued] = d0[l];
                qy[queued] = d1[l];
                qz[queued] = d2[l];
                qr2[queued] = rsq[l];
                qj[static_cast<std::size_t>(queued)] = partner[k0 + l];
                queued += rsq[l] < cutoff2 ? 1 : 0;
            }
        }
        if (queued == 0) continue;
        const std::int64_t blocks = (queued + lanes - 1) / lanes * lanes;
        for (std::int64_t k = queued; k < blocks; ++k) {  // unused lanes at a harmless distance
            qx[k] = qy[k] = qz[k] = 1.0;
            qr2[k] = 3.0;
        }

        double fxi = fx[i], fyi = fy[i], fzi = fz[i];
        for (std::int64_t k0 = 0; k0 < blocks; k0 += lanes) {
            alignas(64) double dx[lanes], dy[lanes], dz[lanes], r2[lanes];
            for (std::int64_t l = 0; l < lanes; ++l) {
                dx[l] = qx[k0 + l];
                dy[l] = qy[k0 + l];
                dz[l] = qz[k0 + l];
                r2[l] = qr2[k0 + l];
            }
            alignas(64) double pe[lanes], px[lanes], py[lanes], pz[lanes];
            for (std::int64_t l = 0; l < lanes; ++l) {
                const double r = std::sqrt(r2[l]);
                double pair_energy, radial_force;
                lj_functions(sigma, epsilon, r, pair_energy, radial_force);
                pe[l] = pair_energy;
                px[l] = radial_force * dx[l] / r;
                py[l] = radial_force * dy[l] / r;
                pz[l] = radial_force * dz[l] / r;
            }
            const std::int64_t count = std::min(lanes, queued - k0);
            for (std::int64_t l = 0; l < count; ++l) {
                const std::int32_t j = qj[static_cast<std::size_t>(k0 + l)];
                fxi += px[l];
                fyi += py[l];
                fzi += pz[l];
                fx[j] -= px[l];
                fy[j] -= py[l];
                fz[j] -= pz[l];
                e += pe[l];
                v00 += px[l] * dx[l];
                v01 += px[l] * dy[l];
                v02 += px[l] * dz[l];
                v11 += py[l] * dy[l];
                v12 += py[l] * dz[l];
                v22 += pz[l] * dz[l];
            }
        }
        fx[i] = fxi;
        fy[i] = fyi;
        fz[i] = fzi;
    }
    energy = e;
    virial[0][0] = v00;
    virial[0][1] = v01;
    virial[0][2] = v02;
    virial[1][1] = v11;
    virial[1][2] = v12;
    virial[2][2] = v22;
}

}  // namespace

void lj_pairs(double cutoff, double sigma, double epsilon, ConstAtomArray atoms, const Mat3& cell,
              const Mat3& cell_inverse, std::span<const std::int64_t> index_list,
              std::span<const std::int32_t> neighbour_list, double& energy, AtomArray forces, Mat3& virial) {
    if (!fractions_are_small(atoms, cell_inverse))
        // Too far out for the vectorised minimum image: pair by pair through vector_separation.
        return add_listed_pairs(cutoff, atoms, cell, cell_inverse, index_list, neighbour_list, energy, forces, virial,
                                [&](double r, double& pair_energy, double& radial_force) {
                                    lj_functions(sigma, epsilon, r, pair_energy, radial_force);
                                });
    if (is_orthorhombic(cell, cell_inverse))
        lj_pairs_vectorised<true>(cutoff, sigma, epsilon, atoms, cell, cell_inverse, index_list, neighbour_list, energy,
                                  forces, virial);
    else
        lj_pairs_vectorised<false>(cutoff, sigma, epsilon, atoms, cell, cell_inverse, index_list, neighbour_list,
                                   energy, forces, virial);
}

void lj_getall(double cutoff, double sigma, double epsilon, ConstAtomArray atoms, const Mat3& cell,
               const Mat3& cell_inverse, std::span<const std::int64_t> index_list,
               std::span<const std::int32_t> neighbour_list, double& energy, AtomArray forces, Mat3& virial) {
    clear_outputs(energy, forces, virial);
    lj_pairs(cutoff, sigma, epsilon, atoms, cell, cell_inverse, index_list, neighbour_list, energy, forces, virial);
    add_lj_tail(cutoff, sigma, epsilon, atoms.nat(), cell, energy, virial);
}

void LennardJones::compute(Step& s) {
    lj_getall(s.pairs->cutoff, sigma_, epsilon_, s.atoms, s.cell, s.cell_inverse, s.pairs->index_list,
              s.pairs->neighbour_list, s.energy, s.forces, s.virial);
    pair_polarizability(s.atoms, s.cell, s.extra.pair_polarizability, s.extra.polarizability_derivative);
}
