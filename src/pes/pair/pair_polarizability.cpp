#include "pes/pair/pair_polarizability.hpp"

#include <algorithm>
#include <cmath>

#include "pes/pair/pair_polarizability_kernel.hpp"
#include "runtime/alloc.hpp"

namespace {

constexpr double polarizability_scale = 2.67234;
constexpr double derivative_scale = 42.848406453600006;  // 6 x 2.67234^2

// Whether the positions spread over at most 1.5 box lengths along every axis (all finite), so
// that every difference is within one shift of the box.
bool within_one_shift(ConstAtomArray atoms, const Vec3& length) {
    for (int k = 0; k < 3; ++k) {
        const double* column = atoms.column(k);
        double lo = 0.0, hi = 0.0;
        for (std::int64_t i = 0; i < atoms.nat(); ++i) {
            if (!std::isfinite(column[i])) return false;
            lo = i == 0 ? column[i] : std::min(lo, column[i]);
            hi = i == 0 ? column[i] : std::max(hi, column[i]);
        }
        if (!(hi - lo <= 1.5 * length[static_cast<std::size_t>(k)])) return false;
    }
    return true;
}

}  // namespace

double fold_into_half_open(double d, double length, double half) {
    if (!(std::fabs(d) <= 3.0 * std::fabs(half))) d = std::remainder(d, length);
    return fold_into_half_open_once(d, length, half);
}

void pair_polarizability_reference(ConstAtomArray atoms, const Mat3& cell, double& value,
                                   std::span<double> derivative) {
    const std::int64_t nat = atoms.nat();
    const double length[3] = {cell[0][0], cell[1][1], cell[2][2]};
    double sum = 0.0;
    for (std::int64_t i = 0; i < nat; ++i) {
        // Atom i's derivative terms come from its own row only.
        double gx = 0.0, gy = 0.0, gz = 0.0;
        for (std::int64_t j = 0; j < nat; ++j) {
            if (j == i) continue;
            double d[3];
            for (int a = 0; a < 3; ++a)
                d[a] = fold_into_half_open(atoms(i, a) - atoms(j, a), length[a], 0.5 * length[a]);
            const double x = d[0], y = d[1], z = d[2];
            const double r2 = x * x + y * y + z * z;
            const double r = std::sqrt(r2);
            const double r5 = r * r2 * r2;
            const double r7 = r5 * r2;
            sum += (3.0 * (z * z) - r2) / r5;
            gx += x * (r2 - 5.0 * (z * z)) / r7;
            gy += y * (r2 - 5.0 * (z * z)) / r7;
            gz += (3.0 * r2 - 5.0 * (z * z)) * z / r7;
        }
        derivative[static_cast<std::size_t>(i)] += gx * derivative_scale;
        derivative[static_cast<std::size_t>(i + nat)] += gy * derivative_scale;
        derivative[static_cast<std::size_t>(i + 2 * nat)] += gz * derivative_scale;
    }
    value += sum * polarizability_scale * polarizability_scale;
}

void PairPolarizability::add(ConstAtomArray atoms, const Mat3& cell, double& value, std::span<double> derivative) {
    const std::int64_t nat = atoms.nat();
    const Vec3 length{cell[0][0], cell[1][1], cell[2][2]};
    // No box to fold into, or one beyond the kernel's range: every ordered pair as it comes.
    for (double l : length)
        if (!(l > 0.0 && l <= polarizability_longest_side))
            return pair_polarizability_reference(atoms, cell, value, derivative);
    // Six columns (positions, then derivative sums), each starting on a whole block of lanes and
    // padded to whole blocks with at least one lane to spare, so that every vector the kernel
    // loads is aligned and the one it reads ahead past the last atom is there.
    const std::int64_t stride = (nat / polarizability_lanes + 1) * polarizability_lanes;
    if (std::ssize(work_) < 6 * stride + polarizability_lanes) rt::allocate(work_, 6 * stride + polarizability_lanes);
    const auto misalignment = reinterpret_cast<std::uintptr_t>(work_.data()) % (polarizability_lanes * sizeof(double));
    double* const base = work_.data() + (misalignment == 0 ? 0 : polarizability_lanes - misalignment / sizeof(double));
    std::span<double> column[6];
    for (int k = 0; k < 6; ++k) column[k] = {base + k * stride, static_cast<std::size_t>(stride)};
    for (int k = 0; k < 3; ++k) {
        std::copy(atoms.column(k), atoms.column(k) + nat, column[k].begin());
        std::fill(column[k].begin() + nat, column[k].end(), 0.0);
    }
    for (int k = 3; k < 6; ++k) std::fill(column[k].begin(), column[k].end(), 0.0);
    PolarizabilitySums sums{column[3], column[4], column[5]};
    polarizability_half_pairs({column[0], column[1], column[2], nat, length, !within_one_shift(atoms, length)}, sums);
    double sum = sums.partial[0];
    for (std::size_t l = 1; l < sums.partial.size(); ++l) sum += sums.partial[l];
    // Every unordered pair stands for its two orders, whose terms are equal.
    value += 2.0 * sum * polarizability_scale * polarizability_scale;
    for (int k = 0; k < 3; ++k)
        for (std::int64_t i = 0; i < nat; ++i)
            derivative[static_cast<std::size_t>(i + k * nat)] +=
                column[3 + k][static_cast<std::size_t>(i)] * derivative_scale;
}
