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

void size_derivative(std::vector<double>& derivative, std::int64_t nat) {
    if (derivative.size() != static_cast<std::size_t>(3 * nat)) rt::allocate(derivative, 3 * nat);
    std::fill(derivative.begin(), derivative.end(), 0.0);
}

}  // namespace

double fold_into_half_open(double d, double length, double half) {
    if (!(std::fabs(d) <= 3.0 * std::fabs(half))) d = std::remainder(d, length);
    return fold_into_half_open_once(d, length, half);
}

void pair_polarizability_reference(ConstAtomArray atoms, const Mat3& cell, double& polarizability,
                                   std::vector<double>& derivative) {
    const std::int64_t nat = atoms.nat();
    size_derivative(derivative, nat);
    const double length[3] = {cell[0][0], cell[1][1], cell[2][2]};
    double sum = 0.0;
    for (std::int64_t i = 0; i < nat; ++i)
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
            derivative[static_cast<std::size_t>(i)] += x * (r2 - 5.0 * (z * z)) / r7;
            derivative[static_cast<std::size_t>(i + nat)] += y * (r2 - 5.0 * (z * z)) / r7;
            derivative[static_cast<std::size_t>(i + 2 * nat)] += (3.0 * r2 - 5.0 * (z * z)) * z / r7;
        }
    polarizability = sum * polarizability_scale;
    polarizability = polarizability * polarizability_scale;
    for (double& v : derivative) v = v * derivative_scale;
}

void pair_polarizability(ConstAtomArray atoms, const Mat3& cell, double& polarizability,
                         std::vector<double>& derivative, PolarizabilityWork& work) {
    const std::int64_t nat = atoms.nat();
    const Vec3 length{cell[0][0], cell[1][1], cell[2][2]};
    for (double l : length)
        if (!(l > 0.0 && std::isfinite(l)))  // no box to fold into: every ordered pair as it comes
            return pair_polarizability_reference(atoms, cell, polarizability, derivative);
    size_derivative(derivative, nat);
    const std::int64_t room = nat + polarizability_lanes;
    for (auto* v : {&work.x, &work.y, &work.z, &work.gx, &work.gy, &work.gz})
        if (std::ssize(*v) < room) rt::allocate(*v, room);
    std::vector<double>* position[3] = {&work.x, &work.y, &work.z};
    for (int k = 0; k < 3; ++k) {
        std::copy(atoms.column(k), atoms.column(k) + nat, position[k]->begin());
        std::fill(position[k]->begin() + nat, position[k]->end(), 0.0);
    }
    for (auto* v : {&work.gx, &work.gy, &work.gz}) std::fill(v->begin(), v->end(), 0.0);
    double partial[polarizability_lanes] = {};
    polarizability_half_pairs(work.x.data(), work.y.data(), work.z.data(), nat, length.data(),
                              !within_one_shift(atoms, length), work.gx.data(), work.gy.data(), work.gz.data(),
                              partial);
    double sum = partial[0];
    for (std::int64_t l = 1; l < polarizability_lanes; ++l) sum += partial[l];
    // Every unordered pair stands for its two orders, whose terms are equal.
    polarizability = 2.0 * sum * polarizability_scale;
    polarizability = polarizability * polarizability_scale;
    const double* sums[3] = {work.gx.data(), work.gy.data(), work.gz.data()};
    for (int k = 0; k < 3; ++k)
        for (std::int64_t i = 0; i < nat; ++i)
            derivative[static_cast<std::size_t>(i + k * nat)] = sums[k][i] * derivative_scale;
}

void pair_polarizability(ConstAtomArray atoms, const Mat3& cell, double& polarizability,
                         std::vector<double>& derivative) {
    PolarizabilityWork work;
    pair_polarizability(atoms, cell, polarizability, derivative, work);
}
