// Small periodic systems and a way to run a pair model on them, for the pair-potential tests:
// the model is handed the neighbour list built at 1.2 times its cut-off.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "atoms.hpp"
#include "pes/pair/neighbour_list.hpp"

namespace pairtest {

inline Mat3 diagonal(double a, double b, double c) { return Mat3{{{a, 0, 0}, {0, b, 0}, {0, 0, c}}}; }

inline Mat3 inverse(const Mat3& m) {
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    Mat3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const int i1 = (j + 1) % 3, i2 = (j + 2) % 3, j1 = (i + 1) % 3, j2 = (i + 2) % 3;
            r[i][j] = (m[i1][j1] * m[i2][j2] - m[i1][j2] * m[i2][j1]) / det;
        }
    return r;
}

struct System {
    Mat3 cell;
    std::vector<Vec3> atoms;  // atom by atom
};

struct Result {
    double energy = 0;
    std::vector<Vec3> forces;
    Mat3 virial{};
};

// A pair model as the driver calls it, with the lists already built.
using PairCall = std::function<void(
    ConstAtomArray atoms, const Mat3& cell, const Mat3& cell_inverse, std::span<const std::int64_t> index_list,
    std::span<const std::int32_t> neighbour_list, double& energy, AtomArray forces, Mat3& virial)>;

inline std::vector<double> store_of(const std::vector<Vec3>& rows) {
    const std::size_t nat = rows.size();
    std::vector<double> s(3 * nat);
    for (std::size_t i = 0; i < nat; ++i)
        for (std::size_t k = 0; k < 3; ++k) s[i + k * nat] = rows[i][k];
    return s;
}

inline Result run(const PairCall& model, const System& sys, double list_radius) {
    const auto nat = static_cast<std::int64_t>(sys.atoms.size());
    const auto store = store_of(sys.atoms);
    const ConstAtomArray atoms(store.data(), nat);
    const Mat3 inv = inverse(sys.cell);
    std::vector<std::int64_t> index(static_cast<std::size_t>(nat));
    std::vector<std::int32_t> neighbours;
    nearest_neighbours(list_radius, atoms, sys.cell, inv, index, neighbours);
    std::vector<double> forces(store.size(), 123.0);  // the model must clear what it is given
    Result r;
    r.virial = Mat3{{{9, 9, 9}, {9, 9, 9}, {9, 9, 9}}};
    r.energy = 99.0;
    model(atoms, sys.cell, inv, index, neighbours, r.energy, AtomArray(forces.data(), nat), r.virial);
    r.forces.resize(static_cast<std::size_t>(nat));
    for (std::size_t i = 0; i < static_cast<std::size_t>(nat); ++i)
        for (std::size_t k = 0; k < 3; ++k) r.forces[i][k] = forces[i + k * static_cast<std::size_t>(nat)];
    return r;
}

// n x n x n simple cubic lattice of spacing a in a cubic cell, each atom displaced at random by up
// to jitter along each axis, then the whole set shifted by offset (so atoms sit outside the cell).
inline System jittered_lattice(int n, double a, double jitter, double offset, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> u(-jitter, jitter);
    System s{diagonal(n * a, n * a, n * a), {}};
    for (int x = 0; x < n; ++x)
        for (int y = 0; y < n; ++y)
            for (int z = 0; z < n; ++z)
                s.atoms.push_back({x * a + u(gen) + offset, y * a + u(gen), z * a + u(gen) - offset});
    return s;
}

// The same lattice with a skewed cell: each atom's fractional coordinates kept, the cell sheared.
inline System sheared(const System& s, double xy, double xz, double yz) {
    System out = s;
    Mat3 shear{{{1, xy, xz}, {0, 1, yz}, {0, 0, 1}}};
    const Mat3 inv = inverse(s.cell);
    for (auto& r : out.atoms) {
        Vec3 f{};
        for (int a = 0; a < 3; ++a) f[a] = inv[a][0] * r[0] + inv[a][1] * r[1] + inv[a][2] * r[2];
        Vec3 c{};
        Mat3 cell{};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                cell[i][j] = shear[i][0] * s.cell[0][j] + shear[i][1] * s.cell[1][j] + shear[i][2] * s.cell[2][j];
        for (int a = 0; a < 3; ++a) c[a] = cell[a][0] * f[0] + cell[a][1] * f[1] + cell[a][2] * f[2];
        r = c;
        out.cell = cell;
    }
    return out;
}

// Positions and cell deformed by (I + e E_ab): coordinate a gains e times coordinate b.
inline System strained(const System& s, int a, int b, double e) {
    System out = s;
    for (auto& r : out.atoms) r[a] += e * r[b];
    for (int j = 0; j < 3; ++j) out.cell[a][j] += e * s.cell[b][j];
    return out;
}

}  // namespace pairtest
