// Whole water molecules on a cubic grid with random orientations and small random
// distortions, for the water-model tests and benchmarks. Positions in bohr, stored as the
// driver stores them (atom index fastest); molecules are O, H1, H2 triples.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "atoms.hpp"

struct WaterBox {
    std::vector<double> positions;  // 3 * nat, atom index fastest
    std::int64_t nat = 0;
    Vec3 box{};
    AtomArray atoms() { return {positions.data(), nat}; }
};

// per_side^3 molecules in a box of side lengths box, one per grid cell; distortion scales the
// random displacement of the oxygens and the random change of the bond lengths and angle.
inline WaterBox water_grid(int per_side, const Vec3& box, std::uint64_t seed, double distortion = 0.1) {
    std::mt19937_64 rng(seed);
    auto uniform = [&rng] { return static_cast<double>(rng() >> 11) * 0x1.0p-53; };  // [0, 1)
    auto symmetric = [&] { return 2.0 * uniform() - 1.0; };
    auto unit = [&] {
        double v[3];
        double n2;
        do {
            for (double& c : v) c = symmetric();
            n2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
        } while (n2 < 0.01 || n2 > 1.0);
        const double n = std::sqrt(n2);
        return Vec3{v[0] / n, v[1] / n, v[2] / n};
    };

    WaterBox w;
    const std::int64_t molecules = static_cast<std::int64_t>(per_side) * per_side * per_side;
    w.nat = 3 * molecules;
    w.box = box;
    w.positions.assign(static_cast<std::size_t>(3 * w.nat), 0.0);
    AtomArray atoms = w.atoms();
    std::int64_t m = 0;
    for (int ix = 0; ix < per_side; ++ix)
        for (int iy = 0; iy < per_side; ++iy)
            for (int iz = 0; iz < per_side; ++iz, ++m) {
                const int grid[3] = {ix, iy, iz};
                Vec3 o;
                for (int a = 0; a < 3; ++a)
                    o[static_cast<std::size_t>(a)] =
                        (grid[a] + 0.5 + distortion * symmetric()) * box[static_cast<std::size_t>(a)] / per_side;
                // Bisector u and a perpendicular v fix the molecular plane.
                const Vec3 u = unit();
                Vec3 t = unit();
                const double along = t[0] * u[0] + t[1] * u[1] + t[2] * u[2];
                Vec3 v{t[0] - along * u[0], t[1] - along * u[1], t[2] - along * u[2]};
                const double vn = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
                for (double& c : v) c /= vn;
                const double half_angle = 0.5 * (1.87448361664191 + 0.5 * distortion * symmetric());
                const double r1 = 1.78 * (1.0 + 0.2 * distortion * symmetric());
                const double r2 = 1.78 * (1.0 + 0.2 * distortion * symmetric());
                for (int a = 0; a < 3; ++a) {
                    const auto k = static_cast<std::size_t>(a);
                    atoms(3 * m, a) = o[k];
                    atoms(3 * m + 1, a) = o[k] + r1 * (std::cos(half_angle) * u[k] + std::sin(half_angle) * v[k]);
                    atoms(3 * m + 2, a) = o[k] + r2 * (std::cos(half_angle) * u[k] - std::sin(half_angle) * v[k]);
                }
            }
    return w;
}

// Side of a cubic box holding `molecules` waters at the density of liquid water at room
// temperature (about 29.9 cubic angstrom per molecule).
inline double liquid_box_side(std::int64_t molecules) {
    constexpr double cubic_bohr_per_molecule = 29.91 / (0.52917721 * 0.52917721 * 0.52917721);
    return std::cbrt(cubic_bohr_per_molecule * static_cast<double>(molecules));
}
