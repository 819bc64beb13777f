// Water molecules for the tests and benchmarks of the dipole and polarizability model: rigid
// molecules placed and turned at will, and boxes of them at liquid density. Lengths in bohr.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "../../step_fixture.hpp"
#include "atoms.hpp"

namespace water {

inline constexpr double reference_oh = 0.95843 * 1.88973;      // bohr
inline constexpr double reference_angle = 1.8228218707828776;  // radians

struct Molecule {
    Vec3 o, h1, h2;
};

inline Vec3 apply(const Mat3& m, const Vec3& v) {
    return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
            m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

inline Mat3 identity() { return {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}; }

// Rotation by angle about a (not necessarily unit) axis.
inline Mat3 rotation(Vec3 axis, double angle) {
    const double n = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    for (double& a : axis) a /= n;
    const double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
    const double x = axis[0], y = axis[1], z = axis[2];
    return {{{t * x * x + c, t * x * y - s * z, t * x * z + s * y},
             {t * x * y + s * z, t * y * y + c, t * y * z - s * x},
             {t * x * z - s * y, t * y * z + s * x, t * z * z + c}}};
}

// A molecule with its oxygen at o; in the unturned frame the hydrogens lie in the xy plane below
// the oxygen, H1 towards -x and H2 towards +x, so the molecular axes are x, y and z.
inline Molecule make(const Vec3& o, const Mat3& turn = identity(), double r1 = reference_oh, double r2 = reference_oh,
                     double angle = reference_angle) {
    const double t = angle / 2;
    const Vec3 d1 = apply(turn, {-r1 * std::sin(t), -r1 * std::cos(t), 0});
    const Vec3 d2 = apply(turn, {r2 * std::sin(t), -r2 * std::cos(t), 0});
    return {o, {o[0] + d1[0], o[1] + d1[1], o[2] + d1[2]}, {o[0] + d2[0], o[1] + d2[1], o[2] + d2[2]}};
}

// Positions in the driver's storage (atom index fastest), molecules O, H1, H2 in turn.
inline std::vector<double> columns(const std::vector<Molecule>& molecules) {
    const std::int64_t nat = 3 * static_cast<std::int64_t>(molecules.size());
    std::vector<double> out(static_cast<std::size_t>(3 * nat));
    AtomArray a(out.data(), nat);
    for (std::size_t m = 0; m < molecules.size(); ++m)
        for (int c = 0; c < 3; ++c) {
            const auto i = static_cast<std::int64_t>(3 * m);
            a(i, c) = molecules[m].o[c];
            a(i + 1, c) = molecules[m].h1[c];
            a(i + 2, c) = molecules[m].h2[c];
        }
    return out;
}

// Positions atom by atom, as the server sends them.
inline std::vector<double> wire(const std::vector<Molecule>& molecules) {
    std::vector<double> out;
    for (const Molecule& m : molecules)
        for (const Vec3* v : {&m.o, &m.h1, &m.h2}) out.insert(out.end(), v->begin(), v->end());
    return out;
}

// A random turn, uniform over orientations.
inline Mat3 random_turn(std::mt19937_64& random) {
    std::normal_distribution<double> normal;
    const Vec3 axis{normal(random), normal(random), normal(random)};
    std::uniform_real_distribution<double> angle(0.0, 3.141592653589793);
    return rotation(axis, angle(random));
}

// per_side^3 randomly turned and slightly displaced, flexed molecules on a simple cubic grid in
// a cubic cell at the density of liquid water (spacing 5.87 bohr).
inline std::vector<Molecule> liquid_box(int per_side, std::uint64_t seed, double& side) {
    constexpr double spacing = 5.87;
    side = spacing * per_side;
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> jitter(-0.5, 0.5), flex(-0.1, 0.1);
    std::vector<Molecule> out;
    for (int i = 0; i < per_side; ++i)
        for (int j = 0; j < per_side; ++j)
            for (int k = 0; k < per_side; ++k) {
                const Vec3 o{(i + 0.5) * spacing + jitter(random), (j + 0.5) * spacing + jitter(random),
                             (k + 0.5) * spacing + jitter(random)};
                out.push_back(make(o, random_turn(random), reference_oh + flex(random), reference_oh + flex(random),
                                   reference_angle + flex(random)));
            }
    return out;
}

// A cell whose columns are the lattice vectors c1, c2, c3.
inline Mat3 cell_of_columns(const Vec3& c1, const Vec3& c2, const Vec3& c3) {
    return {{{c1[0], c2[0], c3[0]}, {c1[1], c2[1], c3[1]}, {c1[2], c2[2], c3[2]}}};
}

// The inverse a server sends with a cell, and diagonal cells.
using steptest::diagonal;
using steptest::inverse;

}  // namespace water
