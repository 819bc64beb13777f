#include "pes/water/efield.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "step_fixture.hpp"
#include "water_box.hpp"

namespace {

constexpr double oxygen_weight = 0.73612, hydrogen_weight = 0.13194;  // of the M site
constexpr double m_charge = -1.1128, h_charge = 0.5564;

struct Result {
    double energy = 0;
    std::vector<double> forces;  // atom index fastest
    Mat3 virial{};
};

// A field given in V/nm, as the -o list of mode qtip4pf-efield gives it.
struct Field {
    const char* parameters;
    Vec3 volts_per_nm;
    Vec3 atomic() const {
        Vec3 e;
        for (std::size_t a = 0; a < 3; ++a) e[a] = volts_per_nm[a] / 514.220652;
        return e;
    }
};

Result field_term(steptest::ModelStep& model, const WaterBox& w) {
    model.compute(steptest::diagonal(w.box[0], w.box[1], w.box[2]), w.positions);
    return {model.energy(), {model.forces().begin(), model.forces().end()}, model.virial()};
}

// Dipole of the charge sites (M site, H1, H2) of molecule m.
Vec3 site_dipole(WaterBox& w, std::int64_t m) {
    AtomArray atoms = w.atoms();
    const std::int64_t o = 3 * m;
    Vec3 mu{};
    for (int a = 0; a < 3; ++a) {
        const double site = oxygen_weight * atoms(o, a) + hydrogen_weight * (atoms(o + 1, a) + atoms(o + 2, a));
        mu[static_cast<std::size_t>(a)] = m_charge * site + h_charge * (atoms(o + 1, a) + atoms(o + 2, a));
    }
    return mu;
}

TEST(Efield, EnergyIsMinusFieldDotDipole) {
    const Field fields[] = {
        {"0,0,0", {0.0, 0.0, 0.0}}, {"5.1422,0,0", {5.1422, 0.0, 0.0}}, {"1.5,-10.25,3.5", {1.5, -10.25, 3.5}}};
    for (const Field& field : fields) {
        SCOPED_TRACE(field.parameters);
        const Vec3 e = field.atomic();
        steptest::ModelStep model("qtip4pf-efield", field.parameters);
        WaterBox w = water_grid(2, {20, 20, 20}, 21, 0.2);
        const Result r = field_term(model, w);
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
                const double plus = field_term(model, w).energy;
                atoms(i, a) = saved;
                EXPECT_NEAR(r.forces[static_cast<std::size_t>(i + a * w.nat)], -(plus - r.energy) / 0.5, 1e-12);
            }
        }
        for (std::int64_t o = 0; o < w.nat; o += 3)
            for (int a = 0; a < 3; ++a) {
                const auto k = static_cast<std::size_t>(a * w.nat);
                EXPECT_NEAR(r.forces[k + o] + r.forces[k + o + 1] + r.forces[k + o + 2], 0.0, 1e-15);
                EXPECT_NEAR(r.forces[k + o], oxygen_weight * m_charge * e[static_cast<std::size_t>(a)], 1e-16);
            }
        for (std::int64_t i = 0; i < 3; ++i)
            for (int a = 0; a < 3; ++a) atoms(i, a) += 7.5;
        const Result moved = field_term(model, w);
        EXPECT_NEAR(moved.energy, r.energy, 1e-13);
    }
}

// With the field along z the virial is not symmetric: (x, z) holds mu_x E_z, (z, x) nothing.
TEST(Efield, VirialPairsPositionRowsWithFieldColumns) {
    WaterBox w = water_grid(1, {20, 20, 20}, 2, 0.0);
    const Vec3 mu = site_dipole(w, 0);
    ASSERT_GT(std::fabs(mu[0]), 1e-3);
    const Field along_z{"0,0,10.28441304", {0.0, 0.0, 10.28441304}};
    steptest::ModelStep model("qtip4pf-efield", along_z.parameters);
    const Result r = field_term(model, w);
    EXPECT_NEAR(r.virial[0][2], mu[0] * along_z.atomic()[2], 1e-15);
    EXPECT_EQ(r.virial[2][0], 0.0);
    EXPECT_EQ(r.virial[1][1], 0.0);
}

// A field component of zero gives the atoms forces of -0 or +0 along it, as the product of a
// charge with the zero component makes them: the bytes sent keep the sign of zero.
TEST(Efield, ZeroFieldComponentsKeepTheSignOfTheirForces) {
    const WaterBox w = water_grid(1, {20, 20, 20}, 2, 0.0);
    steptest::ModelStep model("qtip4pf-efield", "0,1,0");
    const Result r = field_term(model, w);
    for (int a : {0, 2}) {
        EXPECT_TRUE(std::signbit(r.forces[static_cast<std::size_t>(3 * a)])) << "oxygen, axis " << a;
        EXPECT_FALSE(std::signbit(r.forces[static_cast<std::size_t>(3 * a + 1)])) << "hydrogen, axis " << a;
    }
}

}  // namespace
