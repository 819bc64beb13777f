#include "pes/water/efield.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "pes/water/qtip4pf.hpp"
#include "run_end.hpp"
#include "water_box.hpp"

namespace {

struct Result {
    double energy = 0;
    std::vector<double> forces;
    Mat3 virial{};
};

Result field_term(WaterBox& w, const Vec3& field) {
    Result r;
    r.forces.assign(w.positions.size(), 0.0);
    efield_v(w.atoms(), AtomArray(r.forces.data(), w.nat), r.energy, r.virial, field);
    return r;
}

// Dipole of the charge sites (M site, H1, H2) of molecule m.
Vec3 site_dipole(WaterBox& w, std::int64_t m) {
    AtomArray atoms = w.atoms();
    const std::int64_t o = 3 * m;
    Vec3 mu{};
    for (int a = 0; a < 3; ++a) {
        const double site =
            m_site_oxygen_weight * atoms(o, a) + m_site_hydrogen_weight * (atoms(o + 1, a) + atoms(o + 2, a));
        mu[static_cast<std::size_t>(a)] = m_site_charge * site + hydrogen_charge * (atoms(o + 1, a) + atoms(o + 2, a));
    }
    return mu;
}

TEST(Efield, EnergyIsMinusFieldDotDipole) {
    const Vec3 fields[] = {{0.0, 0.0, 0.0}, {0.01, 0.0, 0.0}, {0.003, -0.02, 0.007}};
    for (const Vec3& e : fields) {
        WaterBox w = water_grid(2, {20, 20, 20}, 21, 0.2);
        const Result r = field_term(w, e);
        double expected = 0.0;
        Mat3 virial{};
        for (std::int64_t m = 0; m < w.nat / 3; ++m) {
            const Vec3 mu = site_dipole(w, m);
            expected -= e[0] * mu[0] + e[1] * mu[1] + e[2] * mu[2];
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b)
                    virial[a][b] += mu[static_cast<std::size_t>(a)] * e[static_cast<std::size_t>(b)];
        }
        EXPECT_NEAR(r.energy, expected, 1e-14);
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) EXPECT_NEAR(r.virial[a][b], virial[a][b], 1e-14) << a << b;

        // The energy is linear in the positions: the forces are its exact negative gradient,
        // they cancel within every molecule, and moving a molecule changes nothing.
        AtomArray atoms = w.atoms();
        for (std::int64_t i : {0, 1, 2, 5}) {
            for (int a = 0; a < 3; ++a) {
                const double saved = atoms(i, a);
                atoms(i, a) = saved + 0.5;
                const double plus = field_term(w, e).energy;
                atoms(i, a) = saved;
                EXPECT_NEAR(r.forces[static_cast<std::size_t>(i + a * w.nat)], -(plus - r.energy) / 0.5, 1e-12);
            }
        }
        for (std::int64_t o = 0; o < w.nat; o += 3)
            for (int a = 0; a < 3; ++a) {
                const auto k = static_cast<std::size_t>(a * w.nat);
                EXPECT_NEAR(r.forces[k + o] + r.forces[k + o + 1] + r.forces[k + o + 2], 0.0, 1e-15);
                EXPECT_NEAR(r.forces[k + o], m_site_oxygen_weight * m_site_charge * e[static_cast<std::size_t>(a)],
                            1e-16);
            }
        for (std::int64_t i = 0; i < 3; ++i)
            for (int a = 0; a < 3; ++a) atoms(i, a) += 7.5;
        const Result moved = field_term(w, e);
        EXPECT_NEAR(moved.energy, r.energy, 1e-13);
    }
}

// With the field along z the virial is not symmetric: (x, z) holds mu_x E_z, (z, x) nothing.
TEST(Efield, VirialPairsPositionRowsWithFieldColumns) {
    WaterBox w = water_grid(1, {20, 20, 20}, 2, 0.0);
    const Vec3 mu = site_dipole(w, 0);
    ASSERT_GT(std::fabs(mu[0]), 1e-3);
    const Result r = field_term(w, {0.0, 0.0, 0.02});
    EXPECT_NEAR(r.virial[0][2], mu[0] * 0.02, 1e-15);
    EXPECT_EQ(r.virial[2][0], 0.0);
    EXPECT_EQ(r.virial[1][1], 0.0);
}

TEST(Efield, RefusesIncompleteMolecules) {
    std::vector<double> atoms(12, 1.0), forces(12);
    double e;
    Mat3 v;
    EXPECT_TRUE(ends_with(
        [&] {
            efield_v(ConstAtomArray(atoms.data(), 4), AtomArray(forces.data(), 4), e, v, {0.1, 0, 0});
        },
        0, "STOP ERROR 1 in POTENTIAL"));
}

}  // namespace
