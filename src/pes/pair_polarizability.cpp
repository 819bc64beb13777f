#include "pes/pair_polarizability.hpp"

#include <algorithm>
#include <cmath>

#include "runtime/alloc.hpp"

namespace {

constexpr double polarizability_scale = 2.67234;
constexpr double derivative_scale = 42.848406453600006;  // 6 x 2.67234^2

// Folds a difference into (-L/2, L/2] with at most one shift each way: the rule for atoms kept
// within the box. Quiet comparisons and selects, so the loop vectorises without branches.
inline double fold_once(double d, double length, double half) {
    d = __builtin_isgreater(d, half) ? d - length : d;
    d = __builtin_islessequal(d, -half) ? d + length : d;
    return d;
}

// The same fold for a difference any number of box lengths away: reduced exactly to
// [-L/2, L/2] first. Within 1.5 box lengths it is fold_once.
inline double fold_any(double d, double length, double half) {
    if (!(std::fabs(d) <= 3.0 * std::fabs(half))) d = std::remainder(d, length);
    return fold_once(d, length, half);
}

// Polarizability sum and derivative sums over ordered pairs, row i by row i; the pair terms of a
// block of partners are computed lane by lane (a vector loop when the fold is fold_once), then
// added in order of j, so every sum is the one of a plain double loop.
template <bool far>
void polarizability_sums(ConstAtomArray atoms, const Vec3& length, double& polarizability, double* dx_sum,
                         double* dy_sum, double* dz_sum) {
    constexpr int lanes = 64;
    const std::int64_t nat = atoms.nat();
    const double* __restrict x = atoms.column(0);
    const double* __restrict y = atoms.column(1);
    const double* __restrict z = atoms.column(2);
    const double lx = length[0], ly = length[1], lz = length[2];
    const double hx = 0.5 * lx, hy = 0.5 * ly, hz = 0.5 * lz;
    double sum = polarizability;
    for (std::int64_t i = 0; i < nat; ++i) {
        const double xi = x[i], yi = y[i], zi = z[i];
        double si0 = 0.0, si1 = 0.0, si2 = 0.0;
        for (std::int64_t j0 = 0; j0 < nat; j0 += lanes) {
            alignas(64) double xj[lanes], yj[lanes], zj[lanes];
            const int count = static_cast<int>(std::min<std::int64_t>(lanes, nat - j0));
            for (int l = 0; l < count; ++l) {
                xj[l] = x[j0 + l];
                yj[l] = y[j0 + l];
                zj[l] = z[j0 + l];
            }
            for (int l = count; l < lanes; ++l) xj[l] = yj[l] = zj[l] = 0.0;  // unused lanes
            alignas(64) double tp[lanes], t0[lanes], t1[lanes], t2[lanes];
            for (int l = 0; l < lanes; ++l) {
                double a = xi - xj[l], b = yi - yj[l], c = zi - zj[l];
                if constexpr (far) {
                    a = fold_any(a, lx, hx);
                    b = fold_any(b, ly, hy);
                    c = fold_any(c, lz, hz);
                } else {
                    a = fold_once(a, lx, hx);
                    b = fold_once(b, ly, hy);
                    c = fold_once(c, lz, hz);
                }
                const double r2 = a * a + b * b + c * c;
                const double r = std::sqrt(r2);
                const double r5 = r * r2 * r2;
                const double r7 = r5 * r2;
                tp[l] = (3.0 * (c * c) - r2) / r5;
                t0[l] = a * (r2 - 5.0 * (c * c)) / r7;
                t1[l] = b * (r2 - 5.0 * (c * c)) / r7;
                t2[l] = (3.0 * r2 - 5.0 * (c * c)) * c / r7;
            }
            for (int l = 0; l < count; ++l) {
                if (j0 + l == i) continue;
                sum += tp[l];
                si0 += t0[l];
                si1 += t1[l];
                si2 += t2[l];
            }
        }
        dx_sum[i] += si0;
        dy_sum[i] += si1;
        dz_sum[i] += si2;
    }
    polarizability = sum;
}

}  // namespace

void pair_polarizability(ConstAtomArray atoms, const Mat3& cell, double& polarizability,
                         std::vector<double>& derivative) {
    const std::int64_t nat = atoms.nat();
    if (derivative.size() != static_cast<std::size_t>(3 * nat)) rt::allocate(derivative, 3 * nat);
    std::fill(derivative.begin(), derivative.end(), 0.0);
    polarizability = 0.0;
    const Vec3 length{cell[0][0], cell[1][1], cell[2][2]};
    // Positions spread over at most 1.5 box lengths along every axis keep every difference within
    // one shift of the box; otherwise (or with non-finite values) the general fold is taken.
    bool near = true;
    for (int k = 0; k < 3 && near; ++k) {
        const double* column = atoms.column(k);
        double lo = 0.0, hi = 0.0;
        for (std::int64_t i = 0; i < nat; ++i) {
            if (!std::isfinite(column[i])) near = false;
            lo = i == 0 ? column[i] : std::min(lo, column[i]);
            hi = i == 0 ? column[i] : std::max(hi, column[i]);
        }
        if (!(hi - lo <= 1.5 * length[k])) near = false;
    }
    AtomArray d(derivative.data(), nat);
    if (near)
        polarizability_sums<false>(atoms, length, polarizability, d.column(0), d.column(1), d.column(2));
    else
        polarizability_sums<true>(atoms, length, polarizability, d.column(0), d.column(1), d.column(2));
    polarizability = polarizability * polarizability_scale;
    polarizability = polarizability * polarizability_scale;
    for (double& v : derivative) v = v * derivative_scale;
}
